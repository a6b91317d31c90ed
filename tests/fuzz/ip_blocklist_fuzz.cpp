// Lines of an IP blocklist file (downloaded, or written by hand): CIDR
// blocks, single addresses and start-end ranges of either family, with
// descriptions and comments. A rule read from a line never ends before it
// starts.
#include <string_view>

#include "fuzz_support.h"
#include "torrent/peers/detail/ip_blocklist_parse.h"


namespace blocklist = qorv::torrent::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qorv::fuzz::AsText(data, size);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    blocklist::BlocklistLine parsed = blocklist::parseIPBlocklistLine(line);
    if (parsed.error != blocklist::BlocklistLineError::kNone) {
      (void)blocklist::lineErrorText(parsed.error);
      continue;
    }
    if (parsed.is_rule && blocklist::addressLess(parsed.last, parsed.first)) __builtin_trap();
    // The description points into the line.
    if (!parsed.description.empty() &&
        (parsed.description.data() < line.data() ||
         parsed.description.data() + parsed.description.size() > line.data() + line.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
