// A tracker-subscription list as a stranger's server sends it: one URL a
// line, comments, blanks, any line ends. What is kept is a bounded list of
// distinct, trimmed tracker URLs of the schemes a client can announce to.
//
// The manager library is not part of this tree, so the list parser's own
// source (it needs only the base and network libraries) is compiled here.
#include <set>

#include "fuzz_support.h"
#include "manager/tracker_subscriptions_list.cpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  auto trackers = manager::ParseTrackerSubscription(fuzz::AsText(data, size));
  if (trackers.size() > manager::kMaxSubscriptionTrackers) __builtin_trap();
  std::set<std::string> seen;
  for (const auto& t : trackers) {
    if (t.empty() || TrimSpace(t) != t || !seen.insert(t).second) __builtin_trap();
    auto url = network::ParseURL(t);
    if (!url || url->Hostname().empty()) __builtin_trap();
  }
  return 0;
}
