#pragma once
// SessionPlugin: our libtorrent session plugin, one per session. For every
// peer connection of every torrent it
// - keeps "ut_holepunch" out of the extended handshake we send (we never
//   relay or accept hole punching), the other extensions unchanged;
// - feeds the peer filter (the remote address when the connection joins a
//   torrent, the peer id of the handshake, the client name of the extended
//   handshake) and disconnects a connection a rule blocks; after a rule
//   change each connection asks again on its next tick (about a second);
// - feeds the peer diagnostics (messages, requests, useful data, the
//   disconnect reason).
// The IP blocklist is libtorrent's ip_filter (set by the engine), which
// refuses blocked addresses before any plugin sees them.
//
// Threads: libtorrent calls every hook on the session's network thread.
// The filter and the diagnostics are thread-safe; the per-connection state
// is the network thread's alone. Owned by the session (session_params);
// the filter and diagnostics are shared with the engine.

#include <memory>

#include <libtorrent/extensions.hpp>

namespace qorv::torrent {

class PeerFilter;
class PeerDiagnostics;

// The extension name that is never advertised.
inline constexpr const char* kHolepunchExtension = "ut_holepunch";

class SessionPlugin final : public lt::plugin {
 public:
  // Either may be null: nothing is filtered, or nothing recorded.
  explicit SessionPlugin(std::shared_ptr<PeerFilter> filter = nullptr,
                         std::shared_ptr<PeerDiagnostics> diagnostics = nullptr)
      : filter_(std::move(filter)), diagnostics_(std::move(diagnostics)) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& torrent, lt::client_data_t) override;

 private:
  const std::shared_ptr<PeerFilter> filter_;
  const std::shared_ptr<PeerDiagnostics> diagnostics_;
};

}  // namespace qorv::torrent
