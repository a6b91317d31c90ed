/*
 * Turns libtorrent's figures into the rows and words of a detail view, without keeping state of
 * its own. PiecesMissingHash flags, indexed from the start of the range, the pieces whose layer
 * hash is absent. AppendPagedPieceDetails asks its callback only for the pieces on the page and
 * passes each state through the two wording functions. PeerRowOf joins libtorrent's counters,
 * clamped to sensible values, with the diagnostics' view of the same connection.
 */
#include "torrent/engine/running_details.h"

#include <algorithm>
#include <cmath>

#include "base/quote.h"
#include "torrent/peers/peer_text.h"

namespace qorv::torrent {

namespace {

int64_t atLeastZero(int64_t v) { return std::max<int64_t>(0, v); }

double cleanRate(double r) { return std::isfinite(r) && r > 0 ? r : 0; }

}  // namespace

std::vector<uint8_t> PiecesMissingHash(const lt::file_storage& files,
                                       const std::vector<std::vector<lt::sha256_hash>>& layers, int begin, int end) {
  std::vector<uint8_t> out(static_cast<size_t>(std::max(0, end - begin)), 0);
  if (out.empty() || !files.v2()) return out;
  const int64_t piece_length = files.piece_length();
  if (piece_length <= 0) return out;
  for (lt::file_index_t f : files.file_range()) {
    if (files.pad_file_at(f)) continue;
    const int64_t size = files.file_size(f);
    // Rounded up, so a shorter last piece counts: 40 bytes in pieces of 16 make 3.
    const int64_t pieces = (size + piece_length - 1) / piece_length;
    if (pieces <= 1) continue;  // the file's root is its one piece hash
    // v2 files start on a piece boundary.
    const int first = static_cast<int>(files.file_offset(f) / piece_length);
    const int lo = std::max(begin, first);
    const int hi = static_cast<int>(std::min<int64_t>(end, int64_t{first} + pieces));
    if (lo >= hi) continue;
    const size_t fi = static_cast<size_t>(static_cast<int>(f));
    const std::vector<lt::sha256_hash>* layer = fi < layers.size() ? &layers[fi] : nullptr;
    for (int p = lo; p < hi; ++p) {
      const size_t k = static_cast<size_t>(p - first);
      const bool known = layer && k < layer->size() && !(*layer)[k].is_all_zeros();
      // p counts from the torrent's start, k from the file's and out from begin: with first 5 and
      // begin 6, piece 6 reads hash 1 and sets entry 0.
      if (!known) out[static_cast<size_t>(p - begin)] = 1;
    }
  }
  return out;
}

// The order decides when several flags are set: a complete piece stays complete though its hash is
// missing, and a missing hash goes before partial.
std::string_view PieceStatusText(const EnginePieceState& s) {
  if (s.checking) return kPieceChecking;
  if (s.known && s.complete) return kPieceComplete;
  if (s.missing_hash) return kPieceMissingHash;
  if (s.partial) return kPiecePartial;
  if (s.known) return kPiecePending;
  return kPieceUnknown;
}

std::string_view PiecePriorityText(int priority) {
  if (priority <= 0) return "none";
  if (priority <= 4) return "normal";
  return "high";
}

void AppendPagedPieceDetails(EngineDetails* view, const std::function<EnginePieceState(int)>& state) {
  if (view == nullptr) return;
  const int count = std::max(view->PieceCount, 0);
  // Clamped so that an offset past the end gives an empty page. With 10 pieces, offset 8 and limit
  // 5, rows 8 and 9 are added and HasMorePieces is false.
  const int start = std::min(std::max(view->PieceOffset, 0), count);
  // The sum is taken in 64 bits, as start plus a large limit could overflow an int.
  const int end = static_cast<int>(std::min<int64_t>(int64_t{start} + std::max(view->PieceLimit, 0), count));
  for (int i = start; i < end; ++i) {
    const EnginePieceState s = state(i);
    view->Pieces.push_back(
        PieceDetail{i, std::string(PieceStatusText(s)), std::string(PiecePriorityText(s.priority))});
  }
  view->HasMorePieces = end < count;
}

std::string PeerEndpointText(const lt::tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                   : a.to_string() + ":" + std::to_string(ep.port());
}

// The source is a set of flags and the first match wins: a peer known from both a tracker and peer
// exchange gives "Tr".
std::string PeerSourceCode(lt::peer_source_flags_t source) {
  if (source & lt::peer_info::tracker) return "Tr";
  if (source & lt::peer_info::dht) return "Hg";
  if (source & lt::peer_info::pex) return "X";
  if (source & lt::peer_info::incoming) return "I";
  return "M";
}

std::string PeerNetworkName(const lt::peer_info& pi) { return (pi.flags & lt::peer_info::utp_socket) ? "utp" : "tcp"; }

PeerConnectionStats PeerStatsOf(const lt::peer_info& pi) {
  PeerConnectionStats s;
  s.downloaded_bytes = pi.total_download;
  s.uploaded_bytes = pi.total_upload;
  s.download_rate = pi.payload_down_speed;
  s.upload_rate = pi.payload_up_speed;
  s.remote_piece_count = pi.num_pieces;
  s.pending_requests = pi.download_queue_length;
  return s;
}

PeerDetail PeerRowOf(const lt::peer_info& pi, const PeerRuntimeDiagnostics& view, int piece_count) {
  PeerDetail d;
  d.Address = std::string(TrimSpace(PeerEndpointText(pi.ip)));
  d.Client = SanitizePeerText(TrimSpace(pi.client), kMaxPeerClientNameChars);
  d.Source = PeerSourceCode(pi.source);
  d.Network = PeerNetworkName(pi);
  d.Downloaded = atLeastZero(pi.total_download);
  d.Uploaded = atLeastZero(pi.total_upload);
  d.DownloadSpeed = cleanRate(pi.payload_down_speed);
  d.UploadSpeed = cleanRate(pi.payload_up_speed);
  d.RemotePieceCount = std::max(0, pi.num_pieces);
  d.RemoteProgressKnown = view.RemoteProgressKnown || d.RemotePieceCount > 0;
  // Without the test for a positive piece_count, a count of 0 would make every peer a seeder.
  d.Seeder = piece_count > 0 && d.RemotePieceCount >= piece_count;
  d.State = view.State;
  d.PeerChoking = view.PeerChoking;
  d.PeerInterested = view.PeerInterested;
  d.PendingRequests = view.PendingRequests;
  d.ConnectedSeconds = view.ConnectedSeconds;
  d.LastUsefulAgoSeconds = view.LastUsefulAgoSeconds;
  return d;
}

// Addresses compare as text, so a host ending in .10 sorts before one ending in .9. Rows equal in
// both keys come in no fixed order.
void SortPeerRows(std::vector<PeerDetail>& rows) {
  std::ranges::sort(rows, [](const PeerDetail& a, const PeerDetail& b) {
    if (a.Address != b.Address) return a.Address < b.Address;
    return a.Client < b.Client;
  });
}

}  // namespace qorv::torrent
