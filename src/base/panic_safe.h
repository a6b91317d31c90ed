#pragma once
// Panic-safe background tasks.
//
// RunSafe runs a function on the calling thread and turns an escaping
// exception into the error "<name> panic: <what>" plus the log line
// "[Panic] <what>\n<stack>"; the process lives on. RunSafeDetached does the
// same on a new detached thread. Threads that an owner waits for are started
// through its ThreadSet (base/thread_set.h), which runs them under RunSafe.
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

// Starts fn on a detached thread under RunSafe. `on_error`, when given,
// receives the panic error. Only for work that lasts as long as the process:
// nothing can wait for the thread.
void RunSafeDetached(std::string name, std::function<void()> fn,
            std::function<void(const Error&)> on_error = nullptr);

}  // namespace qorv
