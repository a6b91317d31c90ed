#include "app/stop_signals.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace qorv::app {

namespace {

// How often a waiter looks at its keep_waiting and at a signal kept for it.
constexpr long kPollNanoseconds = 200'000'000;

// The thread inside WaitForStopSignal; 0: none.
std::atomic<pid_t> g_waiter{0};
// A signal that arrived while no thread waited; 0: none.
std::atomic<int> g_pending{0};

// Async-signal-safe: atomics, getpid and the tgkill system call.
void forwardStopSignal(int sig) {
  const int saved_errno = errno;
  if (const pid_t waiter = g_waiter.load(); waiter != 0) {
    ::syscall(SYS_tgkill, ::getpid(), waiter, sig);
  } else {
    g_pending.store(sig);
  }
  errno = saved_errno;
}

}  // namespace

void BlockStopSignals(const sigset_t& set) {
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction forward {};
  forward.sa_handler = forwardStopSignal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&set, sig) == 1) ::sigaction(sig, &forward, nullptr);
  }
}

int WaitForStopSignal(const sigset_t& set, const std::function<bool()>& keep_waiting) {
  g_waiter.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  const timespec tick{0, kPollNanoseconds};
  int sig = 0;
  while (sig == 0 && keep_waiting()) {
    // Kept before this thread waited (or while it registered).
    if (const int kept = g_pending.exchange(0); kept != 0 && sigismember(&set, kept) == 1) {
      sig = kept;
      break;
    }
    const int got = sigtimedwait(&set, nullptr, &tick);
    if (got > 0) sig = got;
  }
  g_waiter.store(0);
  return sig;
}

void ReleaseStopSignals(const sigset_t& set) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&set, sig) == 1) ::sigaction(sig, &dfl, nullptr);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace qorv::app
