#include "downloader/grace_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;

TEST(GraceContextTest, WithoutTheGraceItEndsWithItsParent) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  GraceContext grace(parent, 1h);
  EXPECT_FALSE(grace.Get()->Done());
  parent->Cancel();
  EXPECT_TRUE(grace.Get()->Done());
}

TEST(GraceContextTest, WithTheGraceItEndsOnlyAfterIt) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  GraceContext grace(parent, 30ms);
  grace.SetGraceEnabled(true);
  const auto cancelled = std::chrono::steady_clock::now();
  parent->Cancel();
  // A cancelled transfer must still be able to read during the grace.
  EXPECT_FALSE(grace.Get()->Done());
  ASSERT_TRUE(grace.Get()->WaitFor(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - cancelled, 30ms);
}

TEST(GraceContextTest, SwitchingTheGraceOffEndsAWaitingContextAtOnce) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  GraceContext grace(parent, 1h);
  grace.SetGraceEnabled(true);
  parent->Cancel();
  EXPECT_FALSE(grace.Get()->Done());
  grace.SetGraceEnabled(false);
  EXPECT_TRUE(grace.Get()->Done());
}

TEST(GraceContextTest, AnEndedParentEndsItAtConstruction) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  parent->Cancel();
  GraceContext grace(parent, 1h);
  EXPECT_TRUE(grace.Get()->Done());
}

// The transfer may end (and destroy its context) while the parent is being
// cancelled on another thread or while the grace still runs.
TEST(GraceContextTest, DestroyedWhileTheParentIsCancelledElsewhere) {
  for (int i = 0; i < 200; ++i) {
    ContextPtr parent = Context::WithCancel(Context::Background());
    auto grace = std::make_unique<GraceContext>(parent, 1ms * (i % 3));
    grace->SetGraceEnabled(i % 2 == 0);
    std::thread canceller([parent] { parent->Cancel(); });
    ContextPtr kept = grace->Get();
    grace.reset();
    canceller.join();
    EXPECT_TRUE(parent->Done());
  }
}

}  // namespace
}  // namespace qorv::downloader
