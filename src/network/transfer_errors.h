#pragma once
// Typed errors and sentinels of the transfer engine's network side.
//
// HTTPStatusError and RangeResponseError travel as typed payloads of an
// Error (Error::As<T>()); the sentinels are compared by identity
// (Error::Is). RemoteIPError attaches the remote IP of a connection whose
// browser-like TLS handshake failed, so callers can blacklist it. All of
// these are plain values, safe to read from any thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::network {

// An HTTP status that the caller's rules do not accept.
struct HTTPStatusError {
  int StatusCode = 0;
  std::string Status;  // as received: code and reason phrase
};
// "HTTP %d: %s".
Error NewHTTPStatusError(int status_code, std::string status);

// An answer to a ranged request that cannot be used.
struct RangeResponseError {
  std::string Message;
};
// Its text is `message` ("Range 响应无效" when empty).
Error NewRangeResponseError(std::string message);

// "远程文件已变更，无法继续断点下载，请重置任务后重试".
extern const Error ErrRemoteFileChanged;
// "没有尚未尝试的候选 IP".
extern const Error ErrNoUntriedCandidateIP;

// The remote IP of a connection whose browser TLS handshake failed.
struct RemoteIPError {
  std::string RemoteIP;
};
// Text of `cause` ("连接远端 IP 时失败" when absent); unwraps to `cause`.
Error NewRemoteIPError(std::string remote_ip, Error cause);
// The IP of the first RemoteIPError in the chain, or "".
std::string RemoteIPFromError(const Error& err);

}  // namespace qorv::network
