#pragma once
// The range side of a chunk request: the pinned target IPs a segmented run
// hands its workers, the Range and If-Range headers of a chunk request, and
// the decision whether an answer may be written at the requested offset.
//
// Stateless helpers; the task's validators and size are read under its
// state read lock, one acquisition per call, so every worker may call them
// at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "downloader/download_task.h"
#include "network/http_client.h"

namespace qorv::downloader::range {

// The entries of the comma-separated list that suit the protocol ("ipv4",
// "ipv6"; anything else keeps every entry). Empty: no pinning.
std::vector<std::string> parseTargetIPs(std::string_view target_ips, std::string_view protocol);
// Range = "bytes=start-end"; If-Range = the task's validator, or none.
void setRangeRequestHeaders(network::Request& req, const TaskPtr& task, int64_t start, int64_t end);
// The task's strong ETag, else its Last-Modified; "" when neither.
std::string taskIfRangeValidator(const TaskPtr& task);
bool responseValidatorChanged(const TaskPtr& task, const network::Response& resp);
Status validateContentRange(const network::Response& resp, const TaskPtr& task, int64_t start, int64_t end);
// Nil when the body may be written at `start`; otherwise
// ErrRemoteFileChanged, a RangeResponseError or an HTTPStatusError.
Status validateRangeResponse(const network::Response* resp, const TaskPtr& task, int64_t start, int64_t end);
// True when `resp` is the whole current version of the task's file sent
// with 200 by a server that ignored the Range: its length is the task's
// size, it is not compressed, and its validators agree with the task's
// (when the task has one, the answer must carry the same one, so a
// replaced file is never taken for it). Its body then fits only a transfer
// that starts again at byte 0.
bool isWholeFileIgnoringRange(const network::Response& resp, const TaskPtr& task);

}  // namespace qorv::downloader::range
