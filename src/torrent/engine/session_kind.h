#pragma once
// The two kinds of download session the engine keeps apart.
//
// Public tasks share the normal session, built from the settings as they
// are. Private torrents and tasks in the "pt" discovery mode share the
// private session: a client of its own towards private trackers and their
// peers, with its own listening socket (always a random port, retried when
// the bind fails), its own peer id, and no DHT, peer exchange or port
// mapping whatever the settings say (local discovery is off in every
// session). Everything else (identity prefix, transports, limits,
// encryption, listen address, strict SOCKS5 mode) follows the settings in
// both.
//
// Pure functions; safe from any thread.

#include <array>
#include <string>
#include <string_view>

#include "torrent/engine/engine_config.h"
#include "torrent/peers/tracker_announce.h"

namespace qorv::torrent {

enum class SessionKind { kNormal = 0, kPrivate = 1 };
inline constexpr size_t kSessionKinds = 2;

// The session a task belongs in.
SessionKind SessionKindFor(bool private_torrent, std::string_view discovery_mode);

// The configuration a session of this kind is built from.
LibtorrentEngineConfig SessionConfigFor(const LibtorrentEngineConfig& cfg, SessionKind kind);

// libtorrent's peer_fingerprint that makes every handshake of a session
// carry `peer_id` whole: libtorrent pads a shorter fingerprint with random
// bytes per torrent and per incoming connection, and uses a 20-byte one as
// it stands. So peers and trackers see the same id from one session.
std::string SessionPeerFingerprint(const Hash20& peer_id);

// "true" for the private session, as the engine's log lines print it.
inline bool IsPrivate(SessionKind kind) { return kind == SessionKind::kPrivate; }

}  // namespace qorv::torrent
