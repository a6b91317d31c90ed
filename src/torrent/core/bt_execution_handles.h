#pragma once
// What an execution's runtime (bt_runtime.h) releases when it stops: the
// engine torrent's handle and the task's storage for that execution.
// Implemented by the engine adapter.

#include "base/error.h"

namespace qorv::torrent {

// What an execution's runtime drops when it stops. Drop is called once,
// from the stopping thread (any thread).
class TorrentHandle {
 public:
  virtual ~TorrentHandle() = default;
  // Removes the torrent from the engine and stops its network activity.
  virtual void Drop() = 0;
  // Optional: stop sending and receiving data at once, before the
  // execution's context is cancelled. Absent: nothing happens.
  virtual void StopDataTransfer() {}
  // Optional: the outcome of Drop, read right after it. Absent: a drop
  // never fails.
  virtual Error DropError() { return Error(); }
};

// The task's storage for one execution, closed once by the runtime after
// the torrent is dropped and all of the execution's work has returned.
class StorageOwner {
 public:
  virtual ~StorageOwner() = default;
  virtual Status Close() = 0;
};

}  // namespace qorv::torrent
