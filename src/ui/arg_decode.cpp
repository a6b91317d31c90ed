#include "ui/arg_decode.h"

namespace qorv::ui::detail {

namespace {
// Longer texts are cut in error messages: the page may send anything.
constexpr size_t kMaxShownJsonValue = 40;
}  // namespace

std::string DescribeJson(const Json& j) {
  std::string kind(JsonKindName(j));
  if (j.is_string() || j.is_number() || j.is_boolean()) {
    std::string shown = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (shown.size() > kMaxShownJsonValue) shown = shown.substr(0, kMaxShownJsonValue) + "...";
    return kind + " " + shown;
  }
  return kind;
}

}  // namespace qorv::ui::detail
