#include "ui/ui_assets.h"

#include <algorithm>

#include "ui/ui_assets_table.h"

namespace qorv::ui {

namespace {
// The placeholder page marks itself with this file, which a front-end
// build never writes.
constexpr std::string_view kPlaceholderMarker = "/qorv-placeholder.txt";
}  // namespace

const UIAsset* FindUIAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  const UIAsset* begin = detail::kUIAssets;
  const UIAsset* end = detail::kUIAssets + detail::kUIAssetCount;
  const UIAsset* it =
      std::lower_bound(begin, end, path, [](const UIAsset& a, std::string_view p) { return a.path < p; });
  if (it == end || it->path != path) return nullptr;
  return it;
}

std::string_view UIContentSecurityPolicy() {
  // A styled kit injects style tags, hence 'unsafe-inline' for styles only;
  // covers the user opts into may come from https. connect-src 'self' also
  // covers the test carrier's WebSocket on the page's own origin.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: https:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

bool UIAssetsArePlaceholder() { return FindUIAsset(kPlaceholderMarker) != nullptr; }

}  // namespace qorv::ui
