#include "config/user_regex.h"

namespace qorv::config {

Result<std::unique_ptr<RE2>> CompileUserRegex(std::string_view pattern, bool case_sensitive) {
  RE2::Options opts;
  // A bad pattern is the user's input, answered with an error value; RE2
  // would otherwise also write it to standard error.
  opts.set_log_errors(false);
  opts.set_case_sensitive(case_sensitive);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Fail(Error::New(re->error()));
  return re;
}

}  // namespace qorv::config
