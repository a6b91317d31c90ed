#pragma once
// ShellBuiltins: the page's few direct shell operations (window buttons,
// dragging, clipboard, opening a web page, quitting), bound beside App's
// methods under their own names ("Window.Close"). Window operations act on
// the main window, marshalled onto the UI thread; without a window they do
// nothing. Threads: any; holds references to the host and the window slot,
// which must outlive it.

#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/shell_host.h"

namespace qorv::ui {

// The address the page may hand to the browser: an absolute http or https
// URL with a host, with no blank or control character in it (outer blanks
// are trimmed); anything else is refused. Gives the trimmed address.
Result<std::string> CheckBrowserURL(std::string_view url);

class ShellBuiltins {
 public:
  ShellBuiltins(ShellHost& host, WindowSlot& main_window) : host_(host), main_window_(main_window) {}

  void WindowClose();
  void WindowMinimise();
  void WindowToggleMaximise();
  void WindowStartDrag();
  Result<std::string> ClipboardGetText();
  Status ClipboardSetText(const std::string& text);
  // Only what CheckBrowserURL passes: the page must not start other
  // handlers through the desktop's URL dispatch.
  Status BrowserOpenURL(const std::string& url);
  void ApplicationQuit();

 private:
  template <class Fn>
  void onWindow(Fn fn);

  ShellHost& host_;
  WindowSlot& main_window_;
};

}  // namespace qorv::ui
