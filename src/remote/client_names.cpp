#include "remote/client_names.h"

#include <algorithm>

#include "base/quote.h"

namespace qorv::remote {

Status CheckClientNameText(std::string_view field, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return Fail(Errorf("{} 不能包含 NUL 字符: {}", field, Quote(value)));
  }
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control) return Fail(Errorf("{} 不能包含控制字符: {}", field, Quote(value)));
  return Ok();
}

}  // namespace qorv::remote
