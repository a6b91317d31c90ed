/*
 * Turns each page request into one call on the host. The four window operations share onWindow,
 * which takes the window from the slot and runs a lambda on it on the UI thread, ignoring the
 * status; the clipboard calls and quitting go straight through. An address passes CheckBrowserURL
 * first, and its trimmed result is what reaches the host.
 */
#include "ui/shell_builtins.h"

#include <algorithm>

#include "base/quote.h"
#include "network/url.h"

namespace qorv::ui {

template <class Fn>
void ShellBuiltins::onWindow(Fn fn) {
  // This reference keeps the window alive for the whole wait, even if the slot is cleared
  // meanwhile.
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

Result<std::string> CheckBrowserURL(std::string_view url) {
  const std::string_view text = TrimSpace(url);
  auto refuse = [&] {
    return Fail(Errorf("Browser.OpenURL: only http and https addresses open in the browser: {}", Quote(url)));
  };
  // A blank or control character would let one address read as several
  // words to whatever starts the browser, or end the address early.
  const bool unsafe_char = std::ranges::any_of(text, [](char c) {
    // Where char is signed, the UTF-8 byte 0xC3 would read as -61 and count as a blank without
    // this cast.
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
  if (text.empty() || unsafe_char) return refuse();
  auto parsed = network::ParseURL(text);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Hostname().empty()) {
    return refuse();
  }
  return std::string(text);
}

Status ShellBuiltins::BrowserOpenURL(const std::string& url) {
  auto checked = CheckBrowserURL(url);
  if (!checked) return Fail(checked.error());
  return host_.OpenExternalURL(*checked);
}

void ShellBuiltins::ApplicationQuit() { host_.Quit(); }

}  // namespace qorv::ui
