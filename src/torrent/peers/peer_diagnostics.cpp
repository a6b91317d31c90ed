/*
 * Follows each peer connection from its start to its close and derives a one-word state from what
 * it has seen. Engine events create and change a Record in active_ under mu_, and Observe adds the
 * engine's latest figures before it reads the state. OnConnectionClosed takes the record out and
 * turns it into a row of recent_, keyed by info hash. The block counters are atomics behind a
 * shared pointer, so they can change while a reader holds mu_. Events for an id without a record
 * change nothing, so OnConnectionAdded has to come first.
 */
#include "torrent/peers/peer_diagnostics.h"

#include <cmath>

#include "base/quote.h"
#include "base/time_format.h"
#include "torrent/peers/peer_text.h"

namespace qorv::torrent {

namespace {

int64_t monoNanos(SteadyTime t) {
  // Never 0, which stands for "never".
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// NaN, infinite and negative rates become 0, which keeps them out of the rows and out of the
// upload test in stateLocked.
double cleanRate(double r) { return std::isfinite(r) && r > 0 ? r : 0; }

// An empty result means no usable name; the later events and Observe then keep the name already
// recorded.
std::string cleanClient(std::string_view client) {
  return SanitizePeerText(TrimSpace(client), kMaxPeerClientNameChars);
}

}  // namespace

void PeerDiagnostics::Counters::AddPendingRequests(int64_t delta) {
  int64_t old = pending_.load(std::memory_order_relaxed);
  // Adding and clamping must be one atomic step; a plain fetch_add would let a reader see a
  // negative count. A failed exchange reloads old, so the body is empty. From 0, a delta of -1
  // leaves 0.
  while (!pending_.compare_exchange_weak(old, std::max<int64_t>(0, old + delta), std::memory_order_relaxed)) {
  }
}

void PeerDiagnostics::Counters::MarkUsefulData() {
  // Relaxed order is enough, as the time stands alone and publishes no other data.
  last_useful_.store(monoNanos(clock_->Mono()), std::memory_order_relaxed);
}

// A null clock selects the real one, so clock_ can be used without a check.
PeerDiagnostics::PeerDiagnostics(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : RealClock()) {}

std::shared_ptr<PeerDiagnostics::Counters> PeerDiagnostics::OnConnectionAdded(PeerConnectionId conn,
                                                                             PeerConnectionInfo info) {
  // The record is built before the lock is taken, which keeps the text cleaning outside mu_.
  Record r;
  r.counters = std::make_shared<Counters>(clock_);
  r.info_hash = std::move(info.info_hash);
  r.peer_id = std::move(info.peer_id);
  r.address = std::string(TrimSpace(info.address));
  r.source = std::move(info.source);
  r.network = std::string(TrimSpace(info.network));
  r.client = cleanClient(info.client);
  r.connected_at = clock_->Mono();
  // Copied before r is moved into the map. If the id is reused, holders of the earlier Counters
  // can still update them, but the new record does not read them.
  auto counters = r.counters;
  std::lock_guard lock(mu_);
  active_[conn] = std::move(r);
  return counters;
}

void PeerDiagnostics::OnHandshake(PeerConnectionId conn, std::string_view peer_id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(conn);
  if (it != active_.end()) it->second.peer_id.assign(peer_id);
}

void PeerDiagnostics::OnExtensionHandshake(PeerConnectionId conn, std::string_view client_version) {
  std::string client = cleanClient(client_version);
  if (client.empty()) return;
  std::lock_guard lock(mu_);
  auto it = active_.find(conn);
  if (it != active_.end()) it->second.client = std::move(client);
}

void PeerDiagnostics::OnMessage(PeerConnectionId conn, int message_id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(conn);
  if (it == active_.end()) return;
  Record& r = it->second;
  switch (message_id) {
    case kMsgChoke: r.peer_choking = true; break;
    case kMsgUnchoke: r.peer_choking = false; break;
    case kMsgInterested: r.peer_interested = true; break;
    case kMsgNotInterested: r.peer_interested = false; break;
    case kMsgHave:
    case kMsgBitfield:
    case kMsgHaveAll:
    // Having no pieces is also an answer: the remote count of 0 is then known rather than missing.
    // Nothing sets the flag back to false.
    case kMsgHaveNone: r.remote_progress_known = true; break;
    default: break;
  }
}

void PeerDiagnostics::OnConnectionClosed(PeerConnectionId conn, std::string_view reason, std::string_view client) {
  // The monotonic time measures durations; the wall time is only for the shown disconnect time.
  const SteadyTime now = clock_->Mono();
  const WallTime wall = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = active_.find(conn);
  if (it == active_.end()) return;
  // Moved out first, because erase destroys the map's copy.
  Record r = std::move(it->second);
  active_.erase(it);
  if (std::string c = cleanClient(client); !c.empty()) r.client = std::move(c);
  // Rows are filed by torrent, so a connection without one leaves no row.
  if (r.info_hash.empty()) return;
  PeerDetail row = rowLocked(r, now);
  // Replaces the live state that rowLocked worked out, which no longer holds after the close.
  row.State = std::string(kPeerStateDisconnected);
  row.DisconnectReason = SanitizePeerText(reason, kMaxPeerDisconnectReasonChars);
  // Tested after cleaning, so a reason that cleans to nothing gets the default text too.
  if (row.DisconnectReason.empty()) row.DisconnectReason = std::string(kDefaultDisconnectReason);
  row.DisconnectedAt = FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(wall));
  auto& rows = recent_[r.info_hash];
  // The newest row goes in front, so the 21st close of a torrent drops its oldest row from the
  // back.
  rows.push_front(std::move(row));
  while (rows.size() > kRecentDisconnectsPerTorrent) rows.pop_back();
}

PeerRuntimeDiagnostics PeerDiagnostics::Observe(PeerConnectionId conn, const PeerConnectionStats& stats,
                                                std::string_view client, int piece_count) {
  const SteadyTime now = clock_->Mono();
  std::lock_guard lock(mu_);
  auto it = active_.find(conn);
  if (it == active_.end()) return {};
  Record& r = it->second;
  if (std::string c = cleanClient(client); !c.empty()) r.client = std::move(c);
  r.downloaded = std::max<int64_t>(0, stats.downloaded_bytes);
  r.uploaded = std::max<int64_t>(0, stats.uploaded_bytes);
  r.download_speed = cleanRate(stats.download_rate);
  r.upload_speed = cleanRate(stats.upload_rate);
  r.remote_piece_count = std::max(0, stats.remote_piece_count);
  // A count above 0 proves that the peer told us its pieces; a count of 0 proves nothing and
  // leaves the flag as it was.
  if (r.remote_piece_count > 0) r.remote_progress_known = true;
  // Without the first test, a torrent whose piece count is still 0 would make every peer a seeder,
  // since 0 >= 0.
  r.seeder = piece_count > 0 && r.remote_piece_count >= piece_count;
  // Overwrites the connection's own count. This and the upload speed must be set before
  // stateLocked, which reads both.
  if (stats.pending_requests) r.counters->SetPendingRequests(*stats.pending_requests);

  PeerRuntimeDiagnostics view;
  view.State = std::string(stateLocked(r, now));
  view.PeerChoking = r.peer_choking;
  view.PeerInterested = r.peer_interested;
  view.PendingRequests = static_cast<int>(r.counters->PendingRequests());
  view.ConnectedSeconds =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - r.connected_at).count());
  view.LastUsefulAgoSeconds = lastUsefulAgoSeconds(r, now);
  view.RemoteProgressKnown = r.remote_progress_known;
  return view;
}

