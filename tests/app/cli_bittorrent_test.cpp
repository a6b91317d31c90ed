// BitTorrent through `qorv --cli` and its aria2 JSON-RPC server, end to
// end: torrents of each flavour and magnet links against a stock libtorrent
// seeder and a tracker on loopback, the status records a front end reads,
// task control, a client that leaves during a magnet wait, and a crash in
// the middle of a download.

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cli_bt_rig.h"
#include "rpc_client.h"
#include "torrent/support/fixture_tracker.h"
#include "torrent/support/opentracker_server.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;
using testing::Base64;
using testing::QorvCLI;
using testing::Seeder;
using testing::Text;
using torrent::testing::Flavor;
using torrent::testing::GeneratedTorrent;
using torrent::testing::MakeTorrent;
using torrent::testing::TorrentRecipe;
namespace fs = std::filesystem;

int64_t number(const Json& status, const char* key) {
  const std::string t = Text(status, key);
  return t.empty() ? -1 : std::stoll(t);
}

bool finished(const Json& s) {
  return number(s, "totalLength") > 0 && number(s, "completedLength") == number(s, "totalLength");
}

bool seeding(const Json& s) { return finished(s) && Text(s, "status") == "active" && Text(s, "seeder") == "true"; }

const char* flavorName(Flavor f) {
  switch (f) {
    case Flavor::kV1:
      return "v1";
    case Flavor::kV2:
      return "v2";
    case Flavor::kHybrid:
      return "hybrid";
  }
  return "?";
}

// Every non-padding file of the torrent, by its path below the save folder.
std::map<std::string, int64_t> contentFiles(const GeneratedTorrent& t) {
  std::map<std::string, int64_t> out;
  const lt::file_storage& fs = t.info->files();
  for (lt::file_index_t i : fs.file_range()) {
    if (fs.pad_file_at(i)) continue;
    out[fs.file_path(i)] = fs.file_size(i);
  }
  return out;
}

// One torrent of a test, with what a front end should see of it.
struct Row {
  Row(Flavor f, std::string select_files = "", std::vector<std::string> selected = {})
      : flavor(f), select(std::move(select_files)), selected_files(std::move(selected)) {}

  Flavor flavor;
  std::string select;  // "select-file", empty for all
  std::vector<std::string> selected_files;  // paths below the save folder; empty: all
  GeneratedTorrent torrent;
  lt::torrent_handle seed;
  std::string gid;
  int64_t max_seeders_seen = 0;
};

TorrentRecipe recipeFor(Flavor flavor, const std::string& name, uint32_t seed) {
  TorrentRecipe r;
  r.flavor = flavor;
  r.name = name;
  r.files = {{"a.bin", 600000}, {"b.bin", 300000}, {"sub/c.bin", 700000}};
  r.piece_length = 65536;
  r.seed = seed;
  return r;
}

// The status record's own view of the torrent: name, hash, save folder,
// one file row per entry (padding included) with its selection.
void expectRecordDescribes(const Json& s, const Row& row, const std::string& downloads) {
  const GeneratedTorrent& t = row.torrent;
  EXPECT_EQ(Text(s, "gid"), row.gid);
  EXPECT_EQ(Text(s, "infoHash"), testing::ShownInfoHash(t));
  EXPECT_EQ(Text(s, "dir"), downloads);
  ASSERT_TRUE(s.contains("bittorrent")) << s.dump();
  EXPECT_EQ(s["bittorrent"]["info"]["name"], t.info->name());
  EXPECT_FALSE(Text(s, "numSeeders").empty());
  const lt::file_storage& fs = t.info->files();
  ASSERT_TRUE(s.contains("files") && s["files"].is_array()) << s.dump();
  ASSERT_EQ(s["files"].size(), static_cast<size_t>(fs.num_files())) << s.dump();
  int64_t selected_total = 0;
  for (lt::file_index_t i : fs.file_range()) {
    const Json& f = s["files"][static_cast<size_t>(static_cast<int>(i))];
    const std::string rel = fs.file_path(i);
    SCOPED_TRACE(rel);
    const bool want = !fs.pad_file_at(i) &&
                      (row.selected_files.empty() || std::find(row.selected_files.begin(), row.selected_files.end(),
                                                               rel) != row.selected_files.end());
    EXPECT_EQ(Text(f, "index"), std::to_string(static_cast<int>(i) + 1));
    EXPECT_EQ(Text(f, "selected"), want ? "true" : "false");
    EXPECT_EQ(Text(f, "length"), std::to_string(fs.file_size(i)));
    if (!fs.pad_file_at(i)) {
      EXPECT_EQ(Text(f, "path"), downloads + "/" + rel);
    }
    if (want) selected_total += fs.file_size(i);
  }
  EXPECT_EQ(number(s, "totalLength"), selected_total);
}

