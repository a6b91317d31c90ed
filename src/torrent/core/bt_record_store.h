#pragma once
// The record store the BitTorrent task manager (bt_manager.h) keeps its
// task records in, implemented by the download task manager's task
// database. Called from several threads (command threads, each
// execution's runner and awaiter); must be thread-safe and must never call
// back into the manager, which calls it while it holds its own locks.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// SaveBTTask writes the whole record under its id, replacing any earlier
// one, and is durable when it returns. The manager calls it synchronously,
// often while it holds its task-map lock, always with a record of its own
// that the store must neither keep a reference to nor change. An error the
// store has already coded (error.h) reaches the manager's caller as it is;
// others are coded by the manager with the operation of the call site.
class Store {
 public:
  virtual ~Store() = default;
  // Every stored record; called once, when the manager is built.
  virtual Result<std::vector<Task>> LoadBTTasks() = 0;
  virtual Status SaveBTTask(const Task& task) = 0;
  virtual Status DeleteBTTask(const std::string& id) = 0;
  // Part of the contract for the store's other users; the manager never
  // calls it. nullopt when no record has the id.
  virtual Result<std::optional<Task>> LoadBTTask(const std::string& id) = 0;
};

}  // namespace qorv::torrent
