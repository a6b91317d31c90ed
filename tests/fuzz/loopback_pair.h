#pragma once
// A connected socket pair for targets that read a stranger's stream through
// our own connection code: the fuzz input is written to the far end, which
// then closes, so the reader meets the bytes and then the end of the
// stream, as from a server that says its piece and hangs up. Inputs stay
// below the socket buffers, so writing never blocks.

#include <memory>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>

#include "network/asio_conn.h"

namespace qorv::fuzz {

// The largest input a target passes through the pair.
inline constexpr std::size_t kMaxStreamBytes = 64 * 1024;

inline std::unique_ptr<network::detail::AsioConn> ConnReading(std::string_view bytes) {
  namespace net = boost::asio;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  // libFuzzer's time-out alarm interrupts blocking calls: retry them.
  std::string_view left = bytes.substr(0, kMaxStreamBytes);
  while (!left.empty()) {
    ssize_t n = write(fds[1], left.data(), left.size());
    if (n < 0 && errno != EINTR) std::abort();
    if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
  }
  close(fds[1]);
  auto conn = std::make_unique<network::detail::AsioConn>();
  net::ip::tcp::socket client(conn->io());
  client.assign(net::ip::tcp::v4(), fds[0]);  // any stream socket reads the same
  conn->Adopt(std::move(client));
  return conn;
}

}  // namespace qorv::fuzz
