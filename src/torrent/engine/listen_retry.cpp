/*
 * Draws random listen ports and rebuilds a session on a new one while binding fails.
 * RunWithListenRetry owns the set of used ports and hands it to NextUnusedListenRetryPort, which
 * pulls candidates from the given source and records the one it accepts. The build callback
 * signals a failed bind with the typed error of NewListenFailure; IsListenFailure looks for that
 * type, so the message wording plays no part in the decision to retry.
 */
#include "torrent/engine/listen_retry.h"

#include <openssl/rand.h>

#include "base/logger.h"

namespace qorv::torrent {

Result<int> RandomListenRetryPort() {
  // 65535 - 20000 + 1 = 45536 ports. The limit below becomes 4294955520, the largest multiple of
  // that; a draw at or above it is thrown away, since its remainders would favour the lowest
  // ports.
  constexpr uint32_t span = kListenRetryMaxPort - kListenRetryMinPort + 1;
  // Rejection sampling keeps the draw uniform.
  constexpr uint32_t limit = UINT32_MAX - (UINT32_MAX % span);
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v)) != 1) {
      return Fail(Error::New("系统随机源不可用"));
    }
    if (v < limit) return kListenRetryMinPort + static_cast<int>(v % span);
  }
}

Result<int> NextUnusedListenRetryPort(const ListenPortSource& next, std::set<int>& used) {
  if (!next) return Fail(Error::New("随机监听端口生成器为空"));
  for (int i = 0; i < kListenPortDraws; ++i) {
    auto port = next();
    if (!port) return Fail(port.error());
    if (*port < kListenRetryMinPort || *port > kListenRetryMaxPort) {
      return Fail(Errorf("随机监听端口超出范围: {}", *port));
    }
    if (used.insert(*port).second) return *port;
  }
  return Fail(Error::New("无法生成未使用的随机监听端口"));
}

Error NewListenFailure(std::string endpoint, const Error& cause) {
  std::string text = fmt::format("listen tcp {}: {}", endpoint, cause);
  return Error::Typed(ListenFailure{std::move(endpoint)}, std::move(text), {cause});
}

bool IsListenFailure(const Error& err) { return err.As<ListenFailure>() != nullptr; }

Status RunWithListenRetry(int configured_port, const ListenPortSource& next,
                          const std::function<Status(int port)>& attempt) {
  if (configured_port != 0) return attempt(configured_port);
  std::set<int> used;
  auto port = NextUnusedListenRetryPort(next, used);
  if (!port) return Fail(Wrapf("生成随机监听重试端口失败: {}", port.error()));
  for (int n = 1;; ++n) {
    auto st = attempt(*port);
    if (st || !IsListenFailure(st.error())) return st;
    // Tested before the next draw, so the last failed attempt does not use up another port.
    if (n == kListenAttempts) return Fail(Wrapf("随机监听端口连续 {} 次初始化失败: {}", kListenAttempts, st.error()));
    port = NextUnusedListenRetryPort(next, used);
    if (!port) return Fail(Wrapf("生成随机监听重试端口失败: {}", port.error()));
    Debugf("[DEBUG][BT Client] 随机监听端口初始化失败，重建 client 重试: attempt={}/{} next_port={} error={}", n,
           kListenAttempts, *port, st.error());
  }
}

}  // namespace qorv::torrent
