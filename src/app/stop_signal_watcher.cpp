#include "app/stop_signal_watcher.h"

#include <signal.h>

#include <ctime>

#include "app/stop_signals.h"
#include "base/logger.h"

namespace qorv::app {

StopSignalWatcher::StopSignalWatcher(ui::ShellHost& host) : thread_([this, &host] { watch(host); }) {}

StopSignalWatcher::~StopSignalWatcher() {
  stop_ = true;
  thread_.join();
}

void StopSignalWatcher::watch(ui::ShellHost& host) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Only this thread may take the signals, whatever the creator's mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int sig = WaitForStopSignal(set, [this] { return !stop_; });
  if (sig == 0) return;
  // From here a second signal ends the process: its default action, on
  // this thread, which stays (unblocked) for the rest of the shutdown.
  ReleaseStopSignals(set);
  stopped_ = true;
  Logf("[Main] 收到退出信号 {}，正在安全停止下载任务", sig == SIGINT ? "interrupt" : "terminated");
  host.Quit();
  const timespec tick{0, 100'000'000};
  while (!stop_) nanosleep(&tick, nullptr);
}

}  // namespace qorv::app
