/*
 * Hooks the peer filter and the diagnostics into libtorrent's connections. new_torrent makes a
 * TorrentHooks with the torrent's hex key, which in turn makes a PeerHooks for each connection and
 * hands the filter and diagnostics down. A filter match sets blocked_, and disconnectIfBlocked
 * acts on it from the connect, handshake and tick hooks. addToDiagnostics has to run before
 * requests can be counted, as it obtains the counters. A disconnect and the destructor both end in
 * closed, which reports once.
 */
#include "torrent/engine/session_plugin.h"

#include <string>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "torrent/engine/running_details.h"
#include "torrent/peers/peer_diagnostics.h"
#include "torrent/peers/peer_filter.h"

namespace qorv::torrent {

namespace {

class PeerHooks final : public lt::peer_plugin {
 public:
  PeerHooks(const lt::peer_connection_handle& pc, std::shared_ptr<PeerFilter> filter,
            std::shared_ptr<PeerDiagnostics> diagnostics, const std::string& info_hash)
      : pc_(pc), filter_(std::move(filter)), diagnostics_(std::move(diagnostics)) {
    // The object's address serves as the id: unique while the object lives, but open to reuse
    // later, so the close must be reported no later than in the destructor.
    id_ = static_cast<PeerConnectionId>(reinterpret_cast<uintptr_t>(this));
    remote_ = pc.remote().address();
    if (filter_) {
      // Read before the address check, so rules that change in between show up as a newer
      // generation on a later tick.
      generation_ = filter_->RulesGeneration();
      // A match is only noted here; on_connected or a later hook disconnects.
      blocked_ = filter_->OnConnectionAdded(id_, remote_) != PeerFilterMatch::kNone;
    }
    info_hash_ = info_hash;
    // An incoming connection meets its torrent's plugins while libtorrent is
    // still attaching it, when its peer info cannot be read yet (libtorrent
    // dereferences the torrent it has not been given): it is recorded at its
    // handshake instead, which comes after the attach.
    if (pc.is_outgoing()) addToDiagnostics();
  }
  // Covers a connection destroyed without on_disconnect; after one, closed returns at once.
  ~PeerHooks() override { closed({}); }

  // libtorrent has filled the handshake (its own "m" entries included) by
  // the time plugins see it.
  void add_handshake(lt::entry& handshake) override {
    lt::entry* m = handshake.find_key("m");
    if (m != nullptr && m->type() == lt::entry::dictionary_t) m->dict().erase(kHolepunchExtension);
  }

  void on_connected() override { disconnectIfBlocked(); }

  bool on_handshake(lt::span<const char>) override {
    // Records an incoming connection; an outgoing one that already has its counters is left alone.
    // It comes before the diagnostics' OnHandshake so that they have been given the id.
    addToDiagnostics();
    const lt::peer_id& pid = pc_.pid();
    std::string_view id(reinterpret_cast<const char*>(pid.data()), pid.size());
    // Once blocked, the filter is not asked again, so a later stage cannot lift the block.
    if (filter_ && !blocked_) blocked_ = filter_->OnHandshake(id_, remote_, id) != PeerFilterMatch::kNone;
    if (diagnostics_) diagnostics_->OnHandshake(id_, id);
    disconnectIfBlocked();
    // Returning false would make libtorrent remove this plugin from the connection.
    return true;
  }

  bool on_extension_handshake(const lt::bdecode_node& n) override {
    // Stays empty when the peer sends no "v" or something other than a dictionary; the steps below
    // run all the same.
    std::string_view v;
    if (n.type() == lt::bdecode_node::dict_t) {
      lt::string_view lv = n.dict_find_string_value("v");
      v = std::string_view(lv.data(), lv.size());
    }
    if (filter_ && !blocked_) blocked_ = filter_->OnExtensionHandshake(id_, remote_, v) != PeerFilterMatch::kNone;
    if (diagnostics_) diagnostics_->OnExtensionHandshake(id_, v);
    disconnectIfBlocked();
    return true;
  }

  // message answers false, which lets libtorrent go on to process the message itself.
  bool on_choke() override { return message(kMsgChoke); }
  bool on_unchoke() override { return message(kMsgUnchoke); }
  bool on_interested() override { return message(kMsgInterested); }
  bool on_not_interested() override { return message(kMsgNotInterested); }
  bool on_have(lt::piece_index_t) override { return message(kMsgHave); }
  bool on_bitfield(const lt::bitfield&) override { return message(kMsgBitfield); }
  bool on_have_all() override { return message(kMsgHaveAll); }
  bool on_have_none() override { return message(kMsgHaveNone); }

