// The BitTorrent roads of the aria2 server, driven over HTTP against an
// in-memory backend: magnet links and torrent files become tasks from their
// previews (always released), and BitTorrent tasks are listed, described
// and controlled like HTTP/FTP ones.
#include <future>
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/aria2_fake_backend.h"
#include "remote/aria2_rpc_server.h"
#include "remote/aria2_rpc_test_util.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeAria2Backend;
using testing::HttpTestClient;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
constexpr const char* kTorrentText = "ZDQ6aW5mb2Vl";  // the bytes are the backend's business

class Aria2BTMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeAria2Backend>();
    backend_->bt_facade = true;
    backend_->settings.BT.DefaultSavePath = "/bt";
    backend_->preview.Token = "tok";
    for (int i = 0; i < 3; ++i) {
      torrent::File f;
      f.Index = i;
      f.Priority = "normal";
      f.Padding = i == 1;
      backend_->preview.Meta.Files.push_back(f);
    }
    server_ = std::make_unique<Aria2RPCServer>(backend_);
    ASSERT_TRUE(server_->Start(0));
    port_ = testing::portOf(server_->ListenAddress());
  }

  Json call(const std::string& method, Json params) {
    params.insert(params.begin(), "token:secret");
    return testing::rpcCall(port_, method, std::move(params));
  }

  void addBTTask(const std::string& id, std::string_view status, int64_t created_seconds) {
    torrent::Task t;
    t.ID = id;
    t.Status = std::string(status);
    t.CreatedTime = WallTime(std::chrono::seconds(created_seconds));
    std::lock_guard lock(backend_->mu);
    backend_->bt_tasks[id] = t;
  }

  std::shared_ptr<FakeAria2Backend> backend_;
  std::unique_ptr<Aria2RPCServer> server_;
  int port_ = 0;
};

TEST_F(Aria2BTMethodsTest, AddTorrentCreatesFromThePreviewAndStartsIt) {
  Json reply = call("aria2.addTorrent", Json::array({kTorrentText, Json::array(),
                                                     {{"select-file", "1,3"},
                                                      {"dir", " /mine "},
                                                      {"seed-time", 2},
                                                      {"stream-piece-selector", "inorder"}}}));
  ASSERT_EQ(reply["result"], "2000") << reply.dump();
  backend_->JoinBackground();
  std::lock_guard lock(backend_->mu);
  ASSERT_EQ(backend_->bt_created.size(), 1u);
  const auto& req = backend_->bt_created[0];
  EXPECT_EQ(req.PreviewToken, "tok");
  EXPECT_EQ(req.SaveRoot, "/mine");
  ASSERT_EQ(req.Files.size(), 3u);
  EXPECT_EQ(req.Files[0].Priority, "normal");
  EXPECT_EQ(req.Files[1].Priority, "skip");
  EXPECT_EQ(req.Files[2].Priority, "normal");
  ASSERT_TRUE(req.Seed.has_value());
  EXPECT_EQ(req.Seed->MaxDuration, 120);
  EXPECT_TRUE(req.Seed->Enabled);
  EXPECT_TRUE(req.Sequential);
  EXPECT_FALSE(req.Start);
  EXPECT_THAT(backend_->released, ElementsAre("tok"));
  // The start runs on a background thread of its own, so it may come
  // before or after the window is brought forward.
  ASSERT_FALSE(backend_->calls.empty());
  EXPECT_EQ(backend_->calls.front(), "inspect bytes 9");
  EXPECT_THAT(backend_->calls, UnorderedElementsAre("inspect bytes 9", "activate", "start bt 2000"));
  EXPECT_TRUE(backend_->events.empty());
}

