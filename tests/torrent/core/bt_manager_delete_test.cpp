// Task deletion over real folders: the intent is saved before anything is
// removed, only the task's own paths go, a failure leaves the task
// "delete_failed", and the next start-up finishes what a crash cut short.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "bt_manager_test_util.h"
#include "torrent/core/bt_manager.h"
#include "torrent/support/bt_manager_harness.h"

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using testing::ExpectCoded;
using testing::FilesIn;
using testing::ManagerHarness;

// Runs task deletions against real folders in a harness, then compares the returned result, the
// stored record with its save history, and the files left on disk. A test creates tasks, writes
// their content and checkpoint, and then brings about one situation: a refusing store, a held
// engine drop, a link in place of a folder, or a record left in the middle of a deletion. Setups
// and save rules have to be in place before the call they are to affect. Effects that may arrive
// after the call has returned are polled for or awaited, not checked at once.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The predicate runs before the deadline is looked at, so a condition that already holds succeeds
// without sleeping and a single check is guaranteed. The steady clock keeps the limit independent
// of changes to the system time.
bool waitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kFakeWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper: the
// caller runs on, with the test already marked as failed.
void writeFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(MakeDirs(DirName(path)));
  ASSERT_TRUE(WriteFileAtomic(path, data));
}

// Writes every file of the task below its content root, and a checkpoint
// beside its metainfo.
void writeTaskFiles(const Task& t) {
  for (const auto& f : t.Files) {
    writeFile(t.ContentRoot + "/" + f.RelativePath, "data");
  }
  // The suffix is added to the full metainfo name, so "<id>.torrent" gets "<id>.torrent.resume",
  // the name the folder listing is compared with after a deletion.
  writeFile(t.MetainfoRef + ".resume", "checkpoint");
}

TEST(ManagerDeleteTest, RemovesWhatTheTaskOwns) {
  struct Case {
    const char* name;
    bool delete_data;
    bool data_on_disk;
    bool want_paths;  // deleted_paths lists the content root
  };
  const Case cases[] = {
      {"data kept", false, true, false},
      {"data removed", true, true, true},
      {"data already gone", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.Open();
    Task keep = h.CreateFresh(9);  // another task's files stay
    Task t = h.CreateFresh(1);
    writeTaskFiles(keep);
    writeTaskFiles(t);
    // The record still lists the files, so the deletion has to cope with a content root that is
    // missing from the start.
    if (!c.data_on_disk) std::filesystem::remove_all(t.ContentRoot);
    // Taken before the deletion, so that updates caused by creating the tasks cannot satisfy the
    // wait at the end.
    const int list_updates = h.updates.ListUpdates();

    auto r = h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = t.ID, .DeleteData = c.delete_data});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ID, t.ID);
    EXPECT_TRUE(r->RecordDeleted);
    // DataDeleted follows the request, DeletedPaths what was really removed: with the data already
    // gone the flag is true while the list stays empty.
    EXPECT_EQ(r->DataDeleted, c.delete_data);
    EXPECT_EQ(r->DeletedPaths, c.want_paths ? std::vector<std::string>{t.ContentRoot} : std::vector<std::string>{});
    EXPECT_EQ(exists(t.ContentRoot), c.data_on_disk && !c.delete_data);
    // The intent was on disk before anything went.
    EXPECT_EQ(h.store->SavedStatuses(t.ID).back(), "deleting");
    EXPECT_FALSE(h.store->Get(t.ID));
    EXPECT_FALSE(h.M().GetTask(t.ID));
    // Comparing the whole listing shows both that the deleted task's metainfo and checkpoint are
    // gone and that the neighbour's pair is still there.
    EXPECT_EQ(FilesIn(h.MetainfoDir()), (std::vector<std::string>{keep.ID + ".torrent", keep.ID + ".torrent.resume"}));
    EXPECT_TRUE(exists(keep.ContentRoot + "/" + keep.Files[0].RelativePath));
    EXPECT_TRUE(waitUntil([&] { return h.updates.ListUpdates() > list_updates; }));
  }
}

