/*
 * Words the errors with which Bind refuses a call before the method runs.
 */
#include "ui/arg_codec.h"

#include <fmt/format.h>

namespace qorv::ui::detail {

Error ArgumentCountError(std::string_view method, size_t want, const Json& args) {
  if (!args.is_array()) return Errorf("{}: the arguments must be an array, got {}", method, DescribeJson(args));
  return Errorf("{}: want {} arguments, got {}", method, want, args.size());
}

Error ArgumentError(std::string_view method, size_t index, std::string_view name, std::string_view problem) {
  // The index counts from zero and the message from one: index 0 reads as argument 1.
  return Errorf("{}: argument {} ({}): {}", method, index + 1, name, problem);
}

}  // namespace qorv::ui::detail
