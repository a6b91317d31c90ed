#pragma once
// When a piece from web seeds fails its hash, libtorrent blames the one
// web-seed peer it sees (our gateway). This pins the failure on the source
// that really sent the piece's bytes, so that source is tried last from
// then on while the others carry the task. Called on the alert pump; uses
// only the metainfo it is given, never a blocking libtorrent getter.

#include <memory>

#include <libtorrent/torrent_info.hpp>

#include "torrent/engine/web_seed_gateway.h"
#include "torrent/peers/web_seed_pool.h"
#include <libtorrent/torrent_handle.hpp>

namespace qorv::torrent {

struct WebSeedStrikeTarget {
  std::shared_ptr<WebSeedSourcePool> pool;
  std::shared_ptr<const lt::torrent_info> info;
  std::weak_ptr<WebSeedGateway::Route> route;
};

// Strikes every source that served a byte of the piece; gives their count.
size_t StrikeWebSeedPiece(const WebSeedStrikeTarget& target, lt::piece_index_t piece);
// After a strike: libtorrent has written off the piece's file for the
// gateway's URL; it gets a fresh URL of the same route instead.
void RenewWebSeedURL(const WebSeedStrikeTarget& target, const lt::torrent_handle& handle);

}  // namespace qorv::torrent
