#pragma once
// The typed payload of a ParseJson failure (base/json.h). The error's text
// is the parser's own, which ends with an excerpt of the input it read
// last; a log of a file that may hold secrets (a token, a password) shows
// only the part before it.

#include <cstddef>
#include <string>

namespace qorv {

struct JsonParseError {
  std::string description;  // the parser's text without the excerpt of the input
  std::size_t byte = 0;     // where in the input the parser stopped (1-based; 0 when unknown)
};

}  // namespace qorv