// The selected files hold the seeder's bytes; unselected ones were not
// written.
void expectFilesOnDisk(const Row& row, const std::string& downloads) {
  for (const auto& [rel, size] : contentFiles(row.torrent)) {
    SCOPED_TRACE(rel);
    const bool want = row.selected_files.empty() ||
                      std::find(row.selected_files.begin(), row.selected_files.end(), rel) != row.selected_files.end();
    if (want) {
      const std::string got = testing::FileBytes(downloads + "/" + rel);
      EXPECT_EQ(static_cast<int64_t>(got.size()), size);
      EXPECT_TRUE(got == testing::FileBytes(row.torrent.save_dir + "/" + rel)) << "content differs";
    } else {
      EXPECT_FALSE(fs::exists(downloads + "/" + rel));
    }
  }
}

// A torrent of each flavour uploaded as base64 downloads the selected
// files from the seeder, then seeds; pause, unpause and remove act on it
// and removing keeps the data.
TEST(CLIBitTorrentTest, TorrentsOfEachFlavourCompleteThenSeedAndObeyControl) {
  qorv::testing::TempDir content;
  std::vector<Row> rows;
  rows.emplace_back(Flavor::kV1, "1,3", std::vector<std::string>{"v1/a.bin", "v1/sub/c.bin"});
  rows.emplace_back(Flavor::kV2);
  rows.emplace_back(Flavor::kHybrid);
  std::vector<std::string> hashes;
  uint32_t seed = 10;
  for (Row& r : rows) {
    r.torrent = MakeTorrent(recipeFor(r.flavor, flavorName(r.flavor), ++seed), content.path());
    ASSERT_FALSE(r.torrent.metainfo.empty());
    for (auto& h : testing::TrackerHashes(r.torrent)) hashes.push_back(h);
  }
  qorv::testing::OpentrackerServer tracker(hashes, testing::kTrackerIP);
  ASSERT_TRUE(tracker.ok());
  Seeder seeder;
  // Slow enough that the download is seen under way, with its seeder: the
  // status counts peers in the engine's one-second samples, and even a
  // torrent that has the seeder's whole rate takes three of them.
  seeder.Throttle(512 << 10);
  for (Row& r : rows) r.seed = seeder.Add(r.torrent, tracker.HTTPURL());

  QorvCLI qorv(tracker.HTTPURL());
  ASSERT_TRUE(qorv.Start()) << qorv.Log();
  for (Row& r : rows) {
    SCOPED_TRACE(flavorName(r.flavor));
    Json options = Json::object();
    if (!r.select.empty()) options["select-file"] = r.select;
    const Json gid = qorv.Result("aria2.addTorrent", Json::array({Base64(r.torrent.metainfo), Json::array(), options}));
    ASSERT_TRUE(gid.is_string()) << qorv.Log();
    r.gid = gid.get<std::string>();
  }
  // The three download at once: each round looks at every task, so each is
  // seen while its data arrives.
  std::vector<Json> last(rows.size());
  const auto deadline = std::chrono::steady_clock::now() + testing::kBTWait;
  for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
    all = true;
    for (size_t i = 0; i < rows.size(); ++i) {
      last[i] = qorv.Status(rows[i].gid);
      if (!finished(last[i])) {
        rows[i].max_seeders_seen = std::max(rows[i].max_seeders_seen, number(last[i], "numSeeders"));
      }
      all = all && seeding(last[i]);
    }
    if (!all) std::this_thread::sleep_for(50ms);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Json& s = last[i];
    SCOPED_TRACE(flavorName(r.flavor));
    ASSERT_TRUE(seeding(s)) << s.dump() << "\n" << qorv.Log();
    expectRecordDescribes(s, r, qorv.downloads());
    EXPECT_GE(r.max_seeders_seen, 1) << "the seeder was never counted while downloading";
    expectFilesOnDisk(r, qorv.downloads());
  }

  // The listings put each task where its status says.
  const Json active = qorv.Result("aria2.tellActive", Json::array({Json::array({"gid", "status"})}));
  EXPECT_EQ(active.size(), rows.size()) << active.dump();

  const Row& r = rows[2];
  // A paused seed is a finished download: "complete", listed as stopped.
  EXPECT_EQ(qorv.Result("aria2.pause", Json::array({r.gid})), r.gid);
  qorv.WaitStatus(r.gid, [](const Json& s) { return Text(s, "status") == "complete"; });
  const Json stopped = qorv.Result("aria2.tellStopped", Json::array({0, 10, Json::array({"gid"})}));
  EXPECT_EQ(stopped, Json::array({Json{{"gid", r.gid}}}));
  EXPECT_EQ(qorv.Result("aria2.unpause", Json::array({r.gid})), r.gid);
  qorv.WaitStatus(r.gid, seeding);
  EXPECT_EQ(qorv.Result("aria2.remove", Json::array({r.gid})), r.gid);
  const Json gone = qorv.WaitStatus(r.gid, [](const Json& s) { return s.is_object() && s.contains("error"); });
  EXPECT_EQ(gone["error"]["message"], "GID 不存在: " + r.gid) << gone.dump();
  expectFilesOnDisk(r, qorv.downloads());
  EXPECT_EQ(qorv.Stop(), 0) << qorv.Log();
}

