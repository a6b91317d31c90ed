#pragma once
// The stop signals (SIGINT, SIGTERM and, for the headless service, SIGHUP)
// of the whole process, taken by one waiting thread.
//
// Blocking them before our first thread starts is not enough: a shared
// library may start a thread of its own before main runs (WebKit's
// JavaScript engine does, as it loads), and a signal delivered to it would
// take its default action and end the process before anything is saved.
// So BlockStopSignals also catches them in every thread with a handler that
// hands the signal to the registered waiter (a thread inside
// WaitForStopSignal, which blocks them and takes them synchronously), or
// keeps it for the next waiter when none waits yet: a signal that arrives
// during start-up is not lost.
//
// Threads: BlockStopSignals on the main thread before any thread of ours
// starts; one waiter at a time.

#include <signal.h>

#include <functional>

namespace qorv::app {

// Blocks `set` on the calling thread (threads started later inherit it)
// and installs the forwarding handler for each of its signals.
void BlockStopSignals(const sigset_t& set);

// Waits on the calling thread (which must block `set`) for one of its
// signals and gives it; 0 once `keep_waiting` returns false (asked about
// every 200 ms).
int WaitForStopSignal(const sigset_t& set, const std::function<bool()>& keep_waiting);

// After the first signal: the default action comes back for `set` and the
// calling thread unblocks it, so a second signal ends the process at once.
void ReleaseStopSignals(const sigset_t& set);

}  // namespace qorv::app
