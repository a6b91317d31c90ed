#include "shell/gtk/embedded_page.h"

#if __has_include("ui/ui_assets.h")
#include "ui/ui_assets.h"
#define QORV_HAVE_UI_ASSETS 1
#endif

namespace qorv::shell::gtk {

PageSource EmbeddedPage() {
  PageSource source;
#ifdef QORV_HAVE_UI_ASSETS
  source.find = [](std::string_view path) -> std::optional<PageAsset> {
    const ui::UIAsset* asset = ui::FindUIAsset(path);
    if (!asset) return std::nullopt;
    return PageAsset{std::string(asset->content_type), asset->body};
  };
  source.content_security_policy = std::string(ui::UIContentSecurityPolicy());
#else
  source.find = [](std::string_view) -> std::optional<PageAsset> { return std::nullopt; };
  source.content_security_policy = "default-src 'none'";
#endif
  return source;
}

}  // namespace qorv::shell::gtk
