// An HTTP tracker's bencoded announce reply: compact IPv4 and IPv6 peers,
// dictionary peers, counts and intervals of any type, failure reasons and
// bytes after the top value.
#include "fuzz_support.h"
#include "torrent/peers/detail/http_tracker_codec.h"
#include "tracker_reply_checks.h"

using namespace qorv;
using namespace qorv::torrent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  if (auto reply = torrent::detail::DecodeHTTPTrackerReply(fuzz::AsText(data, size))) fuzz::CheckTrackerReply(*reply);
  return 0;
}
