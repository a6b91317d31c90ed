#pragma once
// The desktop application's stop signals: SIGINT and SIGTERM, blocked and
// caught by the entry before any thread started (stop_signals.h), are
// taken here on a thread of the watcher's own. The first logs the stop and quits the
// host (its quit path runs the quit hook, which shuts the manager down);
// then the watcher's thread unblocks both and stays until the watcher is
// destroyed, so a second signal during that shutdown takes the default
// action and ends the process at once. A signal that arrived before the
// watcher started (pending, or kept by the entry's handler) is taken at
// once; the host's Quit before its Run makes the run end as soon as it
// starts.
//
// Threads: made and destroyed on the entry's thread; the host's Quit is
// called from the watcher's thread. The host must outlive the watcher.

#include <pthread.h>

#include <atomic>
#include <thread>

#include "ui/shell_host.h"

namespace qorv::app {

class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(ui::ShellHost& host);
  // Stops waiting (a signal still pending stays pending) and joins.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // The watcher's thread, for a signal meant for it alone (tests, whose
  // other threads do not all block the stop signals).
  pthread_t NativeHandle() { return thread_.native_handle(); }
  // Whether a stop signal was taken.
  bool Stopped() const { return stopped_; }

 private:
  void watch(ui::ShellHost& host);

  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
  // Last: started once the flags above exist.
  std::thread thread_;
};

}  // namespace qorv::app
