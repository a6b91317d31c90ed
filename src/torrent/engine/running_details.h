#pragma once
// The pieces of a running task's detail view that do not need a live
// torrent: a piece's status and priority words, the page of piece rows, and
// one peer row from libtorrent's figures of a connection (address, client,
// source code, transport, counters) with the diagnostics' view of it.
// LibtorrentTorrent::Details gathers the figures; these turn them into rows.
// Pure functions; thread-safe.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/socket.hpp>

#include "torrent/core/bt_engine_torrent.h"
#include "torrent/peers/peer_diagnostics.h"

namespace qorv::torrent {

// What libtorrent tells of one piece.
struct EnginePieceState {
  bool checking = false;      // queued for, or being, hashed
  bool known = false;         // libtorrent knows whether it has the piece
  bool complete = false;
  bool missing_hash = false;  // a v2 piece whose layer hash is not known
  bool partial = false;       // some of its blocks have arrived
  int priority = 0;           // libtorrent's piece priority, 0 to 7
};

// For the pieces [begin, end) of a v2 (or hybrid) torrent laid out as
// `files` (libtorrent's list, pad files included): 1 where the piece's hash
// in its file's piece layer is not known (`layers` is
// torrent_handle::piece_layers: per file, the layer with zeros for hashes
// not learnt, empty while only the root is known). A file of one piece
// needs no layer (its root is the piece hash). Nothing for a v1 torrent.
std::vector<uint8_t> PiecesMissingHash(const lt::file_storage& files,
                                       const std::vector<std::vector<lt::sha256_hash>>& layers, int begin, int end);

// checking, complete, missing_hash, partial, pending or unknown: the first
// that applies.
std::string_view PieceStatusText(const EnginePieceState& s);
// libtorrent's piece priorities as the details name them: 0 "none", 1 to 4
// (low to default) "normal", 5 to 7 "high". libtorrent has no streaming
// deadlines of its own here, so "readahead", "next" and "now" never occur.
std::string_view PiecePriorityText(int priority);

// Appends the page [PieceOffset, PieceOffset + PieceLimit) of piece rows,
// clamped to PieceCount, and sets HasMorePieces. Nothing without a view.
void AppendPagedPieceDetails(EngineDetails* view, const std::function<EnginePieceState(int)>& state);

// "a.b.c.d:port" or "[v6]:port": how peer rows and the diagnostics name a
// connection.
std::string PeerEndpointText(const lt::tcp::endpoint& ep);
// The short code of how the peer was found: "Tr" tracker, "Hg" DHT, "X" peer
// exchange, "I" incoming, "M" given directly (or otherwise).
std::string PeerSourceCode(lt::peer_source_flags_t source);
// "utp" or "tcp".
std::string PeerNetworkName(const lt::peer_info& pi);

// libtorrent's counters of the connection, as the diagnostics take them.
PeerConnectionStats PeerStatsOf(const lt::peer_info& pi);
// One live peer row. The client name is peer-controlled text and is
// cleaned before it is kept.
PeerDetail PeerRowOf(const lt::peer_info& pi, const PeerRuntimeDiagnostics& view, int piece_count);
// Address ascending in byte order, then client.
void SortPeerRows(std::vector<PeerDetail>& rows);

}  // namespace qorv::torrent
