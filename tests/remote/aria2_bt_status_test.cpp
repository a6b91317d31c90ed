// BitTorrent tasks in aria2's status-record form.
#include <gtest/gtest.h>

#include "remote/aria2_bt_status.h"
#include "remote/compact_json.h"

namespace qorv::remote {
namespace {

// The index is 0-based here, while the status record shows it plus one. Sizes are taken unchecked
// so that tests can pass values out of range, such as a size of -1.
torrent::File file(int index, std::string rel, int64_t size, int64_t done, std::string priority,
                   bool padding = false) {
  torrent::File f;
  f.Index = index;
  f.RelativePath = std::move(rel);
  f.Size = size;
  f.Completed = done;
  f.Priority = std::move(priority);
  f.Padding = padding;
  return f;
}

// Many fields are out of range on purpose: more completed than selected, and negative upload,
// speed and seed counts. The record test then shows that they are clamped before they become text.
// Both hashes are set so that the choice between them is visible.
torrent::Task multiFileTask() {
  torrent::Task t;
  t.ID = "42";
  t.Name = "album";
  t.MultiFile = true;
  t.SaveRoot = "/dl";
  t.ContentRoot = "/dl/album";
  t.Status = "seeding";
  t.SelectedSize = 100;
  t.SelectedCompleted = 150;  // never above the total
  t.Uploaded = -3;
  t.DownloadSpeed = 1234.9;
  t.UploadSpeed = -1;
  t.PeerCount = 4;
  t.SeedCount = -1;
  t.InfoHashV1 = "aa";
  t.InfoHashV2 = "bb";
  t.Trackers = {"http://t1/announce", "udp://t2:1"};
  // The first file has 70 of 60 bytes done and must report 60. The padding entry has priority
  // "normal" yet must appear as not selected. The last has size -1, so both of its lengths must
  // become 0.
  t.Files = {file(0, "cd1/a.flac", 60, 70, "normal"), file(1, ".pad/4", 4, 0, "normal", true),
             file(2, "b.txt", -1, 5, "skip")};
  return t;
}

TEST(Aria2BTStatusTest, RecordOfAMultiFileTask) {
  EXPECT_EQ(CompactJsonEncode(aria2BTStatus(multiFileTask())),
            R"({"bittorrent":{"announceList":[["http://t1/announce"],["udp://t2:1"]],"info":{"name":"album"}},)"
            R"("completedLength":"100","connections":"4","dir":"/dl",)"
            R"("downloadSpeed":"1234",)"
            R"("files":[{"completedLength":"60","index":"1","length":"60","path":"/dl/album/cd1/a.flac","selected":"true","uris":[]},)"
            R"({"completedLength":"0","index":"2","length":"4","path":"/dl/album/.pad/4","selected":"false","uris":[]},)"
            R"({"completedLength":"0","index":"3","length":"0","path":"/dl/album/b.txt","selected":"false","uris":[]}],)"
            R"("gid":"42","infoHash":"aa","numSeeders":"0","seeder":"true","status":"active",)"
            R"("totalLength":"100","uploadLength":"0","uploadSpeed":"0"})");
}

// For a single file the content root already is the file, so the path must not have the relative
// name appended again. Without a v1 hash the v2 hash is shown.
TEST(Aria2BTStatusTest, SingleFileHashAndErrorKeys) {
  torrent::Task t;
  t.ID = "7";
  t.Name = "one.iso";
  t.ContentRoot = "/dl/one.iso";
  t.Files = {file(0, "one.iso", 10, 3, "normal")};
  t.InfoHashV2 = "bb";
  t.Status = "delete_failed";
  t.ErrorCode = "BT_DELETE_FAILED";
  t.ErrorMessage = "busy";
  Json r = aria2BTStatus(t);
  EXPECT_EQ(r["files"][0]["path"], "/dl/one.iso");
  EXPECT_EQ(r["infoHash"], "bb");
  EXPECT_FALSE(r["bittorrent"].contains("announceList"));
  EXPECT_EQ(r["status"], "error");
  // The standard key carries the plain code "1", and the task's own code travels beside it in
  // qorvErrorCode.
  EXPECT_EQ(r["errorCode"], "1");
  EXPECT_EQ(r["errorMessage"], "busy");
  EXPECT_EQ(r["qorvErrorCode"], "BT_DELETE_FAILED");

  // ErrorCode and ErrorMessage are still set on the task here. The error keys must vanish because
  // of the status alone, and infoHash because both hashes are now empty.
  t.InfoHashV2.clear();
  t.Status = "completed";
  r = aria2BTStatus(t);
  for (const char* key : {"infoHash", "errorCode", "errorMessage", "qorvErrorCode"}) {
    EXPECT_FALSE(r.contains(key)) << key;
  }
  // A failed task without its own code still reports errorCode "1", and qorvErrorCode is left out
  // instead of being sent empty.
  t.Status = "failed";
  t.ErrorCode.clear();
  r = aria2BTStatus(t);
  EXPECT_EQ(r["errorCode"], "1");
  EXPECT_FALSE(r.contains("qorvErrorCode"));
}

// Names match by exact case, and one that is not known counts as an error: "Paused" gives "error"
// while "paused" gives "paused".
TEST(Aria2BTStatusTest, StatusNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"fetching_metadata", "active"}, {"checking", "active"}, {"downloading", "active"},
      {"seeding", "active"},           {"stopping", "active"}, {"queued", "waiting"},
      {"paused", "paused"},            {"completed", "complete"}, {"deleting", "removed"},
      {"failed", "error"},             {"delete_failed", "error"}, {"Paused", "error"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(aria2BTStatusName(status), want) << status;
}

}  // namespace
}  // namespace qorv::remote
