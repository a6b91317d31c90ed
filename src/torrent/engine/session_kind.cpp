/*
 * Chooses the session for a task and derives that session's configuration and fingerprint; the
 * private settings are changed on a copy, so the caller's configuration stays as it was.
 */
#include "torrent/engine/session_kind.h"

namespace qorv::torrent {

SessionKind SessionKindFor(bool private_torrent, std::string_view discovery_mode) {
  return private_torrent || discovery_mode == "pt" ? SessionKind::kPrivate : SessionKind::kNormal;
}

LibtorrentEngineConfig SessionConfigFor(const LibtorrentEngineConfig& cfg, SessionKind kind) {
  LibtorrentEngineConfig out = cfg;
  if (kind == SessionKind::kPrivate) {
    out.ListenPort = 0;
    out.NoDHT = true;
    out.DisablePEX = true;
    out.DisablePortForwarding = true;
  }
  return out;
}

std::string SessionPeerFingerprint(const Hash20& peer_id) {
  // The length is passed because the id may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(peer_id.data()), peer_id.size());
}

}  // namespace qorv::torrent
