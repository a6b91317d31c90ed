#pragma once
// The rig of the BitTorrent end-to-end tests: `qorv --cli` as a child
// process with its own HOME and XDG folders, BitTorrent on with its engine
// alone on 127.0.0.3 (DHT, PEX, LSD, uTP and port forwarding off, no tracker
// subscriptions, the test's tracker as the one global tracker), driven over
// its aria2 JSON-RPC server; and a stock libtorrent seeder on 127.0.0.2
// whose upload can be throttled and counted. Nothing leaves the machine.
//
// Used from the test thread only; every wait has a time limit.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/torrent_handle.hpp>

#include "base/json.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "torrent/engine/loopback_session.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::app::testing {

inline constexpr const char* kSeederIP = "127.0.0.2";
inline constexpr const char* kEngineIP = "127.0.0.3";
inline constexpr const char* kTrackerIP = "127.0.0.4";
inline constexpr std::chrono::seconds kBTWait{60};
inline constexpr const char* kRPCToken = "bt-e2e-token";

// Standard base64 with padding.
std::string Base64(const std::string& bytes);
// "magnet:?xt=urn:btih:...&xt=urn:btmh:1220...&dn=name" for the torrent's
// hashes (btih for v1 and hybrid, btmh for v2 and hybrid).
std::string MagnetLink(const torrent::testing::GeneratedTorrent& t, const std::string& name);
// The 20-byte hashes a tracker sees, in hex: the v1 hash and the
// truncated v2 hash (opentracker's whitelist).
std::vector<std::string> TrackerHashes(const torrent::testing::GeneratedTorrent& t);
// The hex hash aria2 clients see as `infoHash`: v1 when there is one.
std::string ShownInfoHash(const torrent::testing::GeneratedTorrent& t);
// j[key] as text; empty when missing or not a text.
std::string Text(const Json& j, const std::string& key);
// The whole file's bytes; empty when it cannot be read.
std::string FileBytes(const std::string& path);

class QorvCLI {
 public:
  // `global_tracker`: the tracker URL every task and inspection announces to.
  explicit QorvCLI(std::string global_tracker);
  ~QorvCLI();

  const std::string& downloads() const { return downloads_; }
  // Starts the program and waits for its RPC port; false when it exited or
  // never listened.
  bool Start();
  // SIGKILL, as a crash or a power cut would end it.
  void Kill();
  // SIGTERM and the exit status.
  int Stop();
  std::string Log() const;

  // One call; the reply's body (null when nothing answered).
  Json Call(const std::string& method, Json params = Json::array());
  // The call's "result"; fails the test and gives null on an error reply.
  Json Result(const std::string& method, Json params = Json::array());
  // tellStatus's result, or the whole reply when it is an error (null when
  // nothing answered).
  Json Status(const std::string& gid);
  // Polls Status until `done` accepts it or the limit passes; gives the
  // last one. `seen` (optional) sees every result on the way.
  Json WaitStatus(const std::string& gid, const std::function<bool(const Json&)>& done,
                  std::chrono::milliseconds limit = kBTWait, const std::function<void(const Json&)>& seen = {});
  // Polls the log until it holds `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  int rpc_port() const { return rpc_port_; }

 private:
  void writeSettings(const std::string& global_tracker);

  qorv::testing::TempDir dir_;
  std::string config_, runtime_, downloads_;
  int rpc_port_ = 0;
  int bt_port_ = 0;
  int runs_ = 0;
  std::optional<qorv::testing::Subprocess> proc_;
};

// The seeder: libtorrent's own session with posix storage on 127.0.0.2.
class Seeder {
 public:
  Seeder();
  // Seeds the torrent from its content folder, announcing to `tracker`
  // (empty: to no tracker).
  lt::torrent_handle Add(const torrent::testing::GeneratedTorrent& t, const std::string& tracker);
  // Caps the upload for every peer, loopback ones included (0: none).
  void Throttle(int bytes_per_second);
  // Payload bytes sent for the torrent since it was added.
  int64_t Uploaded(const lt::torrent_handle& h);
  lt::tcp::endpoint Endpoint() { return session_.Endpoint(); }

 private:
  torrent::testing::LoopbackSession session_;
};

}  // namespace qorv::app::testing
