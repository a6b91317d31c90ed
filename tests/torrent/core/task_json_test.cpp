/*
 * Pins the stored JSON form of a task. One full record is compared with a golden text in both
 * directions, so a renamed key, a new order or a changed time format fails at once. Further tests
 * cover what is left out when empty and how wrong input is handled: DecodeValue gathers errors and
 * goes on with the other fields, while TaskFromJson refuses the record. All of them run in a fixed
 * time zone, because the times depend on it.
 */
#include <gtest/gtest.h>

#include "torrent/core/task.h"
#include "torrent/support/scoped_time_zone.h"

namespace qorv::torrent {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Times are written in the local zone with its offset; the golden text is
// made in a fixed one.
class TaskJsonTest : public ::testing::Test {
 protected:
  // A zone without daylight saving time at these dates, so the offset in the golden text is +08:00
  // throughout.
  testing::ScopedTimeZone tz_{"Asia/Shanghai"};
};

// The comparison is on text, so indentation and key order count. Some false values are left out
// and others kept: "padding" is missing from the first file, while "private" is written as false.
// Text starts right after the opening parenthesis, since a line break there would become part of
// it.
constexpr const char* kFullTask = R"({
  "schema_version": 1,
  "id": "bt_0123456789abcdef01234567",
  "task_type": "bt",
  "source_type": "magnet",
  "discovery_mode": "bt",
  "magnet_uri": "magnet:?xt=urn:btih:aa",
  "info_hash_v1": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "info_hash_v2": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "name": "电影",
  "multi_file": true,
  "save_root": "/data/dl",
  "content_root": "/data/dl/电影",
  "metainfo_ref": "/data/bt/metainfo/bt_0123456789abcdef01234567.torrent",
  "torrent_size": 70000,
  "selected_size": 60000,
  "selected_completed": 30000,
  "checking_progress": 42,
  "uploaded": 5,
  "download_speed": 1024.5,
  "upload_speed": 0.25,
  "peer_count": 3,
  "seed_count": 1,
  "status": "downloading",
  "files": [
    {
      "index": 0,
      "source_path": "a.bin",
      "relative_path": "a.bin",
      "size": 60000,
      "completed": 30000,
      "priority": "high"
    },
    {
      "index": 1,
      "source_path": ".pad/4000",
      "relative_path": ".pad/4000",
      "size": 4000,
      "completed": 0,
      "priority": "skip",
      "padding": true
    }
  ],
  "trackers": [
    "udp://t.example:6969/announce"
  ],
  "responsive_global_trackers": [
    "https://g.example/announce"
  ],
  "private": false,
  "sequential": true,
  "seed_policy": {
    "enabled": true,
    "max_ratio": 1.5,
    "max_duration_seconds": -1,
    "seeded_seconds": 90,
    "started_at": "2023-11-15T06:13:20.25+08:00"
  },
  "delete_manifest": {
    "version": 1,
    "data_root": "/data/dl",
    "data_paths": [
      "/data/dl/电影"
    ]
  },
  "pending_action": "delete",
  "delete_data": true,
  "error_code": "BT_STORAGE_ERROR",
  "error_message": "BT_STORAGE_ERROR (write_piece): 磁盘已满",
  "created_time": "2023-11-15T06:13:20+08:00",
  "updated_time": "2023-11-15T06:13:20.000000001+08:00"
})";

