// The stop signals of a process with a thread that does not block them:
// one sent before anyone waits is kept for the first waiter instead of
// ending the process; after it, a second one ends the process at once.

#include "app/stop_signals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qorv_paths/QORV_STOP_SIGNALS_CHILD.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(StopSignalsTest, AnEarlySignalWaitsForTheWaiterAndASecondOneEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    qorv::testing::TempDir dir;
    qorv::testing::Subprocess child({QORV_STOP_SIGNALS_CHILD, dir.path()}, dir.File("out.log"));
    ASSERT_TRUE(eventually([&] { return dir.Read("out.log").find("ready\n") != std::string::npos; }));
    // Only the early thread can take it now: without the handler its
    // default action would end the process here.
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    dir.Write("go", "");
    ASSERT_TRUE(eventually([&] { return dir.Read("out.log").find("first ") != std::string::npos || !child.Running(); }));
    ASSERT_TRUE(child.Running()) << "the signal ended the process";
    EXPECT_NE(dir.Read("out.log").find("first " + std::to_string(sig) + "\n"), std::string::npos) << dir.Read("out.log");
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    EXPECT_EQ(child.Wait(), -sig);
  }
}

}  // namespace
}  // namespace qorv::app
