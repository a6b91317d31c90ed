// A userscript-style client drives real downloads from a local nginx
// through the aria2 server over plain HTTP POSTs, against a real
// DownloadManager.
#include <filesystem>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_util.h"
#include "downloader/checksum.h"
#include "manager/download_manager.h"
#include "remote/aria2_manager_backend.h"
#include "remote/aria2_rpc_server.h"
#include "remote/aria2_rpc_test_util.h"
#include "support/file_content.h"
#include "support/nginx_server.h"
#include "support/offline_settings.h"
#include "support/temp_dir.h"
#include "manager/manager_test_peer.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;

// SetUp stores this token in the settings and call() sends it, so both must use the same constant.
constexpr const char* kE2EToken = "tok-e2e-7f3a";

using qorv::testing::FileSHA256;
using qorv::testing::RandomBytes;

// Runs a real manager with an aria2 server inside it, and two nginx servers that share one folder:
// a fast one for downloads that should finish and a throttled one for a task that must still be
// running when it is paused. Tests write a file into served_, add its URL over RPC and poll the
// status.
class Aria2DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qorv::testing::NginxOptions fast;
    // Proves that the "header" option reaches every request of the task.
    fast.extra_server_config = "location /guarded/ { if ($http_x_qorv_test != \"yes\") { return 403; } }";
    fast_ = std::make_unique<qorv::testing::NginxServer>(served_.path(), fast);
    ASSERT_TRUE(fast_->ok());
    qorv::testing::NginxOptions slow;
    // A loopback address of its own keeps this server apart from the fast one, while both serve
    // the same files.
    slow.ip = "127.0.0.2";
    // nginx applies the limit to each response: at 128 KiB a second, 8 MiB over one connection
    // takes about 64 seconds, which leaves time to see the task active and pause it.
    slow.limit_rate = "128k";
    slow_ = std::make_unique<qorv::testing::NginxServer>(served_.path(), slow);
    ASSERT_TRUE(slow_->ok());
    std::filesystem::create_directories(served_.File("guarded"));

    manager::DownloadManagerOptions options;
    options.data_dir = data_.path();
    options.headless = true;
    // The manager calls this to make its server. The lambda captures the fixture, so the fixture
    // must outlive the manager; the member order below takes care of that.
    options.aria2_server_factory = [this](manager::DownloadManager& m, manager::ManagerHooks hooks) {
      // The UI emitter of a headless manager is empty; record what the
      // server sends through it.
      hooks.emit_event = [this](const std::string& name, const Json& payload) {
        // Events arrive on the threads that serve requests, so tests must take the same lock
        // before they read events_.
        std::lock_guard lock(mu_);
        events_.emplace_back(name, payload);
      };
      // Kept to reach the server's own listen address and state.
      auto server = std::make_unique<Aria2RPCServer>(NewDownloadManagerAria2Backend(m, std::move(hooks)));
      // Ownership goes to the manager on return. This plain pointer is valid only while manager_
      // exists.
      server_ = server.get();
      return server;
    };
    qorv::testing::KeepTrackerListsOffline(data_.path());
    manager_ = manager::DownloadManager::Create(options);
    // The settings are copied, changed and handed back as a whole. The token and the download
    // folder must be in place before the server starts to answer calls.
    auto s = std::make_unique<config::AppSettings>(manager_->GetSettings());
    s->DefaultSavePath = JoinPath(downloads_.path(), "default");
    s->Aria2RPCToken = kE2EToken;
    s->Aria2AutoStart = true;
    ASSERT_TRUE(manager::DownloadManagerTestPeer(*manager_).Settings().Update(std::move(s)));
    manager_->SetContext(Context::Background());

    // The manager built the server (disabled in the settings, so not
    // started); start it on a free port as the UI's start would.
    ASSERT_NE(server_, nullptr);
    // Port 0 lets the system choose a free port, so the real one has to be read back from the
    // listen address.
    ASSERT_TRUE(server_->Start(0));
    port_ = testing::portOf(server_->ListenAddress());
  }

  // SetUp can stop early at a failed assertion, so both pointers are tested before use. The server
  // may still be asked for its state after the shutdown because the manager object, its owner, is
  // destroyed only later, with the fixture.
  void TearDown() override {
    // Shutdown stops the server.
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown());
    }
    if (server_) {
      EXPECT_FALSE(server_->IsRunning());
    }
  }

  // The params must be an array: the token is inserted as its first element, ahead of the method's
  // own arguments.
  Json call(const std::string& method, Json params) {
    params.insert(params.begin(), std::string("token:") + kE2EToken);
    return testing::rpcCall(port_, method, std::move(params));
  }

  // Gives the status name, or the error text if the call failed. A test can thus wait for a status
  // or compare a refusal through the same helper.
  std::string status(const std::string& gid) {
    Json r = call("aria2.tellStatus", Json::array({gid, {"status"}}));
    return r["result"].is_object() ? r["result"].value("status", "") : r["error"].value("message", "");
  }

  bool waitStatus(const std::string& gid, const std::string& want, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (status(gid) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline, since the status may have changed during the final sleep.
    return status(gid) == want;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Callers check
  // for an empty GID and stop there.
  std::string addUri(const std::string& url, Json options) {
    Json r = call("aria2.addUri", Json::array({{url}, std::move(options)}));
    EXPECT_TRUE(r["result"].is_string()) << r.dump();
    return r.value("result", "");
  }

  // Keeps the order of the reply, which the paging tests rely on. A record without a gid becomes
  // an empty text and so shows up as a mismatch.
  std::vector<std::string> gids(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["result"]) out.push_back(r.value("gid", ""));
    return out;
  }

  // Members are destroyed in reverse order, so the manager goes first, while the event list, its
  // mutex, the web servers and the folders still exist.
  qorv::testing::TempDir served_;
  qorv::testing::TempDir data_;
  qorv::testing::TempDir downloads_;
  std::unique_ptr<qorv::testing::NginxServer> fast_;
  std::unique_ptr<qorv::testing::NginxServer> slow_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;  // outlives the manager
  std::unique_ptr<manager::DownloadManager> manager_;
  Aria2RPCServer* server_ = nullptr;  // owned by the manager
  int port_ = 0;
};

