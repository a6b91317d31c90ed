#pragma once
// SessionPlugin: our libtorrent session plugin. For every peer connection
// of every torrent it keeps "ut_holepunch" out of the extended handshake
// we send (we never relay or accept hole punching), leaving the other
// extensions as they are.
//
// Threads: libtorrent calls every hook on the session's network thread;
// the hooks keep no shared state. Owned by the session (session_params).

#include <memory>

#include <libtorrent/extensions.hpp>

namespace qorv::torrent {

// The extension name that is never advertised.
inline constexpr const char* kHolepunchExtension = "ut_holepunch";

class SessionPlugin final : public lt::plugin {
 public:
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& torrent, lt::client_data_t) override;
};

}  // namespace qorv::torrent
