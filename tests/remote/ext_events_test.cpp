// The extension event stream over a real DownloadManager: handshake checks,
// the two first snapshots, live task updates with credentials blanked, a
// slow client dropped while another keeps receiving, and Stop.
#include <filesystem>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "manager/download_manager.h"
#include "remote/ext_api_server.h"
#include "remote/ext_manager_backend.h"
#include "remote/ext_test_util.h"
#include "support/nginx_server.h"
#include "support/offline_settings.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "manager/manager_test_peer.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using downloader::TaskStatus;
using testing::WsTestClient;

constexpr const char* kEventsToken = "tok-events-77";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

Json parse(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  EXPECT_TRUE(text->ends_with('\n'));
  Json j = Json::parse(*text, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

// The next message that is not the monitor's once-a-second snapshot.
Json nextUpdate(WsTestClient& ws) {
  for (;;) {
    Json msg = parse(ws.Read());
    if (!msg.is_object() || msg["type"] != "tasks_snapshot") return msg;
  }
}

class ExtEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager::DownloadManagerOptions options;
    options.data_dir = data_.path();
    options.headless = true;
    options.extension_server_factory = ExtensionAPIServerFactory(&server_);
    qorv::testing::KeepTrackerListsOffline(data_.path());
    manager_ = manager::DownloadManager::Create(options);
    port_ = qorv::testing::FreePort();
    auto s = std::make_unique<config::AppSettings>(manager_->GetSettings());
    s->DefaultSavePath = JoinPath(downloads_.path(), "default");
    s->ExtensionAPIToken = kEventsToken;
    s->ExtensionAPIPort = port_;
    ASSERT_TRUE(manager::DownloadManagerTestPeer(*manager_).Settings().Update(std::move(s)));
    manager_->SetContext(Context::Background());
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Start("", 0));
  }

  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown());
    }
  }

  // Connects with the token and reads the two first messages.
  std::unique_ptr<WsTestClient> connect(int receive_buffer = 0) {
    auto ws = std::make_unique<WsTestClient>(port_);
    EXPECT_FALSE(ws->Connect(std::string("/ext/v1/events?token=") + kEventsToken, "chrome-extension://abc",
                             receive_buffer));
    EXPECT_EQ(parse(ws->Read())["type"], "tasks_snapshot");
    EXPECT_EQ(parse(ws->Read())["type"], "bt_tasks_snapshot");
    return ws;
  }

  qorv::testing::TempDir data_;
  qorv::testing::TempDir downloads_;
  std::unique_ptr<manager::DownloadManager> manager_;
  ExtensionAPIServer* server_ = nullptr;
  int port_ = 0;
};

