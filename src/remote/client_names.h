#pragma once
// Names and paths that a client hands us (a file name, a save folder):
// each is refused when it holds a NUL or another control character. The
// system reads a name only up to a NUL, so the name we check for a
// collision would not be the one written to, and a control character in a
// file name is never what a user meant (it breaks listings and the shell).
// Pure; safe from any thread.

#include <string_view>

#include "base/error.h"

namespace qorv::remote {

// `field` names the value in the refusal ("out", "file_name"), which quotes
// the value with its control characters escaped.
Status CheckClientNameText(std::string_view field, std::string_view value);

}  // namespace qorv::remote
