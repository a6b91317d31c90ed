#pragma once
// A context that ends a fixed grace period after its parent ends, or at
// once while the grace is off.
//
// A chunk transfer binds its requests to one. When the run is paused or the
// attempt cancelled, the bytes of a bounded request window that the server
// has already sent (and counted as served) can still be read, written and
// confirmed, instead of being dropped with the connection and fetched again
// by the next run. The grace bounds how long a cancelled transfer may go on
// reading; a transfer whose request is not bounded keeps the grace off, so
// only what its client has already buffered is kept.
//
// Owned by one transfer, whose thread calls SetGraceEnabled and Get; the
// parent's cancellation runs on the cancelling thread. The destructor
// deregisters from the parent and from the grace timer.

#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace qorv::downloader {

class GraceContext {
 public:
  // The grace starts off.
  GraceContext(const ContextPtr& parent, Duration grace);
  ~GraceContext();
  GraceContext(const GraceContext&) = delete;
  GraceContext& operator=(const GraceContext&) = delete;

  // The context to bind requests to; it ends only through this object.
  const ContextPtr& Get() const { return ctx_; }
  // Whether the end of the parent waits the grace. Switching it off after
  // the parent ended ends the context at once.
  void SetGraceEnabled(bool on);

 private:
  void onParentDone();

  // Set at construction.
  const ContextPtr ctx_;
  const Duration grace_;

  std::mutex mu_;
  bool grace_enabled_ = false;      // guarded by mu_
  bool parent_done_ = false;        // guarded by mu_
  ContextPtr timer_;                // guarded by mu_; ends the grace
  Context::Registration timer_reg_;  // guarded by mu_
  Context::Registration parent_reg_;  // last: registered once the rest exists
};

}  // namespace qorv::downloader
