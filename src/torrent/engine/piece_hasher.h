#pragma once
// Piece hashing for libtorrent's verdicts.
//
// libtorrent decides whether a piece passed; the disk back-end only hashes
// what the task storage holds, in one pass through the store's hash copy:
// SHA-1 over the whole piece (pad bytes read as zeros) when the torrent has
// v1, and SHA-256 per 16 KiB block over the piece's v2 extent (it ends at
// the file's end) when it has v2. Bytes the store does not hold yet (past
// the end of a data file) count as zeros, so an unwritten piece simply
// fails its hash and an all-zero piece passes. Stateless; runs on the hash
// workers.

#include <span>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/sha1_hash.hpp>

#include "base/error.h"
#include "torrent/storage/piece_store.h"

namespace qorv::torrent::detail {

inline constexpr int kV2BlockBytes = 16384;

// Hashes `piece`: the SHA-1 when `v1` (else an all-zero hash), and the
// block hashes into `v2` when it is not empty (it must hold
// files.blocks_in_piece2(piece) entries). `files` is the torrent's layout
// (orig_files()). Real read failures are returned (the store has reported
// them).
Result<lt::sha1_hash> HashPiece(PieceStore& store, const lt::file_storage& files, lt::piece_index_t piece,
                                bool v1, std::span<lt::sha256_hash> v2);

// SHA-256 of the 16 KiB block at `offset` in the piece, cut at the piece's
// v2 extent.
Result<lt::sha256_hash> HashBlock(PieceStore& store, const lt::file_storage& files, lt::piece_index_t piece,
                                  int offset);

}  // namespace qorv::torrent::detail