// Each failure leaves the record "delete_failed" with its reason and the
// intent kept; deleting again finishes the job once the cause is gone.
TEST(ManagerDeleteTest, FailuresLeaveTheTaskDeleteFailed) {
  struct Case {
    const char* name;
    std::function<void(ManagerHarness&, const Task&)> cause;
    std::function<void(ManagerHarness&)> cure;
    std::string in_message;
    // Tells on which side of the file removal the failure falls. It is false only for the record
    // that cannot be deleted, because the record goes last, after the files.
    bool metainfo_kept;
  };
  const Case cases[] = {
      {"intent not saved",
       [](ManagerHarness& h, const Task&) {
         // Only the save of "deleting" is refused. The later save of "delete_failed" must get
         // through, since the stored status is checked below.
         h.store->SetSaveRule([](const Task& t) { return t.Status == "deleting" ? Error::New("store busy") : Error(); });
       },
       [](ManagerHarness& h) { h.store->SetSaveRule(nullptr); }, "persist_bt_task", true},
      {"record not deleted", [](ManagerHarness& h, const Task&) { h.store->SetDeleteError(Error::New("store busy")); },
       [](ManagerHarness& h) { h.store->SetDeleteError({}); }, "delete_persisted_bt_task", false},
      {"save folder swapped for a link",
       [](ManagerHarness& h, const Task&) {
         // The folder is moved and a link takes its old name, so every path of the task still
         // resolves. Only a check for the link itself can stop the deletion here.
         ASSERT_EQ(::rename(h.SaveRoot().c_str(), (h.Root() + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((h.Root() + "/moved").c_str(), h.SaveRoot().c_str()), 0);
       },
       [](ManagerHarness& h) {
         // The link has to go first: rename cannot put a directory over something that is not one.
         ASSERT_EQ(::unlink(h.SaveRoot().c_str()), 0);
         ASSERT_EQ(::rename((h.Root() + "/moved").c_str(), h.SaveRoot().c_str()), 0);
       },
       "BT_PATH_ESCAPE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.Open();
    Task t = h.CreateFresh(1);
    writeTaskFiles(t);
    c.cause(h, t);
    auto r = h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = t.ID, .DeleteData = true});
    // The caller gets the same code and operation whatever the cause. What tells the cases apart
    // is the text kept in the record's ErrorMessage.
    ExpectCoded(r, kErrDeleteFailed, "delete_bt_task", "", t.ID);
    Task now = *h.M().GetTask(t.ID);
    EXPECT_EQ(now.Status, "delete_failed");
    EXPECT_EQ(now.PendingAction, "delete");
    EXPECT_TRUE(now.DeleteData);
    EXPECT_EQ(now.ErrorCode, "BT_DELETE_FAILED");
    EXPECT_NE(now.ErrorMessage.find(c.in_message), std::string::npos) << now.ErrorMessage;
    // The store must agree with the manager's own copy, even in the case where saving the intent
    // was refused.
    EXPECT_EQ(h.store->Get(t.ID)->Status, "delete_failed");
    EXPECT_EQ(exists(t.MetainfoRef), c.metainfo_kept);
    // Where the metainfo survived, the data must have survived too, either at its usual place or
    // below "moved" for the swapped folder. The last term lifts the demand for the case whose
    // files were removed before the record failed.
    EXPECT_TRUE(exists(h.Root() + "/moved/" + t.Name + "/" + t.Files[0].RelativePath) ||
                exists(t.ContentRoot + "/" + t.Files[0].RelativePath) || !c.metainfo_kept);
    EXPECT_FALSE(h.M().StartTask(t.ID));  // a task being deleted cannot run

    c.cure(h);
    // In the case of the undeletable record the first attempt already removed the files, so this
    // one must also succeed with nothing left to remove but the record.
    auto again = h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = t.ID, .DeleteData = true});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(again->RecordDeleted);
    EXPECT_FALSE(exists(t.ContentRoot));
    EXPECT_FALSE(h.store->Get(t.ID));
  }
}

