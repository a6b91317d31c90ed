#pragma once
// BTWiring: what the manager's BitTorrent construction step sets up over
// its BTServices for the operations that come later: the parts a factory
// reset closes, the copy of a task the open actions read, and the
// BitTorrent side of a settings save. Each stays empty without the part it
// stands for. Set during construction, read-only afterwards (the settings
// target is taken out of the settings application before the BitTorrent
// side closes).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manager/bt_settings_target.h"
#include "manager/factory_reset.h"
#include "torrent/core/task.h"

namespace qorv::manager {

struct BTWiring {
  BTResetHooks reset;
  // A copy of a BitTorrent task by id (nullopt when unknown); set when a
  // task manager exists.
  std::function<std::optional<torrent::Task>(const std::string& id)> task_copy;
  // Installed into the settings application; taken out of it before the
  // services close (shutdown, factory reset).
  std::unique_ptr<BTServicesSettingsTarget> settings_target;
};

}  // namespace qorv::manager
