#pragma once
// The process's limit on open file descriptors. Every download connection,
// BitTorrent peer, server client and database file takes one, and the
// default soft limit (often 1024) is far below what a busy service needs,
// while the hard limit the system grants is usually much higher. Called
// once by the entry, on the main thread, before any other thread starts.

#include <sys/resource.h>

#include "base/error.h"

namespace qorv::app {

// Raises the soft RLIMIT_NOFILE to the hard one; gives the soft limit now
// in force. Nothing changes when it is already there.
Result<rlim_t> RaiseOpenFileLimit();

}  // namespace qorv::app