// A link planted inside the content is removed itself; what it points to
// outside the save folder stays.
TEST(ManagerDeleteTest, PlantedLinksDeleteNothingOutside) {
  struct Case {
    const char* name;
    std::function<std::string(const Task&)> link_at;  // where the link replaces a folder
  };
  // The first case makes the whole content root a link. The second keeps the root a real folder,
  // so the deletion meets the link only on its way down.
  const Case cases[] = {
      {"content root", [](const Task& t) { return t.ContentRoot; }},
      {"sub folder", [](const Task& t) { return t.ContentRoot + "/sub"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.Open();
    Task t = h.CreateFresh(1);
    writeTaskFiles(t);
    const std::string outside = h.Root() + "/outside";
    writeFile(outside + "/precious", "keep me");
    const std::string at = c.link_at(t);
    // symlink fails on a path that exists, so the real folder is cleared first.
    std::filesystem::remove_all(at);
    ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);

    auto r = h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = t.ID, .DeleteData = true});
    ASSERT_TRUE(r) << r.error().Message();
    // The access call behind exists follows links, and the target is still there, so a link left
    // behind would count as existing. A false result therefore proves that the link itself is
    // gone.
    EXPECT_FALSE(exists(t.ContentRoot));
    EXPECT_EQ(FilesIn(outside), std::vector<std::string>{"precious"});
  }
}

// A stop that outlives its limit fails the deletion; the record keeps the
// intent and the time-out's text.
TEST(ManagerDeleteTest, AStopTimeOutFailsTheDeletion) {
  ManagerHarness h;
  // A short limit lets the stop time out quickly while the drop is held.
  h.Open([](ManagerOptions& o) { o.stop_timeout = 50ms; });
  Task t = h.CreateFresh(1);
  ASSERT_TRUE(h.M().StartTask(t.ID));
  auto torrent = h.WaitTorrent(t.ID);
  ASSERT_TRUE(torrent);
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "downloading"));
  torrent->HoldDrop();
  auto r = h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = t.ID, .DeleteData = false});
  ExpectCoded(r, kErrDeleteFailed, "delete_bt_task", "", t.ID);
  Task now = *h.M().GetTask(t.ID);
  EXPECT_EQ(now.Status, "delete_failed");
  EXPECT_NE(now.ErrorMessage.find("BT_STOP_TIMEOUT"), std::string::npos) << now.ErrorMessage;
  // The time-out struck before any file was removed; the metainfo is needed for a later attempt.
  EXPECT_TRUE(exists(t.MetainfoRef));
  // Once the stop has ended, the awaiter saves the record again unchanged
  // and leaves it to the deletion.
  const int saves = h.store->Saves(t.ID);
  // Both counters are read before the drop is released. Read later, they could already include the
  // awaiter's save and update, and the waits below would run out.
  const int updates = h.updates.TaskUpdates();
  torrent->ReleaseDrop();
  ASSERT_TRUE(h.store->WaitFor([&](const testing::FakeStore& s) { return s.Saves(t.ID) > saves; }));
  EXPECT_EQ(h.store->Get(t.ID)->Status, "delete_failed");
  EXPECT_EQ(h.store->Get(t.ID)->ErrorMessage, now.ErrorMessage);
  EXPECT_TRUE(waitUntil([&] { return h.updates.TaskUpdates() > updates; }));
  EXPECT_EQ(h.updates.Last(t.ID)->Status, "delete_failed");
  // Closing must not turn the record into "paused", as it does with an ordinary running download.
  ASSERT_TRUE(h.CloseManager());
  EXPECT_EQ(h.store->Get(t.ID)->Status, "delete_failed");
}

