#pragma once
// EngineSession: one libtorrent session of ours with its alert pump.
//
// Start builds the session from session_params (our settings, the disk
// back-end the caller gives, our session plugin and libtorrent's
// ut_metadata and smart_ban, ut_pex only when peer exchange is wanted),
// maps every peer address to libtorrent's global peer class (so the rate
// limits hold for loopback and LAN peers too, which libtorrent otherwise
// exempts), and waits until libtorrent has opened its listening sockets: a
// socket that could not be bound because the port is taken fails the start
// with a ListenFailure, which the listen retry acts on.
//
// Threads: the pump thread, owned and joined here, pops alerts and hands
// each one to `on_alert`; the handler must only dispatch (never call a
// blocking libtorrent getter there) and an alert is valid only during the
// call. Everything else may be called from any thread. Close (also run by
// the destructor) stops the pump, then shuts the session down and waits
// for libtorrent to finish, its disk back-end included.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "base/error.h"

namespace qorv::torrent {

class PeerFilter;
class PeerDiagnostics;

struct EngineSessionOptions {
  lt::settings_pack settings;
  lt::disk_io_constructor_type disk{};  // empty: libtorrent's default storage
  bool pex = false;                   // add ut_pex
  // Given to our session plugin; either may be null.
  std::shared_ptr<PeerFilter> filter{};
  std::shared_ptr<PeerDiagnostics> diagnostics{};
  // Extra session plugins, added after ours.
  std::vector<std::shared_ptr<lt::plugin>> plugins{};
  std::function<void(const lt::alert&)> on_alert{};  // on the pump thread; may be empty
};

class EngineSession {
 public:
  // BT_ENGINE_ERROR-free: a plain error (a ListenFailure when a listening
  // socket could not be bound); the caller codes it.
  static Result<std::unique_ptr<EngineSession>> Start(EngineSessionOptions options);
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  lt::session& session() { return *session_; }
  // The port peers reach us on (0 when nothing listens).
  uint16_t ListenPort() const { return listen_port_; }
  void Close();

 private:
  EngineSession() = default;
  void pump();

  // ---- Set at start. ----
  std::unique_ptr<lt::session> session_;
  std::function<void(const lt::alert&)> on_alert_;
  uint16_t listen_port_ = 0;

  std::atomic<bool> stop_{false};
  std::thread pump_;
  std::once_flag close_once_;
};

// The peer-class filter that puts every address in the global class.
lt::ip_filter GlobalPeerClassFilter();

}  // namespace qorv::torrent
