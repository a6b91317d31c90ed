#pragma once
// TorrentAnnounceSource: what a task's tracker announcer reads from and
// feeds into the task's libtorrent torrent. libtorrent gets no HTTP or UDP
// trackers of its own; our announcer reports the torrent's figures and
// hands every peer it learns to the torrent through connect_peer.
//
// Threads: Read runs on announce workers, AddPeers and ActivePeers on the
// announcer's loop; MarkCompleted comes from the engine's alert pump. All
// are thread-safe (torrent_handle marshals to the network thread). Shared
// by the announcer and the engine's per-torrent record.

#include <atomic>
#include <memory>

#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "torrent/peers/tracker_announcer.h"

namespace qorv::torrent {

class TorrentAnnounceSource final : public TrackerAnnounceSource {
 public:
  // `announce_hash`: the hash trackers know the task by (v1, or the v2
  // hash cut to 20 bytes). `encrypt_first`: ask libtorrent to try an
  // encrypted handshake first with these peers.
  TorrentAnnounceSource(lt::session_handle session, lt::torrent_handle torrent, Hash20 announce_hash, Hash20 peer_id,
                        bool encrypt_first, bool utp);

  Figures Read() override;
  void AddPeers(std::vector<TrackerPeer> peers) override;
  int ActivePeers() override;
  ContextPtr Completed() override { return completed_; }

  // The torrent holds every piece (libtorrent says it seeds).
  void MarkCompleted() { completed_->Cancel(); }

 private:
  const lt::session_handle session_;
  const lt::torrent_handle torrent_;
  const Hash20 announce_hash_;
  const Hash20 peer_id_;
  const lt::pex_flags_t connect_flags_;
  const ContextPtr completed_ = Context::WithCancel(Context::Background());
};

// The peer id of one kind of session for one engine run: the BEP 20
// prefix (cut to 20 bytes) followed by random bytes. Announces carry it,
// and so do the session's handshakes (its whole 20 bytes become
// libtorrent's peer fingerprint).
Hash20 NewAnnouncePeerID(std::string_view prefix);

}  // namespace qorv::torrent
