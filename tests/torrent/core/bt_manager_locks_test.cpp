// The manager's lock rules as its callers see them: a command that waits
// for a stuck stop holds up the other commands but never the queries.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bt_manager_test_util.h"
#include "torrent/core/bt_manager.h"
#include "torrent/support/bt_manager_harness.h"

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using testing::ManagerHarness;

// Every successful save, in the order the store took them.
class SaveOrder {
 public:
  std::function<Error(const Task&)> Rule() {
    return [this](const Task& t) {
      std::lock_guard lock(mu_);
      saves_.emplace_back(t.ID, t.Status);
      return Error();
    };
  }
  std::vector<std::pair<std::string, std::string>> Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return saves_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> saves_;
};

// A pause whose stop hangs (the engine's drop held for up to 20 s) keeps
// the operations lock; the queries take only the map lock and answer while
// the drop is still held. The commands issued meanwhile wait, and once the
// stop returns they run in the order they were issued.
TEST(ManagerLockTest, QueriesAnswerWhileAPauseWaitsForAStuckStop) {
  SaveOrder order;  // outlives the harness, whose manager saves as it closes
  ManagerHarness h;
  h.Open();
  Task stuck = h.CreateFresh(1);
  Task other = h.CreateFresh(2);
  ASSERT_TRUE(h.M().StartTask(stuck.ID));
  auto torrent = h.WaitTorrent(stuck.ID);
  ASSERT_TRUE(h.updates.WaitForStatus(stuck.ID, "downloading"));

  h.store->SetSaveRule(order.Rule());
  torrent->HoldDrop(20s);
  std::thread pause([&] { EXPECT_TRUE(h.M().PauseTask(nullptr, stuck.ID)); });
  ASSERT_TRUE(torrent->WaitDropBegun());

  std::atomic<int> commands_done{0};
  std::thread client([&] {
    auto updated = h.M().UpdateTask(UpdateTaskRequest{.ID = other.ID, .Sequential = true});
    EXPECT_FALSE(updated.error) << updated.error.Message();
    ++commands_done;
    EXPECT_TRUE(h.M().StartTask(other.ID));
    ++commands_done;
  });

  // Every query answers while the stop is still stuck in the engine.
  auto during = h.M().GetTask(stuck.ID);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->Status, "stopping");
  EXPECT_EQ(h.M().Tasks().size(), 2u);
  auto details = h.M().GetTaskDetails(stuck.ID, 0, 10);
  ASSERT_TRUE(details) << details.error().Message();
  EXPECT_TRUE(details->Active);  // the execution stays registered until the stop returns
  EXPECT_EQ(h.M().GlobalDownloadStatus().ActiveCount, 0);  // "stopping" counts for nothing
  auto magnet = h.M().GetTaskMagnetURI(other.ID);
  EXPECT_TRUE(magnet) << magnet.error().Message();
  EXPECT_FALSE(torrent->Dropped());
  EXPECT_EQ(commands_done.load(), 0);  // still behind the pause

  const size_t saves_before_release = order.Count();
  torrent->ReleaseDrop();
  pause.join();
  client.join();
  EXPECT_EQ(commands_done.load(), 2);

  // After the pause's own last save: the update, then the start.
  auto saves = order.Saves();
  ASSERT_GE(saves.size(), saves_before_release + 3);
  saves.erase(saves.begin(), saves.begin() + static_cast<std::ptrdiff_t>(saves_before_release));
  using Save = std::pair<std::string, std::string>;
  EXPECT_EQ(saves[0], (Save{stuck.ID, "paused"}));
  EXPECT_EQ(saves[1], (Save{other.ID, "paused"}));
  EXPECT_EQ(saves[2], (Save{other.ID, "checking"}));
  EXPECT_TRUE(h.M().GetTask(other.ID)->Sequential);
}

}  // namespace
}  // namespace qorv::torrent
