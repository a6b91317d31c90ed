#include "ui/arg_codec.h"

#include <fmt/format.h>

namespace qorv::ui::detail {

namespace {
// Longer texts are cut in error messages: the page may send anything.
constexpr size_t kMaxShownValue = 40;
}  // namespace

std::string DescribeJson(const Json& j) {
  std::string kind(JsonKindName(j));
  if (j.is_string() || j.is_number() || j.is_boolean()) {
    std::string shown = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (shown.size() > kMaxShownValue) shown = shown.substr(0, kMaxShownValue) + "...";
    return kind + " " + shown;
  }
  return kind;
}

Error ArgumentCountError(std::string_view method, size_t want, const Json& args) {
  if (!args.is_array()) return Errorf("{}: the arguments must be an array, got {}", method, DescribeJson(args));
  return Errorf("{}: want {} arguments, got {}", method, want, args.size());
}

Error ArgumentError(std::string_view method, size_t index, std::string_view name, std::string_view problem) {
  return Errorf("{}: argument {} ({}): {}", method, index + 1, name, problem);
}

}  // namespace qorv::ui::detail
