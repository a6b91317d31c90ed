#include "torrent/engine/session_plugin.h"

#include <libtorrent/entry.hpp>
#include <libtorrent/peer_connection_handle.hpp>

namespace qorv::torrent {

namespace {

class PeerHooks final : public lt::peer_plugin {
 public:
  // libtorrent has filled the handshake (its own "m" entries included) by
  // the time plugins see it.
  void add_handshake(lt::entry& handshake) override {
    lt::entry* m = handshake.find_key("m");
    if (m != nullptr && m->type() == lt::entry::dictionary_t) m->dict().erase(kHolepunchExtension);
  }
};

class TorrentHooks final : public lt::torrent_plugin {
 public:
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle&) override {
    return std::make_shared<PeerHooks>();
  }
};

}  // namespace

std::shared_ptr<lt::torrent_plugin> SessionPlugin::new_torrent(const lt::torrent_handle&, lt::client_data_t) {
  return std::make_shared<TorrentHooks>();
}

}  // namespace qorv::torrent
