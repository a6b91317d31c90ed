#pragma once
// The listen-port retry around building a session. A session asked to
// listen on a port of its own choosing (port 0) gets a random port of
// 20000..65535 instead, the same on both address families, and is built
// again on another random port when the bind fails: at most 5 builds,
// never the same port twice. A configured port is tried once.
//
// Runs on the caller's thread; the used-port set belongs to one build.

#include <functional>
#include <set>

#include "base/error.h"

namespace qorv::torrent {

inline constexpr int kListenRetryMinPort = 20000;
inline constexpr int kListenRetryMaxPort = 65535;
inline constexpr int kListenAttempts = 5;
// Draws from the port source before giving up on finding an unused port.
inline constexpr int kListenPortDraws = 16;

// A random port source; RandomListenRetryPort in production.
using ListenPortSource = std::function<Result<int>()>;

// 20000 plus a uniform number below 45536 from the cryptographic source.
Result<int> RandomListenRetryPort();

// Draws up to 16 times until a port not in `used` comes; adds it. Fails
// with "随机监听端口生成器为空" without a source, "随机监听端口超出范围: %d"
// for a port outside the range, "无法生成未使用的随机监听端口" after 16
// used ones; a failing draw's error comes back unchanged.
Result<int> NextUnusedListenRetryPort(const ListenPortSource& next, std::set<int>& used);

// The failure a session build reports when a listening socket could not
// be bound: the only failure that is retried.
struct ListenFailure {
  std::string endpoint;  // where the bind failed
};
Error NewListenFailure(std::string endpoint, const Error& cause);
bool IsListenFailure(const Error& err);

// Calls `attempt` with the port to listen on until it succeeds, it fails
// with something other than a listen failure, or 5 attempts have failed
// ("随机监听端口连续 5 次初始化失败: %w"). A port that cannot be drawn
// fails with "生成随机监听重试端口失败: %w".
Status RunWithListenRetry(int configured_port, const ListenPortSource& next,
                          const std::function<Status(int port)>& attempt);

}  // namespace qorv::torrent
