#pragma once
// A session plugin for a stock libtorrent peer in tests: records what each
// remote peer showed of itself once its extended handshake came, by the
// remote address: the peer id of its handshake, the listen port it
// advertised ("p") and the extensions it offered ("m").
//
// Threads: the peer's network thread records; the test thread reads. Every
// read is thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/extensions.hpp>

namespace qorv::torrent::testing {

struct SeenPeer {
  std::string address;  // the remote IP
  std::string pid;      // 20 raw bytes
  int64_t listen_port = -1;  // -1: not advertised
  std::set<std::string> extensions;
};

class PeerCapture final : public lt::plugin {
 public:
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&, lt::client_data_t) override;
  // The first peer from `address` whose extended handshake came, waiting
  // up to `limit`; none when none came.
  std::optional<SeenPeer> WaitFor(const std::string& address,
                                  std::chrono::nanoseconds limit = std::chrono::seconds(30)) const;
  std::vector<SeenPeer> Seen() const;

  struct Log {
    mutable std::mutex mu;
    std::vector<SeenPeer> peers;  // guarded by mu
  };

 private:
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace qorv::torrent::testing