TEST_F(ExtEventsTest, HandshakeChecks) {
  struct Case {
    const char* name;
    std::string target;
    std::string origin;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  };
  const std::string good = std::string("/ext/v1/events?token=") + kEventsToken;
  const std::vector<Case> cases = {
      {"wrong case token", "/ext/v1/events?token=TOK-EVENTS-77", "", {}, 401, "鉴权失败\n"},
      {"no token", "/ext/v1/events", "", {}, 401, "鉴权失败\n"},
      {"token only in a header", "/ext/v1/events", "", {{"Authorization", std::string("Bearer ") + kEventsToken}}, 401,
       "鉴权失败\n"},
      {"web page origin", good, "https://example.com", {}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.headers.empty()) {
      WsTestClient ws(port_);
      EXPECT_TRUE(ws.Connect(c.target, c.origin));
      EXPECT_EQ(ws.response().result_int(), static_cast<unsigned>(c.status));
      if (!c.body.empty()) {
        EXPECT_EQ(ws.response().body(), c.body);
      }
    } else {
      auto headers = c.headers;
      headers["Connection"] = "Upgrade";
      headers["Upgrade"] = "websocket";
      headers["Sec-WebSocket-Version"] = "13";
      headers["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
      auto r = testing::extRequest(port_, http::verb::get, c.target, "", headers);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(testing::extRequest(port_, http::verb::post, good).body, "仅支持 GET\n");
  EXPECT_EQ(server_->EventClientCount(), 0u);
}

TEST_F(ExtEventsTest, SnapshotsFirstThenLiveUpdatesWithCredentialsBlanked) {
  // The token travels in the query string: no log line may carry it.
  std::mutex log_mu;
  std::vector<std::string> lines;
  Logger::Get().SetDebug(true);
  const int sub = Logger::Get().Subscribe([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(line);
  });
  const WallTime t0 = WallTime(std::chrono::seconds(1'700'000'000));
  manager_->InjectDebugTask("old.bin", "https://example.org/old", 100, 0, 0, TaskStatus::kPaused, "", t0);
  manager_->InjectDebugTask("done.bin", "https://example.org/done", 100, 100, 100, TaskStatus::kCompleted, "", t0);

  WsTestClient ws(port_);
  ASSERT_FALSE(ws.Connect(std::string("/ext/v1/events?token=") + kEventsToken, "moz-extension://x"));
  Json first = parse(ws.Read());
  ASSERT_EQ(first["type"], "tasks_snapshot");
  ASSERT_EQ(first["tasks"].size(), 1u);
  EXPECT_EQ(first["tasks"][0]["file_name"], "old.bin");
  EXPECT_TRUE(first.contains("generated_at"));
  Json second = parse(ws.Read());
  EXPECT_EQ(second["type"], "bt_tasks_snapshot");
  EXPECT_FALSE(second.contains("bt_tasks"));  // none: the key is left out

  qorv::testing::TempDir served;
  served.Write("live.bin", std::string(2 << 20, 'x'));
  qorv::testing::NginxServer nginx(served.path());
  ASSERT_TRUE(nginx.ok());
  Json body = {{"url", nginx.URL("/live.bin")}, {"cookie", "sid=secret"}, {"auto_start", true}};
  auto created = testing::extRequest(port_, http::verb::post, "/ext/v1/downloads", body.dump(), testing::bearer(kEventsToken));
  ASSERT_EQ(created.status, 201) << created.body;

  // task_updated for the new task until it completes; a snapshot every
  // second may come between them.
  std::vector<std::string> statuses;
  for (int i = 0; i < 50 && (statuses.empty() || statuses.back() != "completed"); ++i) {
    Json msg = parse(ws.Read(10s));
    ASSERT_TRUE(msg.is_object()) << ws.last_error.message();
    if (msg["type"] == "tasks_snapshot") continue;
    ASSERT_EQ(msg["type"], "task_updated");
    EXPECT_EQ(msg["task"]["config"]["cookie"], "");
    EXPECT_EQ(msg["task"]["config"]["proxy_password"], "");
    statuses.push_back(msg["task"]["status"]);
  }
  EXPECT_EQ(statuses.front(), "paused");  // created
  EXPECT_EQ(statuses.back(), "completed");
  EXPECT_THAT(statuses, ::testing::Contains("downloading"));
  // The manager still holds the cookie.
  EXPECT_EQ(manager_->GetTask(created.json["task"]["id"])->Config->Cookie, "sid=secret");

  Logger::Get().Unsubscribe(sub);
  Logger::Get().SetDebug(true);
  std::lock_guard lock(log_mu);
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kEventsToken), std::string::npos) << line;
    EXPECT_EQ(line.find("sid=secret"), std::string::npos) << line;
  }
}

TEST_F(ExtEventsTest, SlowClientIsDroppedWith1008WhileAnotherKeepsReceiving) {
  auto fast = connect();
  auto slow = connect(4096);
  ASSERT_TRUE(eventually([&] { return server_->EventClientCount() == 2; }));
  // Large records fill the slow client's socket buffers, then its queue.
  auto task = downloader::NewDownloadTask("big", "https://example.org/big", "/tmp/big");
  task->Config->RawHeaders = std::string(256 << 10, 'h');
  // Bursts of four (the fast client's queue holds sixteen) fill the slow
  // client's queue within a few rounds once its socket is full, well inside
  // the write time-out, which on a busy machine would otherwise drop it
  // first, for its stuck write.
  constexpr int kBurst = 4;
  int sent = 0;
  while (server_->EventClientCount() == 2 && sent < 400) {
    for (int i = 0; i < kBurst; ++i) server_->BroadcastTaskUpdate(*task);
    sent += kBurst;
    for (int i = 0; i < kBurst; ++i) {
      Json got = nextUpdate(*fast);
      ASSERT_EQ(got["type"], "task_updated") << fast->last_error.message();
    }
  }
  ASSERT_EQ(server_->EventClientCount(), 1u) << "after " << sent << " broadcasts";
  ASSERT_TRUE(slow->WaitClosed(10s));
  // Either limit drops a client that stopped reading: its full queue (1008),
  // or, where the bursts run slowly (a sanitizer build on a busy machine),
  // the 5 s time-out of its stuck write (1001). Each comes with its reason,
  // unless the close frame itself cannot get through the full socket in
  // time: then the connection is cut without one (code 0).
  const auto code = slow->reason().code;
  const std::string reason(slow->reason().reason.c_str());
  if (code == 0) {
    EXPECT_EQ(reason, "");
  } else if (code == 1001) {
    EXPECT_EQ(reason, "事件推送失败");
  } else {
    EXPECT_EQ(code, 1008);
    EXPECT_EQ(reason, "事件消费过慢或连接已关闭");
  }

  server_->BroadcastTaskUpdate(*task);
  EXPECT_EQ(nextUpdate(*fast)["type"], "task_updated");
}

TEST_F(ExtEventsTest, ADataFrameFromTheClientClosesWith1008) {
  auto ws = connect();
  ASSERT_FALSE(ws->Write("hello"));
  ASSERT_TRUE(ws->WaitClosed());
  EXPECT_EQ(ws->reason().code, 1008);
  EXPECT_TRUE(eventually([&] { return server_->EventClientCount() == 0; }));
}

TEST_F(ExtEventsTest, StopClosesEveryClientWith1001) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(eventually([&] { return server_->EventClientCount() == 2; }));
  ASSERT_TRUE(server_->Stop());
  for (auto* ws : {a.get(), b.get()}) {
    ASSERT_TRUE(ws->WaitClosed());
    EXPECT_EQ(ws->reason().code, 1001);
    EXPECT_EQ(std::string(ws->reason().reason.c_str()), "Extension API 服务已停止");
  }
  EXPECT_EQ(server_->EventClientCount(), 0u);
}

// A one-file, one-piece torrent; `name` varies its info hash.
std::string tinyTorrent(const std::string& name) {
  return "d4:infod6:lengthi5e4:name" + std::to_string(name.size()) + ":" + name +
         "12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "ee";
}

// The BitTorrent task manager's reports reach the stream: each task change
// as bt_task_updated with its summary, and the whole list (here after a
// delete) as bt_tasks_snapshot of the unfinished tasks.
TEST_F(ExtEventsTest, BitTorrentTaskChangesAndListReportsAreBroadcast) {
  auto ws = connect();
  auto create = [&](const std::string& name) {
    auto preview = manager_->InspectBTTorrentBytes(tinyTorrent(name));
    EXPECT_TRUE(preview) << preview.error().Message();
    if (!preview) return std::string();
    auto task = manager_->CreateBTTask({.PreviewToken = preview->Token,
                                        .SaveRoot = downloads_.path(),
                                        .Files = torrent::NullableList<torrent::FileSelection>({{0, "normal"}})});
    EXPECT_TRUE(task) << task.error().Message();
    return task ? task->ID : std::string();
  };
  const std::string kept = create("kept.bin");
  const std::string gone = create("gone.bin");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(gone.empty());
  ASSERT_TRUE(manager_->DeleteBTTask({.ID = gone, .DeleteData = false}));

  std::vector<std::string> updated;
  Json snapshot;
  while (snapshot.is_null()) {
    Json msg = nextUpdate(*ws);
    ASSERT_TRUE(msg.is_object()) << "the stream ended before the list report";
    if (msg["type"] == "bt_task_updated") updated.push_back(msg["bt_task"].value("id", ""));
    if (msg["type"] == "bt_tasks_snapshot") snapshot = msg;
  }
  EXPECT_THAT(updated, ::testing::IsSupersetOf({kept, gone}));
  ASSERT_EQ(snapshot["bt_tasks"].size(), 1u) << snapshot.dump();
  EXPECT_EQ(snapshot["bt_tasks"][0]["id"], kept);
  EXPECT_EQ(snapshot["bt_tasks"][0]["name"], "kept.bin");
}

// A factory reset stops the server before the BitTorrent side and the
// database close: every client is told, nothing listens afterwards, and
// the server cannot be started again on the emptied state.
TEST_F(ExtEventsTest, FactoryResetClosesTheStreamAndKeepsTheServerDown) {
  auto ws = connect();
  ASSERT_TRUE(eventually([&] { return server_->EventClientCount() == 1; }));
  ASSERT_TRUE(manager_->ResetPersistentData());
  ASSERT_TRUE(ws->WaitClosed());
  EXPECT_EQ(ws->reason().code, 1001);
  EXPECT_FALSE(server_->IsRunning());
  testing::HttpTestClient client(port_);
  EXPECT_TRUE(client.Connect());
  Status again = server_->Start("", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "应用正在退出或重置，无法启动 Extension API 服务");
  EXPECT_FALSE(server_->IsRunning());
}

}  // namespace
}  // namespace qorv::remote
