// The extension API's BitTorrent routes over a real DownloadManager and its
// real engine, end to end: a stock libtorrent seeder on 127.0.0.2, an
// opentracker on 127.0.0.4 as the one global tracker, the engine alone on
// 127.0.0.3 (DHT, PEX, uTP, port forwarding and tracker subscriptions off).
// A .torrent uploaded as a form and a magnet inspected from the seeder both
// become tasks that complete, while an event-stream client sees their
// updates. Nothing leaves the machine; every wait has a time limit.

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/download_manager.h"
#include "manager/manager_test_peer.h"
#include "remote/ext_api_server.h"
#include "remote/ext_manager_backend.h"
#include "remote/ext_test_util.h"
#include "support/offline_bt_settings.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "torrent/engine/loopback_session.h"
#include "torrent/support/opentracker_server.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using testing::bearer;
using testing::extRequest;
using testing::ExtReply;
using testing::WsTestClient;
using torrent::testing::GeneratedTorrent;

constexpr const char* kToken = "tok-ext-bt-31";
constexpr const char* kSeederIP = "127.0.0.2";
constexpr const char* kEngineIP = "127.0.0.3";
constexpr const char* kTrackerIP = "127.0.0.4";
constexpr auto kCompleteWithin = 60s;

std::string fileBytes(const std::string& path) {
  auto bytes = ReadFile(path);
  return bytes ? *bytes : std::string();
}

// The 20-byte hashes a tracker sees, in hex (opentracker's whitelist).
std::vector<std::string> trackerHashes(const GeneratedTorrent& t) {
  std::vector<std::string> out;
  if (!t.info_hash_v1.empty()) out.push_back(t.info_hash_v1);
  if (!t.info_hash_v2.empty()) out.push_back(t.info_hash_v2.substr(0, 40));
  return out;
}

// Every message of one stream client, read on a thread of its own until
// the server closes the stream (or nothing comes for a while: the monitor
// sends a snapshot every second).
class StreamRecorder {
 public:
  explicit StreamRecorder(int port) : ws_(port) {
    EXPECT_FALSE(ws_.Connect(std::string("/ext/v1/events?token=") + kToken, "chrome-extension://qorv-test"));
    reader_ = std::thread([this] {
      while (auto text = ws_.Read(5s)) {
        Json msg = Json::parse(*text, nullptr, false);
        std::lock_guard lock(mu_);
        messages_.push_back(msg.is_discarded() ? Json(nullptr) : std::move(msg));
      }
    });
  }
  ~StreamRecorder() { reader_.join(); }

  std::vector<Json> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  WsTestClient ws_;
  mutable std::mutex mu_;
  std::vector<Json> messages_;
  std::thread reader_;
};

class ExtBTEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    torrent::testing::TorrentRecipe upload_recipe;
    upload_recipe.name = "uploaded";
    upload_recipe.files = {{"a.bin", 300000}, {"sub/b.bin", 200000}};
    upload_recipe.piece_length = 32768;
    upload_recipe.seed = 31;
    uploaded_ = torrent::testing::MakeTorrent(upload_recipe, content_.path());
    torrent::testing::TorrentRecipe magnet_recipe = upload_recipe;
    magnet_recipe.name = "magnet";
    magnet_recipe.files = {{"m.bin", 400000}};
    magnet_recipe.seed = 32;
    magnet_recipe.flavor = torrent::testing::Flavor::kV1;
    magnet_ = torrent::testing::MakeTorrent(magnet_recipe, content_.path());
    ASSERT_FALSE(uploaded_.metainfo.empty());
    ASSERT_FALSE(magnet_.metainfo.empty());

    std::vector<std::string> hashes = trackerHashes(uploaded_);
    for (auto& h : trackerHashes(magnet_)) hashes.push_back(h);
    tracker_ = std::make_unique<qorv::testing::OpentrackerServer>(hashes, kTrackerIP);
    ASSERT_TRUE(tracker_->ok());
    seeder_ = std::make_unique<torrent::testing::LoopbackSession>(kSeederIP);
    for (const GeneratedTorrent* t : {&uploaded_, &magnet_}) {
      lt::torrent_handle h = torrent::testing::AddSeed(*seeder_, t->info, t->save_dir);
      h.add_tracker(lt::announce_entry(tracker_->HTTPURL()));
      h.force_reannounce();
    }

    manager::DownloadManagerOptions options;
    options.data_dir = data_.path();
    options.headless = true;
    options.extension_server_factory = ExtensionAPIServerFactory(&server_);
    manager_ = manager::DownloadManager::Create(options);
    port_ = qorv::testing::FreePort();
    auto s = std::make_unique<config::AppSettings>(manager_->GetSettings());
    s->DefaultSavePath = downloads_.path();
    s->ExtensionAPIToken = kToken;
    s->ExtensionAPIPort = port_;
    config::BTSettings& bt = s->BT;
    qorv::testing::UseOfflineBTSettings(bt, downloads_.path(), kEngineIP, qorv::testing::FreePort(kEngineIP),
                                        tracker_->HTTPURL());
    bt.SeedAfterDownload = false;
    ASSERT_TRUE(manager::DownloadManagerTestPeer(*manager_).Settings().Update(std::move(s)));
    manager_->SetContext(Context::Background());
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Start("", 0));
  }

  void TearDown() override {
    if (manager_) { EXPECT_TRUE(manager_->Shutdown()); }
  }

  ExtReply call(http::verb method, const std::string& path, std::string body = {},
                std::map<std::string, std::string> headers = bearer(kToken)) {
    return extRequest(port_, method, "/ext/v1" + path, std::move(body), headers, 40s);
  }

  ExtReply uploadTorrent(const std::string& metainfo) {
    const std::string form = "--QorvForm\r\nContent-Disposition: form-data; name=\"torrent\"; filename=\"up.torrent\"\r\n"
                             "Content-Type: application/x-bittorrent\r\n\r\n" +
                             metainfo + "\r\n--QorvForm--\r\n";
    auto headers = bearer(kToken);
    headers["Content-Type"] = "multipart/form-data; boundary=QorvForm";
    return call(http::verb::post, "/bt/inspections/torrent", form, headers);
  }

  // Creates a started task from the preview with every non-padding file
  // selected, as the extension does; gives its id.
  std::string createTask(const Json& preview) {
    Json files = Json::array();
    for (const Json& f : preview["metadata"]["files"]) {
      if (!f.value("padding", false)) files.push_back({{"index", f["index"]}, {"priority", "normal"}});
    }
    const Json request = {{"preview_token", preview["token"]}, {"files", files}, {"start", true}};
    ExtReply created = call(http::verb::post, "/bt/tasks", request.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.json.value("started", false), true) << created.body;
    return created.json["task"].value("id", "");
  }

  // Polls the task until it is "completed"; gives its last summary.
  Json waitCompleted(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + kCompleteWithin;
    Json task;
    while (std::chrono::steady_clock::now() < deadline) {
      ExtReply r = call(http::verb::get, "/bt/tasks/" + id);
      EXPECT_EQ(r.status, 200) << r.body;
      task = r.json["task"];
      if (task.value("status", "") == "completed" || task.value("status", "") == "failed") return task;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "task " << id << " did not complete: " << task.dump();
    return task;
  }

  // Every content file of the torrent was written below the save folder
  // with the seeder's bytes.
  void expectContentOnDisk(const GeneratedTorrent& t) {
    const lt::file_storage& fs = t.info->files();
    for (lt::file_index_t i : fs.file_range()) {
      if (fs.pad_file_at(i)) continue;
      const std::string rel = fs.file_path(i);
      SCOPED_TRACE(rel);
      const std::string got = fileBytes(JoinPath(downloads_.path(), rel));
      EXPECT_EQ(static_cast<int64_t>(got.size()), fs.file_size(i));
      EXPECT_TRUE(got == fileBytes(JoinPath(t.save_dir, rel))) << "content differs";
    }
  }

  qorv::testing::TempDir content_, data_, downloads_;
  GeneratedTorrent uploaded_, magnet_;
  std::unique_ptr<qorv::testing::OpentrackerServer> tracker_;
  std::unique_ptr<torrent::testing::LoopbackSession> seeder_;
  std::unique_ptr<manager::DownloadManager> manager_;
  ExtensionAPIServer* server_ = nullptr;
  int port_ = 0;
};