// A magnet link of each flavour: the call waits for the metadata, the
// task downloads everything and seeds.
TEST(CLIBitTorrentTest, MagnetLinksOfEachFlavourComplete) {
  qorv::testing::TempDir content;
  std::vector<Row> rows;
  rows.emplace_back(Flavor::kV1);
  rows.emplace_back(Flavor::kV2);
  rows.emplace_back(Flavor::kHybrid);
  std::vector<std::string> hashes;
  uint32_t seed = 20;
  for (Row& r : rows) {
    r.torrent = MakeTorrent(recipeFor(r.flavor, std::string("m-") + flavorName(r.flavor), ++seed), content.path());
    ASSERT_FALSE(r.torrent.metainfo.empty());
    for (auto& h : testing::TrackerHashes(r.torrent)) hashes.push_back(h);
  }
  qorv::testing::OpentrackerServer tracker(hashes, testing::kTrackerIP);
  ASSERT_TRUE(tracker.ok());
  Seeder seeder;
  for (Row& r : rows) r.seed = seeder.Add(r.torrent, tracker.HTTPURL());

  QorvCLI qorv(tracker.HTTPURL());
  ASSERT_TRUE(qorv.Start()) << qorv.Log();
  for (Row& r : rows) {
    SCOPED_TRACE(flavorName(r.flavor));
    const std::string link = testing::MagnetLink(r.torrent, r.torrent.info->name());
    const Json gid = qorv.Result("aria2.addUri", Json::array({Json::array({link})}));
    ASSERT_TRUE(gid.is_string()) << qorv.Log();
    r.gid = gid.get<std::string>();
  }
  for (Row& r : rows) {
    SCOPED_TRACE(flavorName(r.flavor));
    const Json s = qorv.WaitStatus(r.gid, seeding);
    ASSERT_TRUE(seeding(s)) << qorv.Log();
    expectRecordDescribes(s, r, qorv.downloads());
    expectFilesOnDisk(r, qorv.downloads());
  }
  EXPECT_EQ(qorv.Stop(), 0) << qorv.Log();
}

// A client that goes away while its magnet waits for metadata ends the
// wait and the inspection with it: the same magnet can be added again at
// once, and then completes.
TEST(CLIBitTorrentTest, ClientLeavingDuringMagnetWaitCancelsTheInspection) {
  qorv::testing::TempDir content;
  Row row{Flavor::kV1};
  row.torrent = MakeTorrent(recipeFor(Flavor::kV1, "left", 30), content.path());
  ASSERT_FALSE(row.torrent.metainfo.empty());
  Seeder seeder;
  row.seed = seeder.Add(row.torrent, "");
  const lt::tcp::endpoint seed_at = seeder.Endpoint();

  // The tracker lists the seeder only once the test says so.
  qorv::testing::FixtureTracker::Options to;
  to.ip = testing::kTrackerIP;
  qorv::testing::FixtureTracker tracker(to);
  std::atomic<bool> list_seeder{false};
  tracker.OnHTTP([&](const qorv::testing::FixtureAnnounce&) {
    const std::string peers =
        list_seeder ? qorv::testing::CompactPeer(seed_at.address().to_string(), seed_at.port()) : "";
    qorv::testing::BDict reply{{"interval", 1800}, {"peers", peers}};
    qorv::testing::FixtureHTTPReply answer;
    answer.body = qorv::testing::Bencode(reply);
    return answer;
  });

  QorvCLI qorv(tracker.URL());
  ASSERT_TRUE(qorv.Start()) << qorv.Log();
  const std::string link = testing::MagnetLink(row.torrent, "left");
  {
    // The call is sent on a connection the test then closes.
    std::atomic<bool> answered{false};
    std::thread client([&] {
      auto reply = testing::PostRPCUntil(qorv.rpc_port(), testing::RPCBody("aria2.addUri", testing::kRPCToken,
                                                                           Json::array({Json::array({link})})),
                                         [&] { return tracker.Announces().size() >= 1; });
      answered = reply.has_value();
    });
    client.join();
    EXPECT_FALSE(answered) << "the wait answered before the client left";
  }
  ASSERT_TRUE(qorv.WaitLog("BT_INSPECTION_CANCELLED")) << qorv.Log();

  list_seeder = true;
  const Json gid = qorv.Result("aria2.addUri", Json::array({Json::array({link})}));
  ASSERT_TRUE(gid.is_string()) << qorv.Log();
  row.gid = gid.get<std::string>();
  const Json s = qorv.WaitStatus(row.gid, seeding);
  ASSERT_TRUE(seeding(s)) << qorv.Log();
  expectFilesOnDisk(row, qorv.downloads());
  EXPECT_EQ(qorv.Stop(), 0) << qorv.Log();
}