TEST_F(Aria2BTMethodsTest, ThePreviewIsReleasedOnEveryWayOut) {
  struct Case {
    const char* name;
    Json params;
    std::function<void()> arrange;
    std::string message;
    bool reported;  // an "aria2_task_error" event
  } cases[] = {
      {"padding chosen", Json::array({kTorrentText, {{"select-file", "2"}}}), [] {},
       "select-file 不能选择 padding 文件 2", false},
      {"bad pause", Json::array({kTorrentText, {{"pause", 2}}}), [] {}, "pause 必须是 true 或 false", false},
      {"no save folder", Json::array({kTorrentText}),
       [this] {
         backend_->settings.BT.DefaultSavePath.clear();
         backend_->settings.DefaultSavePath.clear();
       },
       "BT 保存目录为空", false},
      {"creation fails", Json::array({kTorrentText}),
       [this] { backend_->create_bt_error = Error::New("磁盘已满"); }, "创建 BT 任务失败: 磁盘已满", true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(backend_->mu);
      backend_->settings.BT.DefaultSavePath = "/bt";
      backend_->create_bt_error = Error();
      backend_->released.clear();
      backend_->events.clear();
      c.arrange();
    }
    Json reply = call("aria2.addTorrent", c.params);
    EXPECT_EQ(reply["error"]["message"], c.message) << c.name;
    std::lock_guard lock(backend_->mu);
    EXPECT_THAT(backend_->released, ElementsAre("tok")) << c.name;
    EXPECT_EQ(backend_->events.size(), c.reported ? 1u : 0u) << c.name;
    if (c.reported && !backend_->events.empty()) {
      EXPECT_EQ(backend_->events[0].first, "aria2_task_error");
      EXPECT_EQ(backend_->events[0].second["url"], "torrent");
      EXPECT_EQ(backend_->events[0].second["error"], "磁盘已满");
    }
  }
  std::lock_guard lock(backend_->mu);
  EXPECT_EQ(std::count(backend_->calls.begin(), backend_->calls.end(), "activate"), 0);
}

TEST_F(Aria2BTMethodsTest, AMagnetIsInspectedThenCreated) {
  backend_->settings.Aria2AutoStart = false;
  Json reply = call("aria2.addUri", Json::array({{kMagnet}, {{"select-file", "3"}}}));
  ASSERT_EQ(reply["result"], "2000") << reply.dump();
  std::lock_guard lock(backend_->mu);
  EXPECT_THAT(backend_->calls, ElementsAre(std::string("inspect magnet ") + kMagnet + " true", "wait insp-1",
                                           "activate"));
  EXPECT_THAT(backend_->released, ElementsAre("tok"));
  ASSERT_EQ(backend_->bt_created.size(), 1u);
  EXPECT_EQ(backend_->bt_created[0].Files[2].Priority, "normal");
}

TEST_F(Aria2BTMethodsTest, MagnetFailuresAreReportedWithTheLink) {
  // A refused start.
  backend_->magnet_error = torrent::NewErrorText(torrent::kErrInspectionBusy, "start_magnet_inspection", "", "", "忙");
  Json refused = call("aria2.addUri", Json::array({{kMagnet}}));
  EXPECT_EQ(refused["error"]["message"], "BT_INSPECTION_BUSY (start_magnet_inspection): 忙");
  // A wait that ends without metadata is cancelled; the options are read
  // only once metadata is there, so a bad one is not what fails.
  backend_->magnet_error = Error();
  backend_->wait_hook = [](const ContextPtr&) -> Result<Aria2BTPreview> {
    return Fail(torrent::NewErrorText(torrent::kErrMetadataTimeout, "wait_magnet_inspection", "", "", "超时"));
  };
  Json timeout = call("aria2.addUri", Json::array({{kMagnet}, {{"pause", "maybe"}}}));
  EXPECT_EQ(timeout["error"]["message"], "BT_METADATA_TIMEOUT (wait_magnet_inspection): 超时");
  std::lock_guard lock(backend_->mu);
  EXPECT_EQ(backend_->calls.back(), "cancel insp-1");
  ASSERT_EQ(backend_->events.size(), 2u);
  for (const auto& [name, payload] : backend_->events) {
    EXPECT_EQ(name, "aria2_task_error");
    EXPECT_EQ(payload["url"], kMagnet);
  }
  EXPECT_TRUE(backend_->bt_created.empty());
  EXPECT_TRUE(backend_->released.empty());
}