// The summaries of one BitTorrent task in the stream's bt_task_updated
// messages, in order.
std::vector<Json> btUpdatesOf(const std::vector<Json>& messages, const std::string& id) {
  std::vector<Json> out;
  for (const Json& m : messages) {
    if (m.is_object() && m.value("type", "") == "bt_task_updated" && m["bt_task"].value("id", "") == id) {
      out.push_back(m["bt_task"]);
    }
  }
  return out;
}

TEST_F(ExtBTEndToEndTest, UploadedTorrentAndInspectedMagnetBecomeTasksThatComplete) {
  EXPECT_EQ(call(http::verb::get, "/ping").json.value("bt_available", false), true);
  auto stream = std::make_unique<StreamRecorder>(port_);

  // The .torrent as the browser hands it over: a form with one file field.
  ExtReply up = uploadTorrent(uploaded_.metainfo);
  ASSERT_EQ(up.status, 201) << up.body;
  const Json& upload_preview = up.json["preview"];
  EXPECT_EQ(upload_preview["metadata"]["info_hash_v2"], uploaded_.info_hash_v2);
  const std::string upload_id = createTask(upload_preview);
  ASSERT_FALSE(upload_id.empty());

  // The magnet names the seeder directly; its metadata comes from it.
  const std::string link = "magnet:?xt=urn:btih:" + magnet_.info_hash_v1 + "&dn=magnet&x.pe=" + kSeederIP + ":" +
                           std::to_string(seeder_->Endpoint().port());
  ExtReply started = call(http::verb::post, "/bt/inspections/magnet", Json({{"magnet_uri", link}}).dump());
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.json["status"], "pending");
  const std::string op = started.json.value("operation_id", "");
  ExtReply waited;
  for (int i = 0; i < 4; ++i) {
    waited = call(http::verb::get, "/bt/inspections/" + op + "/wait?timeout_ms=10000");
    if (waited.status != 202) break;
  }
  ASSERT_EQ(waited.status, 200) << waited.body;
  EXPECT_EQ(waited.json["preview"]["metadata"]["info_hash_v1"], magnet_.info_hash_v1);
  EXPECT_EQ(waited.json["preview"]["metadata"]["source_type"], "magnet");
  const std::string magnet_id = createTask(waited.json["preview"]);
  ASSERT_FALSE(magnet_id.empty());

  for (const auto& [id, torrent] : {std::pair{upload_id, &uploaded_}, std::pair{magnet_id, &magnet_}}) {
    SCOPED_TRACE(id);
    const Json done = waitCompleted(id);
    ASSERT_EQ(done.value("status", ""), "completed") << done.dump();
    EXPECT_EQ(done["progress"], 100.0);
    EXPECT_EQ(done["selected_completed"], done["selected_size"]);
    expectContentOnDisk(*torrent);
  }
  const ExtReply listed = call(http::verb::get, "/bt/tasks?state=completed");
  EXPECT_EQ(listed.json["tasks"].size(), 2u) << listed.body;

  // The stream saw both tasks change, up to their completion, after its two
  // first snapshots.
  ASSERT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto msgs = stream->Messages();
      auto last_status = [&](const std::string& id) {
        auto updates = btUpdatesOf(msgs, id);
        return updates.empty() ? std::string() : updates.back().value("status", "");
      };
      if (last_status(upload_id) == "completed" && last_status(magnet_id) == "completed") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }()) << Json(stream->Messages()).dump();
  const auto msgs = stream->Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "tasks_snapshot");
  EXPECT_EQ(msgs[1]["type"], "bt_tasks_snapshot");
  EXPECT_FALSE(msgs[1].contains("bt_tasks"));
  EXPECT_GT(btUpdatesOf(msgs, upload_id).size(), 1u);

  // Shutdown closes the stream, which ends the recorder.
  EXPECT_TRUE(manager_->Shutdown());
  stream.reset();
}

}  // namespace
}  // namespace qorv::remote