// The guarded location answers 403 without the test header, so completion alone shows that the
// header was sent. The hash comparison then shows that the pieces of the 6 MiB file were put
// together correctly.
TEST_F(Aria2DownloadTest, AddUriWithOptionsDownloadsTheExactFile) {
  const std::string content = RandomBytes(6 << 20, 11);
  served_.Write("guarded/source.bin", content);
  const std::string dir = JoinPath(downloads_.path(), "chosen");
  std::filesystem::create_directories(dir);

  std::string gid = addUri(fast_->URL("/guarded/source.bin"),
                           {{"out", "copy.bin"}, {"dir", dir}, {"header", {"X-Qorv-Test: yes"}}, {"split", "4"}});
  ASSERT_FALSE(gid.empty());
  ASSERT_TRUE(waitStatus(gid, "complete")) << status(gid);

  const std::string path = JoinPath(dir, "copy.bin");
  EXPECT_EQ(FileSHA256(path), FileSHA256(served_.File("guarded/source.bin")));
  Json rec = call("aria2.tellStatus", Json::array({gid}))["result"];
  EXPECT_EQ(rec["gid"], gid);
  EXPECT_EQ(rec["totalLength"], std::to_string(content.size()));
  EXPECT_EQ(rec["completedLength"], std::to_string(content.size()));
  EXPECT_EQ(rec["dir"], dir);
  EXPECT_EQ(rec["files"][0]["path"], path);
  EXPECT_EQ(rec["files"][0]["uris"][0]["uri"], fast_->URL("/guarded/source.bin"));
  EXPECT_FALSE(rec.contains("errorCode"));

  // The same URL again is a duplicate, whatever the task's status.
  Json dup = call("aria2.addUri", Json::array({{fast_->URL("/guarded/source.bin")}}));
  EXPECT_EQ(dup["error"]["message"], "任务已存在");
  std::lock_guard lock(mu_);
  ASSERT_FALSE(events_.empty());
  // The event is read right after the reply, so it has to be emitted before the reply is sent.
  EXPECT_EQ(events_.back().first, "aria2_task_exists");
}

// Only the last element of the out option is kept: "../../escape/passwd" in the folder "inside"
// becomes "inside/passwd". The task is added paused because only its path matters.
TEST_F(Aria2DownloadTest, OutKeepsItsLastElementAndARelativeDirFailsInCreation) {
  served_.Write("named.bin", RandomBytes(4096, 13));
  const std::string dir = JoinPath(downloads_.path(), "inside");
  std::filesystem::create_directories(dir);
  std::string gid = addUri(fast_->URL("/named.bin"), {{"out", "../../escape/passwd"}, {"dir", dir}, {"pause", true}});
  ASSERT_FALSE(gid.empty());
  Json rec = call("aria2.tellStatus", Json::array({gid}))["result"];
  EXPECT_EQ(rec["files"][0]["path"], JoinPath(dir, "passwd"));

  // The added query makes this a different URL. With the first one the duplicate check would
  // answer before the folder was looked at.
  Json relative = call("aria2.addUri", Json::array({{fast_->URL("/named.bin?again")}, {{"dir", "downloads"}}}));
  EXPECT_EQ(relative["error"]["code"], 1);
  const std::string want = "保存路径必须是绝对路径（如 D:\\Downloads），当前输入: downloads";
  // The RPC caller gets the reason behind a prefix, while the UI event below carries the bare
  // reason next to the URL.
  EXPECT_EQ(relative["error"]["message"], "创建任务失败: " + want);
  std::lock_guard lock(mu_);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().first, "aria2_task_error");
  EXPECT_EQ(events_.back().second["error"], want);
  EXPECT_EQ(events_.back().second["url"], fast_->URL("/named.bin?again"));
}

