#pragma once
// Peer diagnostics: what the engine's own statistics do not say about a
// peer connection (whether the peer chokes us and is interested, our
// outstanding requests, when it last gave us useful data, whether it told
// us its pieces, why it disconnected), kept per connection from the
// engine's events. The running-task details read a one-word state for each
// live peer (Observe) and the last 20 disconnected peers of each torrent
// (Recent), finding each live connection by its address (Connections).
//
// One object per download engine, shared by its sessions. The engine's
// session plugin feeds it from the network thread: OnConnectionAdded hands
// back the connection's Counters, which the plugin keeps and updates on
// every block request and received block without a lookup or a lock; the
// other events take the one mutex, which guards the records and the
// disconnect lists. Observe, Recent and Reset come from the task details
// and the engine's task adding, on their own threads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "torrent/core/records.h"
#include "torrent/peers/peer_connection.h"

namespace qorv::torrent {

// BitTorrent message ids that change a record (BEP 3, BEP 6).
inline constexpr int kMsgChoke = 0;
inline constexpr int kMsgUnchoke = 1;
inline constexpr int kMsgInterested = 2;
inline constexpr int kMsgNotInterested = 3;
inline constexpr int kMsgHave = 4;
inline constexpr int kMsgBitfield = 5;
inline constexpr int kMsgHaveAll = 14;
inline constexpr int kMsgHaveNone = 15;

// Disconnect rows kept per torrent, newest first.
inline constexpr size_t kRecentDisconnectsPerTorrent = 20;
// Useful data this recent makes a peer "receiving".
inline constexpr Duration kReceivingWindow = std::chrono::seconds(10);
// The reason of a close the engine did not explain.
inline constexpr std::string_view kDefaultDisconnectReason =
    "连接已关闭（libtorrent 未提供具体原因，可能是本地淘汰、任务停止或对端关闭）";

// What the engine knows of a connection when it is added.
struct PeerConnectionInfo {
  // Lower-case hex of the torrent's 20-byte short info hash (the v1 hash,
  // or the v2 hash cut to 20 bytes for a v2-only torrent); empty when the
  // connection has no torrent.
  std::string info_hash;
  std::string peer_id;  // 20 raw bytes; empty until the handshake
  std::string address;  // remote address and port
  std::string source;   // the engine's code for how the peer was found
  std::string network;  // the transport
  std::string client;   // the engine's client name, when it has one
};

// The engine's figures of a connection, as Observe uses them.
struct PeerConnectionStats {
  int64_t uploaded_bytes = 0;    // payload sent
  int64_t downloaded_bytes = 0;  // useful payload received
  double download_rate = 0;      // bytes per second
  double upload_rate = 0;
  int remote_piece_count = 0;
  // Our outstanding block requests, for an engine that keeps that count
  // itself; else the Counters' own count is used.
  std::optional<int64_t> pending_requests = std::nullopt;
};

// The view Observe returns.
struct PeerRuntimeDiagnostics {
  std::string State;  // receiving, choked, requesting, uploading, idle; "" without a record
  bool PeerChoking = false;
  bool PeerInterested = false;
  int PendingRequests = 0;
  int64_t ConnectedSeconds = 0;
  int64_t LastUsefulAgoSeconds = -1;  // -1: never
  bool RemoteProgressKnown = false;
};

class PeerDiagnostics {
 public:
  // The per-block counters of one connection. Lock-free; safe from any
  // thread; may outlive the connection's record.
  class Counters {
   public:
    explicit Counters(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
    // Request sent: +1; request deleted: -1. Never goes below 0.
    void AddPendingRequests(int64_t delta);
    // Useful data arrived now.
    void MarkUsefulData();

    int64_t PendingRequests() const { return pending_.load(std::memory_order_relaxed); }
    // Monotonic nanoseconds of the last useful data; 0: never.
    int64_t LastUsefulNanos() const { return last_useful_.load(std::memory_order_relaxed); }
    void SetPendingRequests(int64_t n) { pending_.store(n < 0 ? 0 : n, std::memory_order_relaxed); }

   private:
    const std::shared_ptr<Clock> clock_;
    std::atomic<int64_t> pending_{0};
    std::atomic<int64_t> last_useful_{0};
  };

  explicit PeerDiagnostics(std::shared_ptr<Clock> clock = nullptr);
  PeerDiagnostics(const PeerDiagnostics&) = delete;
  PeerDiagnostics& operator=(const PeerDiagnostics&) = delete;

  // ---- engine events ----
  // Starts a record (choked, not interested), replacing any earlier one of
  // the same id.
  std::shared_ptr<Counters> OnConnectionAdded(PeerConnectionId conn, PeerConnectionInfo info);
  void OnHandshake(PeerConnectionId conn, std::string_view peer_id);
  // The extended handshake named the client ("v"); a blank name changes
  // nothing.
  void OnExtensionHandshake(PeerConnectionId conn, std::string_view client_version);
  // A message read, by BitTorrent message id; ids that change nothing (and
  // keep-alives, which have none) may be left out.
  void OnMessage(PeerConnectionId conn, int message_id);
  // The connection closed. `reason` is the engine's text of why (empty when
  // it gave none); `client` its last client name, if any. A connection of a
  // torrent becomes the newest disconnect row of that torrent.
  void OnConnectionClosed(PeerConnectionId conn, std::string_view reason = {}, std::string_view client = {});

  // ---- readers ----
  // Refreshes the record with the engine's figures and gives its view; the
  // empty view (State "", -1 seconds since useful data) without a record.
  PeerRuntimeDiagnostics Observe(PeerConnectionId conn, const PeerConnectionStats& stats, std::string_view client,
                                 int piece_count);
  // The torrent's live connections by address (as OnConnectionAdded got
  // it): how the details find the record of a connection the engine lists.
  std::unordered_map<std::string, PeerConnectionId> Connections(std::string_view info_hash) const;
  // A copy of the torrent's disconnect rows, newest first.
  std::vector<PeerDetail> Recent(std::string_view info_hash) const;
  // Forgets the torrent's disconnect rows (the torrent is added again).
  void Reset(std::string_view info_hash);

 private:
  struct Record {
    std::shared_ptr<Counters> counters;
    std::string info_hash;
    std::string peer_id;
    std::string address;
    std::string client;
    std::string source;
    std::string network;
    SteadyTime connected_at;
    bool peer_choking = true;
    bool peer_interested = false;
    int64_t downloaded = 0;
    int64_t uploaded = 0;
    double download_speed = 0;
    double upload_speed = 0;
    int remote_piece_count = 0;
    bool remote_progress_known = false;
    bool seeder = false;
  };

  std::string_view stateLocked(const Record& r, SteadyTime now) const;
  int64_t lastUsefulAgoSeconds(const Record& r, SteadyTime now) const;
  PeerDetail rowLocked(const Record& r, SteadyTime now) const;

  // ---- set at construction ----
  const std::shared_ptr<Clock> clock_;

  // ---- guarded by mu_ ----
  mutable std::mutex mu_;
  std::unordered_map<PeerConnectionId, Record> active_;
  std::map<std::string, std::deque<PeerDetail>, std::less<>> recent_;
};

}  // namespace qorv::torrent