// Deletions that a crash cut short are finished by the next manager over
// the same store, in id order.
TEST(ManagerDeleteTest, PendingDeletionsFinishAtTheNextStartInIDOrder) {
  ManagerHarness h;
  // Handed out in creation order, so the task created first gets the id ending in b2 and the
  // second the one ending in a1. Recovery in creation order would thus give a different result
  // from recovery in id order.
  std::vector<std::string> ids = {"bt_0000000000000000000000b2", "bt_0000000000000000000000a1",
                                  "bt_0000000000000000000000c3"};
  h.Open([&](ManagerOptions& o) {
    o.new_id = [&ids]() -> Result<std::string> {
      // The list holds one id for each of the three tasks created below; front() on an empty
      // vector is undefined, so a further task needs a further id.
      std::string id = ids.front();
      ids.erase(ids.begin());
      return id;
    };
  });
  Task b = h.CreateFresh(1);
  Task a = h.CreateFresh(2);
  Task untouched = h.CreateFresh(3);
  for (const Task* t : {&a, &b}) writeTaskFiles(*t);
  ASSERT_TRUE(h.CloseManager());
  // What the crashed process left: the intents, nothing removed yet.
  for (const Task* t : {&b, &a}) {
    // Edits a copy of the stored record and saves it straight to the store, past any manager, as
    // if the process had died right after saving the intent.
    Task stored = *h.store->Get(t->ID);
    stored.Status = "deleting";
    stored.PendingAction = "delete";
    stored.DeleteData = true;
    ASSERT_TRUE(h.store->SaveBTTask(stored));
  }
  std::mutex mu;
  std::vector<std::string> intents;
  // Installed after the planted records were saved, so the list holds only the intents that the
  // recovery itself saves again.
  h.store->SetSaveRule([&](const Task& t) {
    std::lock_guard l(mu);
    if (t.Status == "deleting") intents.push_back(t.ID);
    return Error();
  });
  auto next = h.OpenAnother();
  ASSERT_TRUE(next);
  // Opening the manager only loads the record. The deletion waits for the explicit call to
  // RecoverPendingDeletes.
  EXPECT_EQ((*next)->GetTask(a.ID)->Status, "deleting");
  ASSERT_TRUE((*next)->RecoverPendingDeletes(nullptr));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(intents, (std::vector<std::string>{a.ID, b.ID}));
  }
  for (const Task* t : {&a, &b}) {
    EXPECT_FALSE(h.store->Get(t->ID));
    EXPECT_FALSE(exists(t->ContentRoot));
    EXPECT_FALSE(exists(t->MetainfoRef));
  }
  EXPECT_EQ((*next)->Tasks().size(), 1u);
  EXPECT_TRUE(exists(untouched.MetainfoRef));
  EXPECT_TRUE((*next)->Close());
}

TEST(ManagerDeleteTest, DeletingASeedingTaskKeepsItsSeedingTime) {
  ManagerHarness h;
  h.Open();
  // A torrent that is complete from the start takes the task to "seeding". The setup must be given
  // before StartTask, which brings up the engine.
  h.SetEngineSetup([](testing::FakeEngine& e) { e.SetTorrentSetup([](auto& t, const Task&) { t.CompleteAll(); }); });
  Task t = h.CreateFresh(1, [](AddTaskRequest& r) { r.Seed = SeedPolicy{.Enabled = true}; });
  std::mutex mu;
  std::optional<Task> intent;
  // The record is gone once the deletion succeeds, so the saved intent is caught on its way into
  // the store.
  h.store->SetSaveRule([&](const Task& saved) {
    std::lock_guard l(mu);
    if (saved.Status == "deleting") intent = saved;
    return Error();
  });
  ASSERT_TRUE(h.M().StartTask(t.ID));
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "seeding"));
  h.clock->Advance(90s);
  ASSERT_TRUE(h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = t.ID}));
  std::lock_guard l(mu);
  ASSERT_TRUE(intent);
  // The open seeding interval is closed before the intent is saved: 0 seconds so far plus the 90
  // of the fake clock give 90, and StartedAt is cleared so that the interval cannot be counted
  // twice.
  EXPECT_EQ(intent->Seed.SeededSeconds, 90);
  EXPECT_FALSE(intent->Seed.StartedAt);
}

TEST(ManagerDeleteTest, RefusesUnknownTasksAndAClosedManager) {
  ManagerHarness h;
  h.Open();
  ExpectCoded(h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = "bt_missing"}), kErrTaskNotFound, "delete_bt_task",
              "BT 任务不存在");
  ASSERT_TRUE(h.M().Close());
  // The same unknown id now gives the closed error, so the closed state is checked before the task
  // is looked up.
  ExpectCoded(h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = "bt_missing"}), kErrManagerClosed, "bt_manager");
}

}  // namespace
}  // namespace qorv::torrent