// A crash in the middle of a download: after the restart the task is back,
// paused, with the pieces it had verified, and finishing it fetches only
// the rest from the seeder.
TEST(CLIBitTorrentTest, SigkillMidDownloadResumesWithoutFetchingVerifiedPiecesAgain) {
  qorv::testing::TempDir content;
  TorrentRecipe recipe = recipeFor(Flavor::kHybrid, "crash", 40);
  recipe.files = {{"a.bin", 2 << 20}, {"b.bin", (2 << 20) + 12345}};
  Row row{Flavor::kHybrid};
  row.torrent = MakeTorrent(recipe, content.path());
  ASSERT_FALSE(row.torrent.metainfo.empty());
  int64_t total = 0;
  for (const auto& [rel, size] : contentFiles(row.torrent)) total += size;

  qorv::testing::OpentrackerServer tracker(testing::TrackerHashes(row.torrent), testing::kTrackerIP);
  ASSERT_TRUE(tracker.ok());
  Seeder seeder;
  // About 11 s for the whole download: the kill comes well before its end.
  seeder.Throttle(384 << 10);
  row.seed = seeder.Add(row.torrent, tracker.HTTPURL());

  QorvCLI qorv(tracker.HTTPURL());
  ASSERT_TRUE(qorv.Start()) << qorv.Log();
  const Json gid = qorv.Result("aria2.addTorrent", Json::array({Base64(row.torrent.metainfo)}));
  ASSERT_TRUE(gid.is_string()) << qorv.Log();
  row.gid = gid.get<std::string>();
  // A running task's progress reaches the task database when it starts
  // downloading and then at most every 5 s (sampled each second); the kill
  // waits for a save made after data had come in.
  std::optional<std::chrono::steady_clock::time_point> downloading_since;
  qorv.WaitStatus(row.gid, [&](const Json& s) {
    const auto now = std::chrono::steady_clock::now();
    if (!downloading_since && Text(s, "status") == "active") downloading_since = now;
    return downloading_since && now - *downloading_since >= 6500ms && number(s, "completedLength") >= total / 3;
  });
  qorv.Kill();
  const int64_t sent_before = seeder.Uploaded(row.seed);
  ASSERT_LT(sent_before, total) << "the download ended before the kill";

  ASSERT_TRUE(qorv.Start()) << qorv.Log();
  const Json back = qorv.WaitStatus(row.gid, [](const Json& s) { return Text(s, "status") == "paused"; });
  const int64_t verified = number(back, "completedLength");
  EXPECT_GT(verified, 0) << back.dump();
  EXPECT_LE(verified, sent_before);

  seeder.Throttle(0);
  const int64_t base = seeder.Uploaded(row.seed);
  EXPECT_EQ(qorv.Result("aria2.unpause", Json::array({row.gid})), row.gid);
  const Json s = qorv.WaitStatus(row.gid, seeding);
  ASSERT_TRUE(seeding(s)) << qorv.Log();
  expectFilesOnDisk(row, qorv.downloads());
  // Only what was missing crossed the wire again; a piece of slack for a
  // request the end game sends twice.
  const int64_t resent = seeder.Uploaded(row.seed) - base;
  EXPECT_LE(resent, total - verified + recipe.piece_length) << "verified " << verified << " of " << total;
  EXPECT_EQ(qorv.Stop(), 0) << qorv.Log();
}

}  // namespace
}  // namespace qorv::app
