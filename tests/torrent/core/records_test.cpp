/*
 * Checks the JSON form of the request, result and detail records by decoding a text, encoding the
 * record again and comparing the bytes. What matters is the difference between a missing key,
 * null, an empty list and a zero, since each has to survive the trip. One table holds all record
 * types by pointing at an instance of the same template for each. A second test builds the states
 * by hand and looks at single keys.
 */
#include "torrent/core/records.h"

#include <gtest/gtest.h>

#include "torrent/support/scoped_time_zone.h"

namespace qorv::torrent {
namespace {

// Any decoding error fails the test but does not stop it. gtest's ASSERT macros return without a
// value and so cannot be used in a function that returns a string.
template <class T>
std::string roundTrip(const std::string& text) {
  // The record starts from its defaults, so a key the decoder overlooks shows up as a difference
  // in the output.
  T record{};
  DecodeErrors errs;
  DecodeValue(Json::parse(text), record, errs);
  EXPECT_TRUE(errs.Ok()) << text << ": " << errs.First().Message();
  return ToJson(record).dump();
}

// Each text is in the record's own form: decoding and encoding it again
// gives it back byte for byte, omissions and null/[] included.
TEST(RecordsJsonTest, RoundTripsKeepOmissionsAndNulls) {
  // Times are written in the local zone. The texts below end in "Z" and would come back with an
  // offset in another zone.
  testing::ScopedTimeZone utc("UTC");
  struct Case {
    // A plain function pointer lets rows for different record types share one table.
    std::string (*trip)(const std::string&);
    std::string text;
  };
  // The texts must have their keys in the order the encoder writes them. Records with optional
  // parts appear with and without them: "seed_policy" is left out in one row and full in the next,
  // and "files" is once [] and once null. "seeders":0 must stay, because a tracker that reported
  // zero differs from one that reported nothing. Speeds of zero are written 0.0, as they are
  // floating point.
  const Case cases[] = {
      {roundTrip<FileSelection>, R"({"index":3,"priority":"high"})"},
      {roundTrip<AddTaskRequest>,
       R"({"preview_token":"tok","save_root":"/d","files":[{"index":0,"priority":"skip"}],"start":true,)"
       R"("discovery_mode":"","sequential":false})"},
      {roundTrip<AddTaskRequest>,
       R"({"preview_token":"","save_root":"","files":null,"start":false,"discovery_mode":"pt","sequential":true,)"
       R"("seed_policy":{"enabled":true,"max_ratio":1.5,"max_duration_seconds":-1,"seeded_seconds":0}})"},
      {roundTrip<UpdateTaskRequest>, R"({"id":"bt_1","files":[],"sequential":true})"},
      {roundTrip<UpdateTaskRequest>,
       R"({"id":"bt_1","files":null,"sequential":false,"seed_policy":{"enabled":false,"max_ratio":0.5,)"
       R"("max_duration_seconds":60,"seeded_seconds":3}})"},
      {roundTrip<DeleteTaskRequest>, R"({"id":"bt_1","delete_data":true})"},
      {roundTrip<DeleteTaskResult>, R"({"id":"bt_1","record_deleted":true,"data_deleted":false})"},
      {roundTrip<DeleteTaskResult>,
       R"({"id":"bt_1","record_deleted":true,"data_deleted":true,"deleted_paths":["/d/x","/d/x.part"]})"},
      {roundTrip<PieceDetail>, R"({"index":7,"status":"partial","priority":"now"})"},
      {roundTrip<TrackerDetail>, R"({"url":"udp://t:1/announce","source":"torrent","status":"pending"})"},
      {roundTrip<TrackerDetail>,
       R"({"url":"http://t/announce","source":"torrent","status":"error","message":"Tracker 拒绝 announce: <b>no</b>"})"},
      {roundTrip<TrackerDetail>,
       R"({"url":"https://t/announce","source":"global","status":"success","seeders":0,"leechers":4,)"
       R"("peers_returned":0,"last_response_at":"2023-11-14T22:13:20Z","next_announce_at":"2023-11-14T22:43:20.5Z"})"},
      {roundTrip<PeerDetail>,
       R"({"address":"127.0.0.2:6881","client":"qBittorrent 4.6","source":"tracker","network":"tcp",)"
       R"("downloaded":10,"uploaded":0,"download_speed":1.5,"upload_speed":0.5,"remote_piece_count":3,)"
       R"("remote_progress_known":true,"seeder":false,"state":"receiving","peer_choking":false,)"
       R"("peer_interested":true,"pending_requests":2,"connected_seconds":30,"last_useful_ago_seconds":-1})"},
      {roundTrip<PeerDetail>,
       R"({"address":"[::1]:1","client":"","source":"","network":"","downloaded":0,"uploaded":0,)"
       R"("download_speed":0.0,"upload_speed":0.0,"remote_piece_count":0,"remote_progress_known":false,)"
       R"("seeder":true,"state":"disconnected","peer_choking":true,"peer_interested":false,"pending_requests":0,)"
       R"("connected_seconds":0,"last_useful_ago_seconds":5,"disconnect_reason":"timeout",)"
       R"("disconnected_at":"2023-11-14T22:13:20Z"})"},
      {roundTrip<TaskDetails>,
       R"({"task_id":"bt_1","active":false,"unavailable_reason":"任务当前没有活动运行时，节点与分片实时明细不可用",)"
       R"("peers":[],"recent_disconnects":[],"pieces":[],"trackers":[{"url":"udp://t:1","source":"torrent",)"
       R"("status":"inactive"}],"web_seed_count":1,"web_seed_urls":["http://w/"],"web_seed_downloaded":0,)"
       R"("web_seed_download_speed":0.0,"piece_count":0,"completed_piece_count":0,"piece_offset":0,)"
       R"("piece_limit":100,"has_more_pieces":false})"},
      {roundTrip<TaskDetails>,
       R"({"task_id":"","active":true,"peers":null,"recent_disconnects":null,"pieces":[{"index":0,)"
       R"("status":"complete","priority":"normal"}],"trackers":null,"web_seed_count":0,"web_seed_urls":null,)"
       R"("web_seed_downloaded":5,"web_seed_download_speed":2.5,"piece_count":10,"completed_piece_count":1,)"
       R"("piece_offset":0,"piece_limit":1,"has_more_pieces":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text);
}

TEST(RecordsJsonTest, AbsentAgainstEmptyLists) {
  TaskDetails d;
  EXPECT_TRUE(ToJson(d)["peers"].is_null());
  // A list has three states here: absent by default, present but empty, and absent again after
  // Reset. Only the middle one is written as [].
  d.Peers = NullableList<PeerDetail>::Empty();
  EXPECT_EQ(ToJson(d)["peers"].dump(), "[]");
  d.Peers.Reset();
  EXPECT_TRUE(ToJson(d)["peers"].is_null());
  TrackerDetail t{.URL = "u", .Source = "torrent", .Status = "pending"};
  // Assigning zero makes the value present, while Leechers is never set and its key must be
  // missing.
  t.Seeders = 0;
  Json j = ToJson(t);
  EXPECT_EQ(j["seeders"], 0);  // present zero is kept
  EXPECT_FALSE(j.contains("leechers"));
  AddTaskRequest r;
  DecodeErrors errs;
  // Null for an optional object is no error and leaves it absent.
  DecodeValue(Json::parse(R"({"seed_policy":null})"), r, errs);
  EXPECT_FALSE(r.Seed);
  // The same record and error list are used again, so the final check on errs covers both
  // decodings.
  DecodeValue(Json::parse(R"({"seed_policy":{"enabled":true}})"), r, errs);
  ASSERT_TRUE(r.Seed);
  EXPECT_TRUE(r.Seed->Enabled);
  EXPECT_TRUE(errs.Ok());
}

}  // namespace
}  // namespace qorv::torrent
