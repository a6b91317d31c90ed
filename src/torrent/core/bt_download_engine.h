#pragma once
// The download engine the BitTorrent task manager (bt_manager.h) runs its
// tasks on, and the factory it builds it with. Implemented by the engine
// adapter. Optional capabilities are virtual functions whose default body
// is the behaviour of an engine that lacks them. None may call back into
// the manager.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "torrent/core/bt_engine_torrent.h"
#include "torrent/core/bt_execution_handles.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// What AddTask gives back. A torrent or storage that comes back together
// with an error is released by the manager at once.
struct EngineAddResult {
  std::shared_ptr<EngineTorrent> torrent;
  std::unique_ptr<StorageOwner> storage;
  Error error;
};

// One engine serves every task. The manager calls AddTask, Close and
// UpdateRateLimits one at a time (under its command lock).
class DownloadEngine {
 public:
  virtual ~DownloadEngine() = default;
  // Adds the task's torrent over the task's own storage. `task` is a
  // private copy whose status is already "checking"; `metainfo` the bytes
  // of its stored metainfo file.
  virtual EngineAddResult AddTask(const Task& task, std::string_view metainfo) = 0;
  // Closes the engine; called only after every execution has stopped.
  virtual Status Close() = 0;
  // Optional: hands new rate limits (as the settings give them) to the
  // live engine. Absent: the change is refused.
  virtual Status UpdateRateLimits(int64_t /*download*/, int64_t /*upload*/) {
    return Fail(Error::New("download engine 不支持热更新限速"));
  }
};

// Builds the engine from the current settings. Called under the manager's
// engine lock; may take the caller's own configuration locks but must not
// call the manager. A null engine without an error is a failure.
using DownloadEngineFactory = std::function<Result<std::shared_ptr<DownloadEngine>>()>;

}  // namespace qorv::torrent
