/*
 * Maps a failed piece to its file ranges, asks the pool which sources served them, and separately
 * swaps the URL libtorrent holds.
 */
#include "torrent/engine/web_seed_strike.h"

#include "base/logger.h"
#include "base/quote.h"

namespace qorv::torrent {

size_t StrikeWebSeedPiece(const WebSeedStrikeTarget& target, lt::piece_index_t piece) {
  if (!target.pool || !target.info || piece < lt::piece_index_t(0) || piece >= target.info->end_piece()) return 0;
  const lt::file_storage& fs = target.info->orig_files();
  std::vector<size_t> struck;
  // A piece may span files, so one source can turn up in several slices; `struck` keeps it once.
  for (const lt::file_slice& s : fs.map_block(piece, 0, fs.piece_size(piece))) {
    if (s.size <= 0 || fs.pad_file_at(s.file_index)) continue;
    // The end offset is inclusive: 50 bytes at offset 100 ask for 100 to 149.
    for (size_t i : target.pool->StrikeServed(fs.file_path(s.file_index), s.offset, s.offset + s.size - 1)) {
      if (std::ranges::find(struck, i) == struck.end()) struck.push_back(i);
    }
  }
  for (size_t i : struck) {
    Debugf("[DEBUG][BT WebSeed] 分片校验失败，该地址改为最后尝试: piece={} url={}", static_cast<int>(piece),
           LogURL(target.pool->Sources()[i].base));
  }
  return struck.size();
}

void RenewWebSeedURL(const WebSeedStrikeTarget& target, const lt::torrent_handle& handle) {
  auto route = target.route.lock();
  if (!route) return;
  // Both calls only queue work for libtorrent's network thread.
  handle.remove_url_seed(route->URL());
  // Must follow the removal: Renew changes what URL() returns.
  handle.add_url_seed(route->Renew());
}

}  // namespace qorv::torrent
