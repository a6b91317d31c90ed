// Set-Cookie values from a stranger's server (one per line of the input)
// stored for a request URL, then the cookies sent back to that URL and to
// a foreign host: a cookie never goes to a host its Domain does not match,
// and nothing sent back can break the Cookie header it is written into.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "network/cookie_jar.h"
#include "network/url.h"

using namespace qorv;
using namespace qorv::network;

namespace {
bool breaksTheHeader(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  std::string_view text = fuzz::AsText(data, size);
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < 64) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  static const URL origin = *ParseURL("https://dl.example.com/files/a.bin");
  static const URL foreign = *ParseURL("https://other.test/");
  MemoryCookieJar jar;
  jar.SetCookies(origin, lines);
  for (const auto& c : jar.Cookies(origin)) {
    if (breaksTheHeader(c.Name) || breaksTheHeader(c.Value)) __builtin_trap();
  }
  if (!jar.Cookies(foreign).empty()) __builtin_trap();
  return 0;
}
