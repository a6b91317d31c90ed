#pragma once
// What the window's qorv://app/ scheme answers: one asset per exact path.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::shell::gtk {

struct PageAsset {
  std::string content_type;
  // Must stay valid while the host exists (assets are compiled in).
  std::string_view body;
};

struct PageSource {
  // The asset at an exact path ("/" is the start page); nullopt: 404.
  std::function<std::optional<PageAsset>(std::string_view path)> find;
  // Sent with every answer as Content-Security-Policy.
  std::string content_security_policy;
};

}  // namespace qorv::shell::gtk
