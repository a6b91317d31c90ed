#pragma once
// Panic-safe task helpers of the download engine.
//
// An exception that escapes a background task body (a bug, an allocation
// failure) must end that task only, never the process or the other workers.
// goSafe starts a detached task; recoverAsLog and recoverAsError run a body
// on the calling thread and turn an escaping exception into the error
// "<name> panic: <what>" and one "[Panic] " log line with the stack. Built on
// base's RunSafe/RunSafeDetached; thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::downloader {

// Starts fn on a task of its own and returns at once; a failure inside it is
// logged and goes no further.
void goSafe(std::string name, std::function<void()> fn);

// Runs body; an escaping exception is logged and swallowed.
void recoverAsLog(const std::string& name, const std::function<void()>& body);

// Runs body; an escaping exception is logged and, when `target` is given and
// holds no error yet, stored there (an error the body already reported wins).
// Gives the panic error, or the empty error when the body returned normally.
Error recoverAsError(const std::string& name, Error* target, const std::function<void()>& body);

// Makes "<name> panic: <value>" for a failure value caught elsewhere and logs
// it with the current stack as "[Panic] <error>\n<stack>".
Error panicError(std::string_view name, std::string_view value);

}  // namespace qorv::downloader