  void sent_request(const lt::peer_request&) override {
    // counters_ is null without diagnostics and before the connection is recorded.
    if (counters_) counters_->AddPendingRequests(1);
  }
  void sent_cancel(const lt::peer_request&) override {
    if (counters_) counters_->AddPendingRequests(-1);
  }
  bool on_reject(const lt::peer_request&) override {
    if (counters_) counters_->AddPendingRequests(-1);
    return false;
  }
  bool on_piece(const lt::peer_request&, const lt::span<const char>) override {
    if (counters_) {
      counters_->AddPendingRequests(-1);
      counters_->MarkUsefulData();
    }
    return false;
  }

  void on_disconnect(const lt::error_code& ec) override { closed(ec.message()); }

  // A rule change marks the connections it blocks; each asks on its tick.
  void tick() override {
    if (!filter_ || blocked_) return;
    uint64_t g = filter_->RulesGeneration();
    if (g == generation_) return;
    // Stored before asking, so a rule change during the question is noticed on the next tick.
    generation_ = g;
    blocked_ = filter_->Blocked(id_) != PeerFilterMatch::kNone;
    disconnectIfBlocked();
  }

 private:
  void addToDiagnostics() {
    // A non-null counters_ marks the connection as recorded, so the calls from the constructor and
    // the handshake add it once.
    if (!diagnostics_ || counters_) return;
    lt::peer_info pi;
    pc_.get_peer_info(pi);
    PeerConnectionInfo info;
    info.info_hash = info_hash_;
    info.address = PeerEndpointText(pc_.remote());
    info.source = PeerSourceCode(pi.source);
    info.network = PeerNetworkName(pi);
    counters_ = diagnostics_->OnConnectionAdded(id_, std::move(info));
  }

  bool message(int id) {
    if (diagnostics_) diagnostics_->OnMessage(id_, id);
    return false;
  }

  void disconnectIfBlocked() {
    if (!blocked_ || pc_.is_disconnecting()) return;
    pc_.disconnect(lt::errors::peer_banned, lt::operation_t::bittorrent);
  }

  void closed(const std::string& reason) {
    // The first caller's reason is kept; the destructor's empty one counts only if no disconnect
    // came before.
    if (closed_) return;
    closed_ = true;
    if (filter_) filter_->OnConnectionClosed(id_);
    if (diagnostics_) diagnostics_->OnConnectionClosed(id_, reason);
  }

  lt::peer_connection_handle pc_;
  const std::shared_ptr<PeerFilter> filter_;
  const std::shared_ptr<PeerDiagnostics> diagnostics_;
  std::shared_ptr<PeerDiagnostics::Counters> counters_;  // null until recorded
  std::string info_hash_;
  PeerConnectionId id_{};
  boost::asio::ip::address remote_;
  uint64_t generation_ = 0;
  bool blocked_ = false;
  bool closed_ = false;
};

class TorrentHooks final : public lt::torrent_plugin {
 public:
  TorrentHooks(std::shared_ptr<PeerFilter> filter, std::shared_ptr<PeerDiagnostics> diagnostics, std::string info_hash)
      : filter_(std::move(filter)), diagnostics_(std::move(diagnostics)), info_hash_(std::move(info_hash)) {}

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    // Connections of other types, such as web seeds, get hooks with null pointers: they are
    // neither filtered nor recorded.
    if (pc.type() != lt::connection_type::bittorrent) {
      return std::make_shared<PeerHooks>(pc, nullptr, nullptr, info_hash_);
    }
    return std::make_shared<PeerHooks>(pc, filter_, diagnostics_, info_hash_);
  }

 private:
  const std::shared_ptr<PeerFilter> filter_;
  const std::shared_ptr<PeerDiagnostics> diagnostics_;
  const std::string info_hash_;
};

}  // namespace

std::shared_ptr<lt::torrent_plugin> SessionPlugin::new_torrent(const lt::torrent_handle& torrent, lt::client_data_t) {
  // The key the diagnostics keep the torrent's rows under: the short info
  // hash (v1, or v2 cut to 20 bytes for v2-only torrents), lower-case hex.
  const lt::info_hash_t hashes = torrent.info_hashes();
  const lt::sha1_hash short_hash = hashes.has_v1() ? hashes.v1 : hashes.get_best();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (char c : short_hash) {
    // The cast keeps a byte of 0x80 or more from turning into a negative index where char is
    // signed: 0xaf gives "af".
    key.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    key.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return std::make_shared<TorrentHooks>(filter_, diagnostics_, std::move(key));
}

}  // namespace qorv::torrent
