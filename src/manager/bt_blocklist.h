#pragma once
// BTBlocklistUpkeep: the manager's component that keeps the process's one
// IP blocklist current. It loads the file named by the BitTorrent settings
// at construction, prepares a new list when a settings save names another
// file (the settings application installs it), reloads the file when the
// user asks, and reports the statistics of the blocklist and of the peer
// filter to the UI.
//
// A configured list that fails to load stays installed as unavailable: it
// blocks every peer address and its ReadyFor fails, so the engine and
// inspector factories refuse to build clients until a good file is loaded
// or the path is cleared.
//
// Owned by the manager for the life of the process; the holder it creates
// is shared with every engine client and inspector and never replaced.
// Threads: Initialize runs once during construction, before any engine
// exists; every other method may be called from any thread. The file is
// always parsed with no lock held; a reload takes the manager's
// BitTorrent-configuration lock (for reading to learn the path, for
// writing to check it again and install), the same lock under which the
// settings application installs its prepared list, so a reload never
// installs a list for a path that is no longer configured.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "manager/operation_admission.h"
#include "torrent/peers/peers.h"

namespace qorv::manager {

// "重新加载 BT IP blocklist": the action a refused reload names.
inline constexpr std::string_view kReloadBlocklistAction = "重新加载 BT IP blocklist";

struct BlocklistReloadResult {
  torrent::IPBlocklistStats stats;  // of the list installed when the call returns
  Error error;                      // empty on success; BT_IP_BLOCKLIST_ERROR otherwise
};

class BTBlocklistUpkeep {
 public:
  struct Deps {
    OperationAdmission* admission = nullptr;  // the manager's gate; must outlive this
    std::shared_mutex* bt_config_mu = nullptr;  // the BitTorrent-configuration lock; must outlive this
    // The configured `ip_blocklist_path` of the current settings; called
    // with bt_config_mu held.
    std::function<std::string()> configured_path;
    std::shared_ptr<Clock> clock;  // load times; the real clock when null
  };

  explicit BTBlocklistUpkeep(Deps deps);
  BTBlocklistUpkeep(const BTBlocklistUpkeep&) = delete;
  BTBlocklistUpkeep& operator=(const BTBlocklistUpkeep&) = delete;

  // Creates the holder and loads `configured_path` into it; a failure is
  // logged and leaves the list unavailable. Construction goes on either way.
  void Initialize(std::string_view configured_path);

  // For a settings save that names `path`: nothing (no list, no error) when
  // the installed list already serves it; otherwise the file read and
  // parsed now, not installed. Fails with "BT IP blocklist 未初始化" before
  // Initialize, else with the parse error.
  Result<std::optional<torrent::PreparedIPBlocklist>> Prepare(std::string_view path) const;

  // Reads the configured file again and installs it unless the configured
  // path changed meanwhile. Errors are BT_IP_BLOCKLIST_ERROR with operation
  // "reload_ip_blocklist"; the installed list then stays as it was.
  BlocklistReloadResult Reload();

  // The holder's statistics; before Initialize, zero figures and
  // last_error "BT IP blocklist 未初始化".
  torrent::IPBlocklistStats Stats() const;

  // The holder given to engine clients and inspectors; null before
  // Initialize.
  std::shared_ptr<torrent::IPBlocklist> Blocklist() const { return blocklist_; }

 private:
  // ---- set at construction ----
  const Deps deps_;
  // ---- set once by Initialize, before any other thread uses this ----
  std::shared_ptr<torrent::IPBlocklist> blocklist_;
};

// The figures the UI shows before the blocklist exists.
torrent::IPBlocklistStats UninitializedIPBlocklistStats();

// The peer filter's statistics; all zero or empty (warning included)
// without a filter.
torrent::PeerFilterStats BTPeerFilterStats(const torrent::PeerFilter* filter);

}  // namespace qorv::manager
