#pragma once
// Internal: the HTTP tracker protocol's two texts, the announce query
// (BEP 3, 23) and the bencoded reply (BEP 3, 7, 23). Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "network/url.h"
#include "torrent/peers/tracker_announce.h"

namespace qorv::torrent::detail {

// Replies above this size are refused: a tracker has no reason to send
// more, and a stranger's tracker must not make us buffer without bound.
inline constexpr size_t kMaxHTTPTrackerReplyBytes = 4 * 1024 * 1024;

// Adds the announce parameters to the URL's query, keys in ascending byte
// order, values form-encoded (unreserved bytes kept, the rest %XX). An
// existing query (a passkey) stays first, followed by "&".
void AppendTrackerAnnounceQuery(network::URL& url, const AnnounceRequest& req);

// Decodes a 200 reply's body. Bytes after the top-level dictionary are
// ignored. Fails with "解析 Tracker 响应失败: %w" on a malformed reply and
// with "Tracker 拒绝 announce: %s" when it carries a failure reason.
Result<TrackerAnnounceResponse> DecodeHTTPTrackerReply(std::string_view body);

}  // namespace qorv::torrent::detail
