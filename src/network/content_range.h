#pragma once
// The strict Content-Range parser shared by the range validation of chunk
// requests and the exact-range fetch, and the normal form of a
// Content-Encoding value. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::network {

struct ContentRange {
  int64_t start = 0;
  int64_t end = 0;  // inclusive
  int64_t total = 0;
};

// "bytes <start>-<end>/<total>" with a known total greater than end; the
// error texts quote the whole value.
Result<ContentRange> ParseStrictContentRange(std::string_view value);

// The lower-cased, trimmed codings without empty items and "identity",
// joined by ", " ("" means no coding).
std::string NormalizeContentEncoding(std::string_view value);

}  // namespace qorv::network
