#include "ui/shell_builtins.h"

#include "base/quote.h"

namespace qorv::ui {

template <class Fn>
void ShellBuiltins::onWindow(Fn fn) {
  auto window = main_window_.Get();
  if (!window) return;
  (void)host_.RunOnUiSync([&] { fn(*window); });
}

void ShellBuiltins::WindowClose() { onWindow([](WindowRef& w) { w.Close(); }); }
void ShellBuiltins::WindowMinimise() { onWindow([](WindowRef& w) { w.Iconify(); }); }
void ShellBuiltins::WindowToggleMaximise() { onWindow([](WindowRef& w) { w.ToggleMaximize(); }); }
void ShellBuiltins::WindowStartDrag() { onWindow([](WindowRef& w) { w.StartMoveDrag(); }); }

Result<std::string> ShellBuiltins::ClipboardGetText() { return host_.GetClipboard().GetText(); }
Status ShellBuiltins::ClipboardSetText(const std::string& text) { return host_.GetClipboard().SetText(text); }

Status ShellBuiltins::BrowserOpenURL(const std::string& url) {
  const std::string lower = ToLowerASCII(TrimSpace(url));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return Fail(Errorf("Browser.OpenURL: only http and https addresses open in the browser: {}", Quote(url)));
  }
  return host_.OpenExternalURL(std::string(TrimSpace(url)));
}

void ShellBuiltins::ApplicationQuit() { host_.Quit(); }

}  // namespace qorv::ui
