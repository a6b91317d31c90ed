#pragma once
// The Aria2Backend over the DownloadManager: the aria2 server's view of the
// manager, built by the manager during its own construction.
//
// Three things the server needs are the manager's own internals (its UI
// emitter, its window-activation hook and its admission gate), so the
// manager hands them in as hooks; everything else goes through the
// manager's public operations. The manager must outlive the backend.
// Thread-safe as the manager is.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "remote/aria2_backend.h"

namespace qorv::manager {
class DownloadManager;
}

namespace qorv::remote {

struct Aria2ManagerHooks {
  // The manager's emitter call (emitEvent); dropped events when empty.
  std::function<void(const std::string& name, const Json& payload)> emit_event;
  // Calls the activation hook when one is installed (it runs under the
  // panic guard "Aria2 激活回调" here); empty in headless mode.
  std::function<void()> activate_window;
  // The refusal of the admission gate for `action` once shutdown or a
  // reset has begun (managerOperationRejected); Ok otherwise.
  std::function<Status(std::string_view action)> start_allowed;
};

std::shared_ptr<Aria2Backend> NewDownloadManagerAria2Backend(manager::DownloadManager& manager,
                                                             Aria2ManagerHooks hooks);

}  // namespace qorv::remote