TEST_F(TaskJsonTest, FullRecordMatchesItsGoldenTextBothWays) {
  Task t;
  t.SchemaVersion = 1;
  t.ID = "bt_0123456789abcdef01234567";
  t.TaskType = "bt";
  t.SourceType = "magnet";
  t.DiscoveryMode = "bt";
  t.MagnetURI = "magnet:?xt=urn:btih:aa";
  t.InfoHashV1 = std::string(40, 'a');
  t.InfoHashV2 = std::string(64, 'b');
  t.Name = "电影";
  t.MultiFile = true;
  t.SaveRoot = "/data/dl";
  t.ContentRoot = "/data/dl/电影";
  t.MetainfoRef = "/data/bt/metainfo/bt_0123456789abcdef01234567.torrent";
  t.TorrentSize = 70000;
  t.SelectedSize = 60000;
  t.SelectedCompleted = 30000;
  t.CheckingProgress = 42;
  t.Uploaded = 5;
  t.DownloadSpeed = 1024.5;
  t.UploadSpeed = 0.25;
  t.PeerCount = 3;
  t.SeedCount = 1;
  t.Status = "downloading";
  t.Files = {File{0, "a.bin", "a.bin", 60000, 30000, "high", false},
             File{1, ".pad/4000", ".pad/4000", 4000, 0, "skip", true}};
  t.Trackers = {"udp://t.example:6969/announce"};
  // The key differs from the member: this list is written as "responsive_global_trackers".
  t.TrackerHints = {"https://g.example/announce"};
  t.Sequential = true;
  // 1,700,000,000 seconds is 22:13:20 UTC on 14 November 2023, which the fixed zone turns into
  // 06:13:20 on the 15th.
  const WallTime created = WallTime(seconds(1'700'000'000));
  t.Seed = {.Enabled = true, .MaxRatio = 1.5, .MaxDuration = -1, .SeededSeconds = 90,
            .StartedAt = created + std::chrono::milliseconds(250)};
  t.Manifest = {.Version = 1, .DataRoot = "/data/dl", .DataPaths = {"/data/dl/电影"}};
  t.PendingAction = "delete";
  t.DeleteData = true;
  t.ErrorCode = "BT_STORAGE_ERROR";
  t.ErrorMessage = "BT_STORAGE_ERROR (write_piece): 磁盘已满";
  t.CreatedTime = created;
  // One nanosecond is the smallest step the text can show. A coarser clock type or a rounding step
  // in the encoder would lose it.
  t.UpdatedTime = created + nanoseconds(1);
  EXPECT_EQ(DumpIndented(ToJson(t)), kFullTask);

  auto back = TaskFromJson(Json::parse(kFullTask));
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding the decoded task again compares all written fields at once, so a field that is
  // encoded but not decoded shows up here.
  EXPECT_EQ(DumpIndented(ToJson(*back)), kFullTask);
}

TEST_F(TaskJsonTest, EmptyFieldsAreLeftOutAndAbsentListsAreNull) {
  Task t;
  t.SchemaVersion = 1;
  t.ID = "bt_1";
  // Unset times are written as year 1 in UTC, with "Z" despite the fixed zone. Optional texts such
  // as "magnet_uri" disappear when empty, whereas "name" and "status" are always written. "files"
  // is null because the list was never set.
  EXPECT_EQ(ToJson(t).dump(),
            R"({"schema_version":1,"id":"bt_1","task_type":"","source_type":"","discovery_mode":"",)"
            R"("name":"","multi_file":false,"save_root":"","content_root":"","metainfo_ref":"",)"
            R"("torrent_size":0,"selected_size":0,"selected_completed":0,"uploaded":0,)"
            R"("download_speed":0.0,"upload_speed":0.0,"peer_count":0,"seed_count":0,"status":"",)"
            R"("files":null,"private":false,"sequential":false,"seed_policy":{"enabled":false,)"
            R"("max_ratio":0.0,"max_duration_seconds":0,"seeded_seconds":0},"delete_manifest":)"
            R"({"version":0,"data_root":"","data_paths":null},"created_time":"0001-01-01T00:00:00Z",)"
            R"("updated_time":"0001-01-01T00:00:00Z"})");
  // Present but empty lists stay [] through a round trip; omitted ones stay
  // omitted.
  auto back = TaskFromJson(Json::parse(R"({"id":"x","files":[],"trackers":[],)"
                                       R"("delete_manifest":{"data_paths":[]}})"));
  ASSERT_TRUE(back);
  Json j = ToJson(*back);
  EXPECT_EQ(j["files"].dump(), "[]");
  EXPECT_EQ(j["delete_manifest"]["data_paths"].dump(), "[]");
  // An empty tracker list is dropped on writing, so for this key [] and absent come out the same.
  EXPECT_FALSE(j.contains("trackers"));
}

TEST_F(TaskJsonTest, DecodingIsTolerantPerField) {
  Task t;
  // Set beforehand to show that a value of the wrong type leaves the field as it was.
  t.Name = "kept";
  DecodeErrors errs;
  // "name" and "uploaded" have the wrong type, and the keys after them must still be decoded. The
  // null time is there to show that it does not keep "max_ratio" beside it from being read.
  DecodeValue(Json::parse(R"({"id":"bt_2","name":7,"uploaded":"x","private":true,)"
                          R"("seed_policy":{"started_at":null,"max_ratio":2}})"),
              t, errs);
  EXPECT_FALSE(errs.Ok());
  EXPECT_EQ(t.ID, "bt_2");
  EXPECT_EQ(t.Name, "kept");
  EXPECT_TRUE(t.Private);
  EXPECT_EQ(t.Seed.MaxRatio, 2);
  // One unreadable field is enough for TaskFromJson to fail, unlike the decoding above, which
  // keeps what it could read.
  EXPECT_FALSE(TaskFromJson(Json::parse(R"({"created_time":"yesterday"})")));
  // Valid JSON that is not an object is refused too, rather than giving an empty task.
  EXPECT_FALSE(TaskFromJson(Json::parse("[]")));
}

}  // namespace
}  // namespace qorv::torrent
