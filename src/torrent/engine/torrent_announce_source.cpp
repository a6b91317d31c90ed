/*
 * Gives the tracker announcer its view of a running libtorrent torrent and passes the peers it
 * learns back in. Read takes a fresh status for each call, while the info hash, peer id and
 * connect flags stay as the constructor got them. NewAnnouncePeerID builds a peer id separately,
 * as the object only stores the one it is given.
 */
#include "torrent/engine/torrent_announce_source.h"

#include <algorithm>
#include <cstring>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <openssl/rand.h>

namespace qorv::torrent {

namespace {

// libtorrent's default prefix when the identity leaves it empty.
constexpr std::string_view kDefaultPeerIDPrefix = "-LT2080-";

}  // namespace

Hash20 NewAnnouncePeerID(std::string_view prefix) {
  if (prefix.empty()) prefix = kDefaultPeerIDPrefix;
  Hash20 id{};
  size_t n = std::min(prefix.size(), id.size());
  std::memcpy(id.data(), prefix.data(), n);
  // With the 8-byte default prefix, 12 bytes are random; a prefix of 20 bytes or more leaves none.
  // If RAND_bytes fails, digits picked by position fill the rest (index 8 gives '8', 9 gives '9',
  // 10 gives '0').
  if (n < id.size() && RAND_bytes(id.data() + n, static_cast<int>(id.size() - n)) != 1) {
    for (size_t i = n; i < id.size(); ++i) id[i] = static_cast<unsigned char>('0' + (i % 10));
  }
  return id;
}

TorrentAnnounceSource::TorrentAnnounceSource(lt::session_handle session, lt::torrent_handle torrent,
                                             Hash20 announce_hash, Hash20 peer_id, bool encrypt_first, bool utp)
    : session_(std::move(session)),
      torrent_(std::move(torrent)),
      announce_hash_(announce_hash),
      peer_id_(peer_id),
      connect_flags_((encrypt_first ? lt::pex_encryption : lt::pex_flags_t{}) | (utp ? lt::pex_utp : lt::pex_flags_t{})) {}

TrackerAnnounceSource::Figures TorrentAnnounceSource::Read() {
  Figures f;
  f.info_hash = announce_hash_;
  f.peer_id = peer_id_;
  lt::torrent_status s = torrent_.status({});
  f.downloaded = s.total_payload_download;
  f.uploaded = s.total_payload_upload;
  std::shared_ptr<const lt::torrent_info> ti = torrent_.torrent_file();
  int64_t total = ti ? ti->total_size() : s.total;
  // Measured against the whole torrent, skipped files included: 1000 bytes with 400 done leave
  // 600. The clamp keeps the figure from going below zero.
  f.left = std::max<int64_t>(0, total - s.total_done);
  f.listen_port = session_.listen_port();
  f.peers = s.num_peers;
  return f;
}

void TorrentAnnounceSource::AddPeers(std::vector<TrackerPeer> peers) {
  for (const TrackerPeer& p : peers) torrent_.connect_peer(p.endpoint, lt::peer_info::tracker, connect_flags_);
}

int TorrentAnnounceSource::ActivePeers() { return torrent_.status({}).num_peers; }

}  // namespace qorv::torrent