// A magnet add waits on its handler thread for the metadata; meanwhile the
// calls answered on the I/O thread (getVersion, tellStatus) and another
// handler call (remove) all answer, and the magnet's reply follows once its
// metadata is there.
TEST_F(Aria2BTMethodsTest, AMagnetWaitingForItsMetadataHoldsUpNoOtherCall) {
  std::latch waiting(1);
  std::promise<void> metadata;
  auto arrived = metadata.get_future().share();
  backend_->wait_hook = [&](const ContextPtr&) -> Result<Aria2BTPreview> {
    waiting.count_down();
    if (arrived.wait_for(30s) != std::future_status::ready) return Fail(Error::New("never released"));
    return backend_->preview;
  };
  addBTTask("b1", "paused", 1);
  HttpTestClient magnet(port_);
  ASSERT_FALSE(magnet.Connect());
  Json body = {{"jsonrpc", "2.0"}, {"id", "m"}, {"method", "aria2.addUri"},
               {"params", Json::array({"token:secret", {kMagnet}, {{"pause", "true"}}})}};
  ASSERT_FALSE(magnet.SendRaw(fmt::format("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                                          body.dump().size(), body.dump())));
  waiting.wait();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(call("aria2.getVersion", Json::array())["result"]["version"], "1.36.0");
    EXPECT_EQ(call("aria2.tellStatus", Json::array({"b1", {"status"}}))["result"]["status"], "paused");
    EXPECT_TRUE(call("aria2.remove", Json::array({"0123456789abcdef"})).contains("error"));
  }
  metadata.set_value();
  auto reply = magnet.Read(10s);
  ASSERT_TRUE(reply);
  Json got = Json::parse(reply->body());
  EXPECT_TRUE(got.contains("result")) << reply->body();
  EXPECT_EQ(got["id"], "m");
}

TEST_F(Aria2BTMethodsTest, AClientThatGoesAwayCancelsTheMagnetWait) {
  std::latch waiting(1);
  backend_->wait_hook = [&](const ContextPtr& ctx) -> Result<Aria2BTPreview> {
    waiting.count_down();
    if (!ctx->WaitFor(10s)) return Fail(Error::New("the client's end never reached the wait"));
    return Fail(torrent::NewErrorText(torrent::kErrInspectionCancelled, "wait_magnet_inspection", "", "", "已取消"));
  };
  {
    HttpTestClient client(port_);
    ASSERT_FALSE(client.Connect());
    Json body = {{"jsonrpc", "2.0"}, {"id", "q"}, {"method", "aria2.addUri"},
                 {"params", Json::array({"token:secret", {kMagnet}})}};
    ASSERT_FALSE(client.SendRaw(fmt::format("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                                            body.dump().size(), body.dump())));
    waiting.wait();
    client.Close();
  }
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    {
      std::lock_guard lock(backend_->mu);
      done = !backend_->events.empty();
    }
    if (!done) std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(backend_->mu);
  ASSERT_TRUE(done);
  EXPECT_EQ(backend_->calls.back(), "cancel insp-1");
  EXPECT_EQ(backend_->events[0].second["url"], kMagnet);
  EXPECT_EQ(backend_->events[0].second["error"], "BT_INSPECTION_CANCELLED (wait_magnet_inspection): 已取消");
  EXPECT_TRUE(backend_->bt_created.empty());
}

TEST_F(Aria2BTMethodsTest, PagesRunAcrossBothKindsInCreationOrder) {
  // Waiting tasks of both kinds, interleaved in creation order: h1 b2 h3
  // b4 h5 b6; a stopped task of each kind is in neither page.
  for (int i : {2, 4, 6}) addBTTask("b" + std::to_string(i), torrent::kStatusPaused, i);
  addBTTask("b9", torrent::kStatusDeleting, 9);
  for (int i : {1, 3, 5, 8}) {
    auto http = downloader::NewDownloadTask("h" + std::to_string(i), "http://h/x", "/d/x" + std::to_string(i),
                                            WallTime(std::chrono::seconds(i)));
    http->Status = i == 8 ? downloader::TaskStatus::kCompleted : downloader::TaskStatus::kPaused;
    std::lock_guard lock(backend_->mu);
    backend_->tasks[http->ID] = http;
  }
  struct Case {
    Json params;
    std::vector<std::string> want;
  } cases[] = {
      {Json::array({0, 10}), {"h1", "b2", "h3", "b4", "h5", "b6"}},
      {Json::array({1, 3}), {"b2", "h3", "b4"}},
      {Json::array({4, 10}), {"h5", "b6"}},
      {Json::array({6, 10}), {}},
      {Json::array({-2, 10}), {"h5", "b6"}},
      {Json::array({-4, 2}), {"h3", "b4"}},
      {Json::array({-10, 1}), {"h1"}},
      {Json::array({0, 0}), {}},
  };
  for (const auto& c : cases) {
    const Json reply = call("aria2.tellWaiting", c.params);
    std::vector<std::string> got;
    for (const auto& r : reply["result"]) got.push_back(r.value("gid", ""));
    EXPECT_EQ(got, c.want) << c.params.dump();
  }
  // Only the keys asked for, from both kinds.
  EXPECT_EQ(call("aria2.tellWaiting", Json::array({2, 2, {"gid", "status"}}))["result"],
            Json::parse(R"([{"gid":"h3","status":"paused"},{"gid":"b4","status":"paused"}])"));
}

TEST_F(Aria2BTMethodsTest, BitTorrentTasksAreListedAndControlled) {
  addBTTask("b-paused", torrent::kStatusPaused, 5);
  addBTTask("b-deleting", torrent::kStatusDeleting, 6);
  addBTTask("b-seeding", torrent::kStatusSeeding, 4);
  auto http = downloader::NewDownloadTask("b-http", "http://h/x", "/d/x", WallTime(std::chrono::seconds(5)));
  http->Status = downloader::TaskStatus::kQueued;
  {
    std::lock_guard lock(backend_->mu);
    backend_->tasks["b-http"] = http;
  }
  auto gids = [](const Json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["result"]) out.push_back(r.value("gid", ""));
    return out;
  };
  // Equal creation times sort by GID in byte order, across both kinds.
  EXPECT_THAT(gids(call("aria2.tellWaiting", Json::array({0, 10}))), ElementsAre("b-http", "b-paused"));
  EXPECT_THAT(gids(call("aria2.tellActive", Json::array())), ElementsAre("b-seeding"));
  Json stopped = call("aria2.tellStopped", Json::array({0, 10, {"gid", "status"}}));
  EXPECT_EQ(stopped["result"], Json::parse(R"([{"gid":"b-deleting","status":"removed"}])"));
  EXPECT_EQ(call("aria2.tellStatus", Json::array({"b-seeding", {"seeder"}}))["result"],
            Json::parse(R"({"seeder":"true"})"));

  for (const char* method : {"aria2.pause", "aria2.unpause", "aria2.remove", "aria2.forceRemove"}) {
    EXPECT_EQ(call(method, Json::array({"b-paused"}))["result"], "b-paused") << method;
  }
  {
    std::lock_guard lock(backend_->mu);
    EXPECT_THAT(backend_->calls, ElementsAre("pause bt b-paused", "start bt b-paused", "delete bt b-paused false",
                                             "delete bt b-paused false"));
    backend_->bt_op_error = torrent::NewErrorText(torrent::kErrDisabled, "start_bt_task", "", "", "BT 下载功能已在设置中关闭");
  }
  Json refused = call("aria2.unpause", Json::array({"b-paused"}));
  EXPECT_EQ(refused["error"]["code"], 1);
  EXPECT_EQ(refused["error"]["message"], "BT_DISABLED (start_bt_task): BT 下载功能已在设置中关闭");
  EXPECT_EQ(call("aria2.pause", Json::array({"nope"}))["error"]["message"], "GID 不存在: nope");
}

}  // namespace
}  // namespace qorv::remote
