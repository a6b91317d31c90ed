/*
 * Checks how tracker rows take on the results of announces. A store is built from rows and keeps a
 * state per URL; marks change that state, and a snapshot lays it over the rows the caller passes
 * in. The registry sits in front of the stores: it takes engine events, finds the stores
 * registered under the event's info hash and marks them with its clock's time. The last test
 * covers lifetimes, counting references to see who still holds a store.
 */
#include "torrent/peers/tracker_status.h"

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

using std::chrono::seconds;

// A fixed start, so that expected times can be written as plain offsets in seconds.
const WallTime kT0 = WallTime(seconds(1'700'000'000));

TrackerDetail row(std::string url, std::string status = "pending") {
  TrackerDetail d;
  d.URL = std::move(url);
  d.Source = "torrent";
  d.Status = std::move(status);
  return d;
}

TEST(TrackerStatusStoreTest, RowsFollowTheAnnouncesOfTheirTracker) {
  // A row may carry figures from before the store existed; the store takes them over and replaces
  // only the empty status.
  auto stale = row("http://a/announce", "");
  stale.Seeders = 9;
  std::vector<TrackerDetail> rows = {stale, row(" udp://b:1 ", "error"), row("  "), row("wss://c/")};
  TrackerStatusStore store(rows);
  // Takes a new snapshot on each call, so it shows the latest mark. The index works because a
  // snapshot keeps the order of the rows passed in.
  auto get = [&](size_t i) { return store.Snapshot(rows)[i]; };
  EXPECT_EQ(get(0).Status, "pending") << "a row without status starts pending";
  EXPECT_EQ(get(0).Seeders, 9);
  EXPECT_EQ(get(1).Status, "error");

  store.MarkAnnouncing("http://a/announce");
  EXPECT_EQ(get(0).Status, "announcing");
  // The padded URL reaches the row stored without spaces, because URLs are matched trimmed. The
  // missing leecher count must stay absent and not turn into zero.
  store.MarkManagedSuccess(" http://a/announce ", kT0, kT0 + seconds(1800), 5, std::nullopt, 3);
  auto ok = get(0);
  EXPECT_EQ(ok.Status, "success");
  EXPECT_EQ(ok.Seeders, 5);
  EXPECT_FALSE(ok.Leechers.has_value());
  EXPECT_EQ(ok.PeersReturned, 3);
  EXPECT_EQ(ok.LastResponseAt, kT0);
  EXPECT_EQ(ok.NextAnnounceAt, kT0 + seconds(1800));
  EXPECT_EQ(ok.Message, "");

  store.MarkAnnouncing("http://a/announce");
  EXPECT_FALSE(get(0).NextAnnounceAt.has_value()) << "no next time while announcing";
  // An error replaces status, message and next time only. The counts and the last response still
  // describe the success at kT0, while the next time moves from kT0 + 1800 to kT0 + 1860.
  store.MarkManagedError("http://a/announce", kT0 + seconds(1860), "Tracker 拒绝 announce: <b>no</b>");
  auto failed = get(0);
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.Message, "Tracker 拒绝 announce: <b>no</b>") << "the failure's text, as the tracker gave it";
  EXPECT_EQ(failed.Seeders, 5) << "a failure keeps the counts of the last success";
  EXPECT_EQ(failed.LastResponseAt, kT0);
  EXPECT_EQ(failed.NextAnnounceAt, kT0 + seconds(1860)) << "and shows the retry time";
  store.MarkManagedSuccess("http://a/announce", kT0 + seconds(1860), kT0 + seconds(3660), 5, std::nullopt, 0);
  EXPECT_EQ(get(0).Message, "") << "a success clears the last failure's text";
  store.MarkManagedError("http://a/announce", kT0 + seconds(3660), "timeout");
  store.MarkUpstreamResult("http://a/announce", "success", kT0 + seconds(3700));
  EXPECT_EQ(get(0).Message, "") << "and so does one of the engine's own announces";

  // Results of the engine's own announces carry no next time, so the row shows a response but no
  // schedule.
  store.MarkUpstreamResult("wss://c/", "success", kT0 + seconds(5));
  EXPECT_EQ(get(3).Status, "success");
  EXPECT_EQ(get(3).LastResponseAt, kT0 + seconds(5));
  EXPECT_FALSE(get(3).NextAnnounceAt.has_value());
  store.MarkUpstreamResult("wss://c/", "error", kT0 + seconds(9));
  EXPECT_EQ(get(3).LastResponseAt, kT0 + seconds(5)) << "a failed engine announce keeps the last response";

  // Nothing ever adds rows after creation.
  store.Set("http://unknown/announce", "error");
  store.MarkManagedSuccess("http://unknown/announce", kT0, kT0, 1, 1, 1);
  // Both calls above named a URL the store was not built with. The row passed in comes back as it
  // was, so neither call created an entry.
  auto extra = row("http://unknown/announce");
  EXPECT_EQ(store.Snapshot({extra})[0].Status, "pending") << "a row the store does not hold comes back unchanged";
  store.Set("udp://b:1", "error");
  EXPECT_EQ(get(1).Status, "error");
}

TEST(TrackerStatusStoreTest, SnapshotRowsAreCopiesWithTheStoresCountsAndTheirJSON) {
  std::vector<TrackerDetail> rows = {row("http://a/announce"), row("http://a/announce", "success")};
  TrackerStatusStore store(rows);  // the later duplicate row wins
  auto given = rows;
  given[0].Seeders = 7;  // the store has none: the snapshot shows none
  auto snap = store.Snapshot(given);
  // State is kept per URL, not per row, so the first row shows the status of its duplicate.
  EXPECT_EQ(snap[0].Status, "success");
  EXPECT_FALSE(snap[0].Seeders.has_value());
  // Absent counts, absent times and an empty message leave no key in the JSON at all.
  EXPECT_EQ(ToJson(snap[0]).dump(), R"({"url":"http://a/announce","source":"torrent","status":"success"})");

  store.MarkManagedSuccess("http://a/announce", kT0, kT0 + seconds(60), 1, 2, 0);
  Json j = ToJson(store.Snapshot(rows)[0]);
  EXPECT_EQ(j["seeders"], 1);
  EXPECT_EQ(j["leechers"], 2);
  // Zero is a real answer and is written out, unlike an absent count.
  EXPECT_EQ(j["peers_returned"], 0);
  EXPECT_TRUE(j["last_response_at"].is_string());
  EXPECT_TRUE(j["next_announce_at"].is_string());
}

TEST(TrackerStatusRegistryTest, EngineEventsReachTheStoresOfTheirInfoHash) {
  auto clock = std::make_shared<FakeClock>(kT0);
  TrackerStatusRegistry registry(clock);
  std::vector<TrackerDetail> rows = {row("wss://t/")};
  auto a = std::make_shared<TrackerStatusStore>(rows);
  auto b = std::make_shared<TrackerStatusStore>(rows);
  const std::string hash = "00112233445566778899aabbccddeeff00112233";
  auto unregister_a = registry.Register(hash, a);
  // Two stores may share one hash, as when two tasks have the same torrent. The key is trimmed
  // here, and the upper-case hash in the first event shows that letter case does not matter
  // either.
  auto unregister_b = registry.Register(" " + hash + " ", b);

  registry.Observe({"tracker_announce_successful", "00112233445566778899AABBCCDDEEFF00112233", "wss://t/"});
  EXPECT_EQ(a->Snapshot(rows)[0].Status, "success");
  // The event carries no time of its own; the response time comes from the registry's clock.
  EXPECT_EQ(b->Snapshot(rows)[0].LastResponseAt, kT0);
  registry.Observe({"tracker_reply", hash, "wss://t/"});  // another event: ignored
  // An event without an info hash belongs to no store, so the status stays at success.
  registry.Observe({"tracker_announce_error", "", "wss://t/"});
  EXPECT_EQ(a->Snapshot(rows)[0].Status, "success");

  unregister_a();
  unregister_a();  // once is enough; again does nothing
  registry.Observe({"tracker_announce_error", hash, "wss://t/"});
  EXPECT_EQ(a->Snapshot(rows)[0].Status, "success") << "an unregistered store hears nothing";
  EXPECT_EQ(b->Snapshot(rows)[0].Status, "error");

  // Register hands back a callable function even when it registers nothing, so callers need not
  // test it before calling. A null store is treated the same way.
  registry.Register("", a)();  // an empty key registers nothing
  registry.Register(hash, nullptr)();
}

// The function holds the registry's table weakly: the table goes with the
// registry, and a later call finds nothing to do instead of touching it.
TEST(TrackerStatusRegistryTest, AnUnregisterFunctionMayOutliveItsRegistry) {
  auto store = std::make_shared<TrackerStatusStore>(std::vector<TrackerDetail>{});
  std::function<void()> unregister;
  {
    TrackerStatusRegistry registry;
    unregister = registry.Register("ab", store);
    EXPECT_EQ(store.use_count(), 3);  // this test, the registry's table, the function
  }
  // The table's reference went with the registry; the test and the unregister function still hold
  // the store.
  EXPECT_EQ(store.use_count(), 2) << "the registry's table outlived the registry";
  unregister();
  // Clearing the function releases whatever it still holds, which leaves the test as the only
  // owner.
  unregister = nullptr;
  EXPECT_EQ(store.use_count(), 1);
}

}  // namespace
}  // namespace qorv::torrent