TEST_F(Aria2DownloadTest, TorrentBytesThatAreNotMetainfoAreRefusedAndReported) {
  // "d4:infoe": a dictionary whose info is not a dictionary.
  Json torrent = call("aria2.addTorrent", Json::array({"ZDQ6aW5mb2Vl"}));
  ASSERT_TRUE(torrent["error"].is_object()) << torrent.dump();
  EXPECT_EQ(torrent["error"]["message"].get<std::string>().rfind("BT_INVALID_METAINFO", 0), 0u) << torrent.dump();
  std::lock_guard lock(mu_);
  ASSERT_EQ(events_.size(), 1u);
  // A torrent sent as bytes has no URL, so the event carries this fixed word in its place.
  EXPECT_EQ(events_[0].second["url"], "torrent");
}

TEST_F(Aria2DownloadTest, PauseUnpauseAndRemoveMoveThroughTheStatuses) {
  served_.Write("slow.bin", RandomBytes(8 << 20, 12));
  std::string gid = addUri(slow_->URL("/slow.bin"), {{"pause", "true"}});
  ASSERT_FALSE(gid.empty());
  // Checked without waiting: the pause option must hold by the time the addUri reply arrives.
  EXPECT_EQ(status(gid), "paused");
  EXPECT_EQ(gids(call("aria2.tellWaiting", Json::array())), std::vector<std::string>{gid});

  EXPECT_EQ(call("aria2.unpause", Json::array({gid}))["result"], gid);
  // Unpausing answers at once but the start takes a moment, so the test has to wait for the status
  // before it asks for the active list.
  ASSERT_TRUE(waitStatus(gid, "active", 20s));
  EXPECT_EQ(gids(call("aria2.tellActive", Json::array({{"gid"}}))), std::vector<std::string>{gid});

  EXPECT_EQ(call("aria2.pause", Json::array({gid}))["result"], gid);
  ASSERT_TRUE(waitStatus(gid, "paused", 20s));
  // A paused task belongs to the waiting list, never to the stopped one.
  EXPECT_TRUE(gids(call("aria2.tellStopped", Json::array())).empty());
  EXPECT_EQ(call("aria2.pause", Json::array({gid}))["result"], gid);  // already paused

  // The path must be read before the removal, since the GID is unknown afterwards.
  std::string path = call("aria2.tellStatus", Json::array({gid}))["result"]["files"][0]["path"];
  EXPECT_EQ(call("aria2.forceRemove", Json::array({gid}))["result"], gid);
  EXPECT_EQ(status(gid), "GID 不存在: " + gid);
  EXPECT_TRUE(std::filesystem::exists(path)) << "remove keeps the data";
}

// Each download finishes before the next is added, so the order of creation is certain. With three
// finished tasks, offset -1 and count 1 gives the newest, offset 1 and count 5 gives the last two,
// and offset 3 lies past the end and gives an empty list.
TEST_F(Aria2DownloadTest, TellStoppedPagesOldestFirst) {
  std::vector<std::string> done;
  for (int i = 0; i < 3; ++i) {
    std::string name = "small" + std::to_string(i) + ".bin";
    served_.Write(name, RandomBytes(64 << 10, 20 + i));
    done.push_back(addUri(fast_->URL("/" + name), Json::object()));
    ASSERT_TRUE(waitStatus(done.back(), "complete")) << status(done.back());
  }
  struct Case {
    Json params;
    std::vector<std::string> want;
  } cases[] = {
      {Json::array(), done},
      {Json::array({-1, 1}), {done[2]}},
      {Json::array({1, 1}), {done[1]}},
      {Json::array({"1", 5, {"gid", "status"}}), {done[1], done[2]}},
      {Json::array({3}), {}},
      {Json::array({0, 0}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gids(call("aria2.tellStopped", c.params)), c.want) << c.params.dump();
  // Comparing the whole record shows that a key list leaves nothing else in it.
  Json keyed = call("aria2.tellStopped", Json::array({0, 1, {"gid", "status"}}))["result"];
  EXPECT_EQ(keyed, Json::parse(R"([{"gid":")" + done[0] + R"(","status":"complete"}])"));
}

}  // namespace
}  // namespace qorv::remote
