#pragma once
// Compiling the regular expressions that users write into file-category
// conditions and takeover-filter rules. Patterns are RE2 syntax; a failure
// gives the compiler's own text. Stateless and thread-safe.

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "base/error.h"

namespace qorv::config {

// Compiles `pattern` as written. With `case_sensitive` off the whole pattern
// matches without regard to case, as if written inside "(?i:" and ")";
// RE2's case option is used instead of that wrapper so a pattern cannot
// close the group early and pass a check it fails on its own.
Result<std::unique_ptr<RE2>> CompileUserRegex(std::string_view pattern, bool case_sensitive);

}  // namespace qorv::config
