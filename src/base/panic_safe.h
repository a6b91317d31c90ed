#pragma once
// Panic-safe background tasks.
//
// RunSafe runs a function on the calling thread and turns an escaping
// exception into the error "<name> panic: <what>" plus the log line
// "[Panic] <what>\n<stack>"; the process lives on. Threads are started
// through their owner's ThreadSet (base/thread_set.h), which runs them under
// RunSafe and joins them.
// This is the one panic guard: other folders call it directly.

#include <functional>
#include <string>

#include "base/error.h"

namespace qorv {

Status RunSafe(const std::string& name, const std::function<void()>& fn);
// The same for a body that reports its own outcome: its status, or the
// panic error. (A name of its own: a lambda returning Status converts to
// both std::function types.)
Status RunSafeStatus(const std::string& name, const std::function<Status()>& fn);

}  // namespace qorv
