/*
 * Checks how a task picks global trackers from a shared list: a per-task key fixes the order,
 * hinted candidates go first, and different tasks spread their first picks.
 */
#include "torrent/engine/global_trackers.h"

#include <set>

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

// Six entries give four usable trackers: the padded udp URL trims to the same text as the later
// one, and the empty entry is dropped.
const std::vector<std::string> kCandidates = {"http://a/announce", " udp://b:1 ", "http://c/announce",
                                              "udp://b:1", "", "http://d/announce"};

TEST(GlobalTrackerChoiceTest, StableForATaskAndHintsFirst) {
  const std::string key = GlobalTrackerChoiceKey("task-1", "aa", "");
  auto first = SelectTaskGlobalTrackers(kCandidates, {}, 3, key);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(SelectTaskGlobalTrackers(kCandidates, {}, 3, key), first);
  // A larger limit extends the same order.
  auto all = SelectTaskGlobalTrackers(kCandidates, {}, 10, key);
  ASSERT_EQ(all.size(), 4u) << "blanks and repeats dropped, trimmed";
  EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));

  // The zzz hint is not a candidate, so it is skipped; the other two lead in hint order and the
  // third slot comes from the remaining candidates.
  auto hinted = SelectTaskGlobalTrackers(kCandidates, {"http://zzz/announce", " http://d/announce", "udp://b:1"}, 3, key);
  ASSERT_EQ(hinted.size(), 3u);
  EXPECT_EQ(hinted[0], "http://d/announce");
  EXPECT_EQ(hinted[1], "udp://b:1");

  EXPECT_TRUE(SelectTaskGlobalTrackers(kCandidates, {}, 0, key).empty());
  EXPECT_TRUE(SelectTaskGlobalTrackers({}, {"http://a/announce"}, 3, key).empty());
}

TEST(GlobalTrackerChoiceTest, DifferentTasksSpreadOverTheList) {
  std::set<std::string> firsts;
  for (int i = 0; i < 32; ++i) {
    auto got = SelectTaskGlobalTrackers(kCandidates, {}, 1, GlobalTrackerChoiceKey("task-" + std::to_string(i), "", ""));
    ASSERT_EQ(got.size(), 1u);
    firsts.insert(got[0]);
  }
  EXPECT_GT(firsts.size(), 1u);
}

TEST(GlobalTrackerChoiceTest, KeyJoinsIdAndHashesWithZeroBytes) {
  // The length counts 2 + 1 + 2 + 1 + 2 bytes; without it the literal would end at its first zero
  // byte.
  EXPECT_EQ(GlobalTrackerChoiceKey("id", "v1", "v2"), std::string("id\0v1\0v2", 8));
}

}  // namespace
}  // namespace qorv::torrent
