#pragma once
// The BitTorrent configuration the manager derives from the settings: the
// engine and inspector records handed to the engine adapter, the client
// identity table, the effective global trackers, the strict SOCKS5 proxy
// and the three predicates with which a settings save decides whether it
// needs a new engine, new inspectors, or neither.
//
// Every function here is pure and runs on the caller's thread. Callers
// that need a consistent record (the engine and inspector factories, the
// settings application) call them on one settings copy taken under the
// BitTorrent-configuration lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/app_settings.h"
#include "config/bt_settings.h"
#include "torrent/core/trackers.h"
#include "torrent/engine/engine_config.h"
#include "torrent/peers/socks5_policy.h"

namespace qorv::manager {

// The client profiles the settings accept; "native" (and anything else)
// keeps libtorrent's own identity.
inline constexpr std::string_view kBTClientProfileCustom = "custom";

// The identity of `client_profile`: a fixed row of the profile table, the
// stored custom texts for "custom", empty fields otherwise.
torrent::ClientIdentity btClientIdentity(const config::BTSettings& bt);

// A new policy record with the six protocol switches of the settings.
torrent::TrackerProtocolPolicy btTrackerProtocolPolicy(const config::BTSettings& bt);

// `global_trackers`, then (when subscriptions are on) the subscription
// trackers: trimmed, blanks and exact repeats dropped (the first stays in
// place), and kept only where the protocol switches allow them.
std::vector<std::string> effectiveBTGlobalTrackers(const config::BTSettings& bt);

// The engine record without its tracker provider, proxy, blocklist and
// peer filter, which the engine factory sets.
torrent::LibtorrentEngineConfig buildBTDownloadConfig(const config::BTSettings& bt);

// The inspector record for a public or a private inspection, without its
// proxy, blocklist and peer filter. A private inspection never uses DHT,
// PEX or the global trackers.
torrent::LibtorrentInspectorConfig buildBTInspectorConfig(bool is_public, const config::BTSettings& bt);

// The strict SOCKS5 proxy: none while `prevent_direct_connections` is off;
// the named preset's address (trimmed), port and credentials (as stored)
// while it is on. Errors are plain: the proxy validation's own, or
// "BT 代理预设不存在: <name>".
Result<std::optional<torrent::SOCKS5ProxyConfig>> resolveBTProxyConfig(const config::AppSettings* settings);

// Whether a change from `before` to `after` needs a new download engine.
bool btDownloadClientReconfigureRequired(const config::BTSettings& before, const config::BTSettings& after);
// Whether it needs the running inspections cancelled and new inspectors.
bool btInspectorReconfigureRequired(const config::BTSettings& before, const config::BTSettings& after);
// Whether the preset the strict proxy mode uses was edited, which the two
// predicates above cannot see. Null stands for missing settings.
bool btStrictProxyConfigurationChanged(const config::AppSettings* before, const config::AppSettings* after);

}  // namespace qorv::manager
