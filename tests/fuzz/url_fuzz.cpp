// The URL parser and what is built from a parsed URL: its wire forms, its
// redacted text, host and port, and references resolved against it (a
// server's Location value).
//
// Input: a URL, then optionally a NUL and a reference to resolve.
#include "fuzz_support.h"
#include "network/url.h"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto nul = text.find('\0');
  std::string_view base = text.substr(0, nul);
  std::string_view ref = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  (void)network::SplitHostPort(base);
  (void)network::PercentDecode(base);
  auto url = network::ParseURL(base);
  if (!url) return 0;
  (void)url->RequestURI();
  (void)url->HostPort();
  (void)url->PortOrDefault();
  (void)url->Redacted();
  if (auto again = network::ParseURL(url->String()); !again) __builtin_trap();  // its own text parses
  if (!ref.empty()) {
    if (auto resolved = url->Resolve(ref)) (void)resolved->RequestURI();
  }
  return 0;
}
