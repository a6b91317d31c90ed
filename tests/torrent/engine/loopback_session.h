#pragma once
// A libtorrent session for tests, alone on one loopback address: DHT, LSD,
// UPnP and NAT-PMP off, no DHT bootstrap nodes, TCP only, listening on an
// ephemeral port of that address and connecting out from it. Either a
// stock session (libtorrent's own posix storage: the seeder) or one with the
// task storage as its disk back-end. Alerts are read by the test thread
// through WaitFor; every wait has a time limit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace qorv::torrent::testing {

inline constexpr std::chrono::seconds kSessionWait{30};

class LoopbackSession {
 public:
  // `disk` empty: libtorrent's posix storage; `tweak` changes the
  // settings before the session starts.
  explicit LoopbackSession(std::string address, lt::disk_io_constructor_type disk = {},
                           const std::function<void(lt::settings_pack&)>& tweak = {});
  ~LoopbackSession();

  lt::session& session() { return *session_; }
  // The listening endpoint (waits for the listen socket).
  lt::tcp::endpoint Endpoint();
  // Pops alerts until `match` accepts one or the limit passes.
  bool WaitFor(const std::function<bool(const lt::alert&)>& match, std::chrono::nanoseconds limit = kSessionWait);
  // Polls the torrent's status until `done` accepts it or the limit passes.
  bool WaitForStatus(const lt::torrent_handle& h, const std::function<bool(const lt::torrent_status&)>& done,
                     std::chrono::nanoseconds limit = kSessionWait);
  // A session counter by its metric name ("disk.num_blocks_hashed").
  int64_t Counter(const std::string& metric);
  // Alerts of these types seen so far by WaitFor / WaitForStatus.
  int HashFailures() const { return hash_failures_; }
  int PeerBans() const { return peer_bans_; }
  int IncomingConnections() const { return incoming_connections_; }
  std::vector<std::string> FileErrors() const { return file_errors_; }

 private:
  void note(const lt::alert& a);

  std::string address_;
  std::unique_ptr<lt::session> session_;
  int hash_failures_ = 0;
  int peer_bans_ = 0;
  int incoming_connections_ = 0;
  std::vector<std::string> file_errors_;
};

// Adds the torrent to a stock session as a seeder of `content_dir`.
lt::torrent_handle AddSeed(LoopbackSession& seeder, const std::shared_ptr<const lt::torrent_info>& info,
                           const std::string& content_dir);

}  // namespace qorv::torrent::testing
