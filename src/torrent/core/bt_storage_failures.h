#pragma once
// How an engine torrent hands its storage failures to the BitTorrent task
// manager: the source the manager receives from, and a ready queue an
// engine can feed.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace qorv::torrent {

// The storage failures of one engine torrent (usually at most one).
// Thread-safe: the engine reports from its own threads, the manager
// receives on the execution's threads.
class StorageFailureSource {
 public:
  virtual ~StorageFailureSource() = default;
  // A pending failure, taken without waiting; nullopt when none is pending.
  // A delivered empty Error is ignored by the manager.
  virtual std::optional<Error> TryReceive() = 0;
  // Waits until a failure is pending and takes it; nullopt when `ctx` ends
  // first or the source is closed and empty.
  virtual std::optional<Error> Wait(const ContextPtr& ctx) = 0;
};

// A ready StorageFailureSource: a FIFO that the engine side feeds with
// Send and ends with Close. Thread-safe.
class StorageFailureQueue : public StorageFailureSource {
 public:
  void Send(Error err);
  // No further failures; a waiting receiver wakes once the queue is empty.
  void Close();
  std::optional<Error> TryReceive() override;
  std::optional<Error> Wait(const ContextPtr& ctx) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> pending_;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

}  // namespace qorv::torrent
