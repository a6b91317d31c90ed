#include "shell/gtk/embedded_page.h"

#include "ui/ui_assets.h"

namespace qorv::shell::gtk {

PageSource EmbeddedPage() {
  PageSource source;
  source.find = [](std::string_view path) -> std::optional<PageAsset> {
    const ui::UIAsset* asset = ui::FindUIAsset(path);
    if (!asset) return std::nullopt;
    return PageAsset{std::string(asset->content_type), asset->body};
  };
  source.content_security_policy = std::string(ui::UIContentSecurityPolicy());
  return source;
}

}  // namespace qorv::shell::gtk
