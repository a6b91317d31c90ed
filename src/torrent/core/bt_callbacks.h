#pragma once
// The function values the BitTorrent task manager (bt_manager.h) is handed
// besides its interfaces: preview resolution and release, the default seed
// policy, the update handlers and the id generator (the engine factory is
// in bt_download_engine.h). None may call back into the manager.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// Turns a preview token into what the inspection left (metadata, metainfo
// bytes, magnet link, tracker hints). A null source without an error
// counts as not found. Called under the manager's command lock.
using PreviewResolver = std::function<Result<std::shared_ptr<const PreviewSource>>(const std::string& token)>;
// Releases a preview once a task has been made from it.
using PreviewRemover = std::function<void(const std::string& token)>;
// The seed policy a new task starts with.
using SeedPolicyProvider = std::function<SeedPolicy()>;
// Receive private copies on the manager's notification thread, one at a
// time in order; they must return promptly and never call the manager.
using TaskUpdateHandler = std::function<void(const Task& task)>;
using TasksUpdateHandler = std::function<void(const std::vector<Task>& tasks)>;
// Gives a new task id.
using TaskIDGenerator = std::function<Result<std::string>()>;

}  // namespace qorv::torrent
