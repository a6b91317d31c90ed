#pragma once
// IORuntime: holds the process's shared I/O loops (see io_loops.h) from
// start-up to shutdown, so that they are started once, before the first
// connection, and joined when the process ends rather than at every moment
// the last connection happens to close.
//
// Create one at start-up, before anything opens a connection, and keep it
// until everything that opens connections has shut down. Its destructor
// closes the idle connections of the shared probe transports and joins the
// loops once no connection uses them any more. A process without one
// (tests, tools) gets loops on demand that live while connections do.
// Construct and destroy on one thread; nothing else to call.

#include <memory>

#include "base/error.h"

namespace qorv::network {

namespace detail {
class IOLoops;
}

class IORuntime {
 public:
  // Starts the loops; status() tells whether that worked (on failure
  // connections still try to get loops on demand).
  IORuntime();
  ~IORuntime();
  IORuntime(const IORuntime&) = delete;
  IORuntime& operator=(const IORuntime&) = delete;

  const Status& status() const { return status_; }

 private:
  std::shared_ptr<detail::IOLoops> loops_;
  Status status_;
};

}  // namespace qorv::network
