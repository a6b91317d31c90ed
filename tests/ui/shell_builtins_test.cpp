#include "ui/shell_builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"
#include "ui/scripted_shell_host.h"

namespace qorv::ui {
namespace {

struct URLCase {
  const char* url;
  const char* opened;  // nullptr: refused
};

// Only an absolute http(s) address with a host reaches the browser, as one
// word: other schemes would start other handlers, and a blank or control
// character could split or cut the address on its way there.
const URLCase kURLCases[] = {
    {"https://example.org/help", "https://example.org/help"},
    {"  HTTP://Example.org:8080/a?b=c#d \n", "HTTP://Example.org:8080/a?b=c#d"},
    {"https://[::1]:6801/ext", "https://[::1]:6801/ext"},
    {"http://example.org/%20space", "http://example.org/%20space"},
    {"file:///etc/passwd", nullptr},
    {"javascript:alert(1)", nullptr},
    {"/usr/bin/xterm", nullptr},
    {"smb://host/share", nullptr},
    {"", nullptr},
    {"https://", nullptr},
    {"http:/example.org", nullptr},
    {"https:example.org", nullptr},
    {"https://example.org/a b", nullptr},
    {"https://example.org/a\tb", nullptr},
    {"https://example.org/\n--new-window", nullptr},
    {"https://example.org/\x7f", nullptr},
    {"xhttps://example.org", nullptr},
};

TEST(ShellBuiltinsTest, BrowserOpensOnlyCheckedWebAddresses) {
  ScriptedShellHost host;
  WindowSlot slot;
  ShellBuiltins builtins(host, slot);
  std::vector<std::string> want;
  for (const auto& c : kURLCases) {
    auto st = builtins.BrowserOpenURL(c.url);
    EXPECT_EQ(st.has_value(), c.opened != nullptr) << Quote(c.url);
    if (c.opened) want.push_back(c.opened);
  }
  EXPECT_EQ(host.OpenedURLs(), want);
}

TEST(ShellBuiltinsTest, RefusalNamesTheAddress) {
  auto r = CheckBrowserURL("file:///etc/passwd");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("\"file:///etc/passwd\""), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace qorv::ui
