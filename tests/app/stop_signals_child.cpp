// A process for the stop-signal tests: a thread that does not block the
// stop signals starts before main blocks them (as a shared library's
// thread does), then the signals are blocked and caught. The first signal
// is taken once the file <dir>/go exists (a signal sent before then finds
// no waiter); the child prints "first <signal>", gives the default action
// back and stays, as a shutdown would, until a second signal ends it.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/stop_signals.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string go = std::string(argv[1]) + "/go";
  // Started with nothing blocked, like a library's thread made before main.
  std::thread early([] {
    for (;;) pause();
  });
  early.detach();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  qorv::app::BlockStopSignals(set);
  std::printf("ready\n");
  std::fflush(stdout);
  while (access(go.c_str(), F_OK) != 0) usleep(10'000);
  const int sig = qorv::app::WaitForStopSignal(set, [] { return true; });
  qorv::app::ReleaseStopSignals(set);
  std::printf("first %d\n", sig);
  std::fflush(stdout);
  for (;;) pause();
}