std::unordered_map<std::string, PeerConnectionId> PeerDiagnostics::Connections(std::string_view info_hash) const {
  std::unordered_map<std::string, PeerConnectionId> out;
  if (info_hash.empty()) return out;
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : active_) {
    // Keys are the trimmed addresses. If two live connections share one, a single id remains, and
    // which one depends on the map's order.
    if (r.info_hash == info_hash) out[r.address] = id;
  }
  return out;
}

std::vector<PeerDetail> PeerDiagnostics::Recent(std::string_view info_hash) const {
  if (info_hash.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = recent_.find(info_hash);
  if (it == recent_.end()) return {};
  // Copied while mu_ is held, so the caller can use the rows after the lock is gone.
  return {it->second.begin(), it->second.end()};
}

// Live connections keep their records, and their later closes start a new list.
void PeerDiagnostics::Reset(std::string_view info_hash) {
  if (info_hash.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = recent_.find(info_hash); it != recent_.end()) recent_.erase(it);
}

// The caller holds mu_. The order of the tests is the priority: a peer that chokes us but sent
// data 4 seconds ago is still receiving, and becomes choked once the data is more than 10 seconds
// old.
std::string_view PeerDiagnostics::stateLocked(const Record& r, SteadyTime now) const {
  const int64_t last = r.counters->LastUsefulNanos();
  // 0 means never and has to be excluded, or a monotonic clock still below 10 seconds would show a
  // silent peer as receiving.
  if (last != 0 && monoNanos(now) - last <= std::chrono::nanoseconds(kReceivingWindow).count()) {
    return kPeerStateReceiving;
  }
  if (r.peer_choking) return kPeerStateChoked;
  if (r.counters->PendingRequests() > 0) return kPeerStateRequesting;
  if (r.upload_speed > 0) return kPeerStateUploading;
  return kPeerStateIdle;
}

int64_t PeerDiagnostics::lastUsefulAgoSeconds(const Record& r, SteadyTime now) const {
  const int64_t last = r.counters->LastUsefulNanos();
  if (last == 0) return -1;
  // Whole seconds, rounded down: 2.9 gives 2. Counters change without mu_, so data may be marked
  // after now was taken; the clamp keeps that from becoming negative.
  return std::max<int64_t>(0, (monoNanos(now) - last) / 1'000'000'000);
}

// The caller holds mu_. Byte counts, speeds and the piece count are those of the last Observe, or
// 0 if there was none, while the pending count and last useful time are read from the counters
// now.
PeerDetail PeerDiagnostics::rowLocked(const Record& r, SteadyTime now) const {
  PeerDetail d;
  d.Address = r.address;
  d.Client = r.client;
  d.Source = r.source;
  d.Network = r.network;
  d.Downloaded = r.downloaded;
  d.Uploaded = r.uploaded;
  d.DownloadSpeed = r.download_speed;
  d.UploadSpeed = r.upload_speed;
  d.RemotePieceCount = r.remote_piece_count;
  d.RemoteProgressKnown = r.remote_progress_known;
  d.Seeder = r.seeder;
  d.State = std::string(stateLocked(r, now));
  d.PeerChoking = r.peer_choking;
  d.PeerInterested = r.peer_interested;
  d.PendingRequests = static_cast<int>(r.counters->PendingRequests());
  d.ConnectedSeconds =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - r.connected_at).count());
  d.LastUsefulAgoSeconds = lastUsefulAgoSeconds(r, now);
  return d;
}

}  // namespace qorv::torrent
