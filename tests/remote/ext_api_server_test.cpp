// The extension API over a real DownloadManager: start rules, the request
// wrapper (CORS × method × token), the settings and takeover-filter routes,
// task lists and actions, and new downloads from a local nginx.
#include "remote/ext_api_server.h"
#include "remote/ext_manager_backend.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_util.h"
#include "downloader/checksum.h"
#include "manager/download_manager.h"
#include "remote/ext_test_util.h"
#include "support/file_content.h"
#include "support/nginx_server.h"
#include "support/offline_settings.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "manager/manager_test_peer.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using downloader::TaskStatus;
using testing::bearer;
using testing::extRequest;
using testing::ExtReply;

constexpr const char* kExtToken = "tok-ext-5d1c";

using qorv::testing::FileSHA256;
using qorv::testing::RandomBytes;

class ExtAPIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager::DownloadManagerOptions options;
    options.data_dir = data_.path();
    options.headless = true;
    options.extension_server_factory = ExtensionAPIServerFactory(&server_);
    qorv::testing::KeepTrackerListsOffline(data_.path());
    manager_ = manager::DownloadManager::Create(options);
    port_ = qorv::testing::FreePort();
    updateSettings([&](config::AppSettings& s) {
      s.DefaultSavePath = JoinPath(downloads_.path(), "default");
      s.ExtensionAPIToken = std::string("  ") + kExtToken + " ";
      s.ExtensionAPIPort = port_;
      s.ExtensionAPIAutoStart = false;
    });
    manager_->SetContext(Context::Background());
    ASSERT_NE(server_, nullptr);
  }

  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown());
    }
    if (server_) {
      EXPECT_FALSE(server_->IsRunning());
    }
  }

  template <class Fn>
  void updateSettings(Fn fn) {
    auto s = std::make_unique<config::AppSettings>(manager_->GetSettings());
    fn(*s);
    ASSERT_TRUE(manager::DownloadManagerTestPeer(*manager_).Settings().Update(std::move(s)));
  }

  void start() { ASSERT_TRUE(server_->Start("", 0)); }

  ExtReply call(http::verb method, const std::string& path, std::string body = {},
                std::map<std::string, std::string> headers = bearer(kExtToken)) {
    return extRequest(port_, method, std::string("/ext/v1") + path, std::move(body), headers);
  }

  qorv::testing::TempDir data_;
  qorv::testing::TempDir downloads_;
  std::unique_ptr<manager::DownloadManager> manager_;
  ExtensionAPIServer* server_ = nullptr;  // owned by the manager
  int port_ = 0;
};

TEST_F(ExtAPIServerTest, BlankTokenRefusesToStartAndNothingListens) {
  updateSettings([](config::AppSettings& s) { s.ExtensionAPIToken = " \t "; });
  auto st = server_->Start("", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Extension API Token 不能为空");
  EXPECT_FALSE(server_->IsRunning());
  testing::HttpTestClient client(port_);
  EXPECT_TRUE(client.Connect());  // refused: nothing listens
}

TEST_F(ExtAPIServerTest, StartTakesTheSettingsAddressRefusesASecondStartAndRestarts) {
  start();
  EXPECT_EQ(server_->ListenAddress(), fmt::format("127.0.0.1:{}", port_));
  auto again = server_->Start("", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Extension API 服务已在运行中");
  ASSERT_TRUE(server_->Stop());
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_TRUE(server_->Stop());  // stopped: nothing to do
  start();
  EXPECT_EQ(call(http::verb::get, "/ping").status, 200);
}

TEST_F(ExtAPIServerTest, AddressInUseFailsTheStart) {
  start();
  // A second server over the same manager settings finds the port taken.
  manager::DownloadManagerOptions options;
  qorv::testing::TempDir other_data;
  options.data_dir = other_data.path();
  options.headless = true;
  ExtensionAPIServer* other_server = nullptr;
  options.extension_server_factory = ExtensionAPIServerFactory(&other_server);
  auto other = manager::DownloadManager::Create(options);
  ASSERT_NE(other_server, nullptr);
  auto s = std::make_unique<config::AppSettings>(other->GetSettings());
  s->ExtensionAPIToken = kExtToken;
  ASSERT_TRUE(manager::DownloadManagerTestPeer(*other).Settings().Update(std::move(s)));
  auto st = other_server->Start("127.0.0.1", port_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("Extension API 服务启动失败: "));
  EXPECT_FALSE(other_server->IsRunning());
  EXPECT_TRUE(other->Shutdown());
}

TEST_F(ExtAPIServerTest, CorsMethodTokenMatrix) {
  start();
  const std::string ext_origin = "chrome-extension://abcdefghijklmnop";
  struct Case {
    const char* name;
    http::verb method;
    std::string origin;
    bool with_token;
    int status;
    bool cors_headers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no origin, token", http::verb::get, "", true, 200, false, ""},
      {"no origin, no token", http::verb::get, "", false, 401, false, "鉴权失败"},
      {"https page, token", http::verb::get, "https://example.com", true, 403, false, "不允许的请求来源"},
      {"own host as page, token", http::verb::get, fmt::format("http://127.0.0.1:{}", port_), true, 403, false,
       "不允许的请求来源"},
      {"upper-case scheme", http::verb::get, "Chrome-Extension://abc", true, 403, false, "不允许的请求来源"},
      {"extension, token", http::verb::get, ext_origin, true, 200, true, ""},
      {"firefox extension, no token", http::verb::get, "moz-extension://1234-5678", false, 401, true, "鉴权失败"},
      {"extension preflight, no token", http::verb::options, ext_origin, false, 204, true, ""},
      {"page preflight", http::verb::options, "https://example.com", false, 403, false, "不允许的请求来源"},
      {"extension, wrong method", http::verb::post, ext_origin, true, 405, true, "仅支持 GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    if (c.with_token) headers["Authorization"] = std::string("Bearer ") + kExtToken;
    ExtReply r = extRequest(port_, c.method, "/ext/v1/ping", "", headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.HasHeader("access-control-allow-origin"), c.cors_headers);
    if (c.cors_headers) {
      EXPECT_EQ(r.Header("access-control-allow-origin"), c.origin);
      EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(r.Header("access-control-allow-headers"), "Authorization, Content-Type");
      EXPECT_EQ(r.Header("vary"), "Origin");
    }
    if (c.status == 401) {
      EXPECT_EQ(r.Header("www-authenticate"), "Bearer");
    }
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty());
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(r.json.is_object()) << r.body;
      EXPECT_EQ(r.json.value("error", ""), c.error);
    }
  }
}

TEST_F(ExtAPIServerTest, AuthorizationHeaderParsing) {
  start();
  struct Case {
    std::string header;
    int status;
  };
  const std::vector<Case> cases = {
      {std::string("Bearer ") + kExtToken, 200},
      {std::string("Bearer   ") + kExtToken + "  ", 200},
      {std::string("  Bearer ") + kExtToken, 200},
      {std::string("bearer ") + kExtToken, 401},
      {std::string("Bearer") + kExtToken, 401},
      {std::string("Basic ") + kExtToken, 401},
      {"Bearer ", 401},
      {std::string("Bearer ") + kExtToken + "x", 401},
      {std::string("Bearer ") + std::string(kExtToken).substr(1), 401},
      {std::string("Bearer TOK-EXT-5D1C"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(call(http::verb::get, "/ping", "", {{"Authorization", c.header}}).status, c.status);
  }
  // Clearing the token in the settings refuses every request at once.
  updateSettings([](config::AppSettings& s) { s.ExtensionAPIToken.clear(); });
  EXPECT_EQ(call(http::verb::get, "/ping").status, 401);
  EXPECT_EQ(call(http::verb::get, "/ping", "", {{"Authorization", "Bearer "}}).status, 401);
}

TEST_F(ExtAPIServerTest, PingListsTheCapabilities) {
  start();
  ExtReply r = call(http::verb::get, "/ping");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"service\":\"qorv-extension-api\",\"protocol_version\":\"v1\",\"capabilities\":"
            "[\"http_tasks\",\"bt_tasks\",\"bt_magnet_inspection\",\"bt_torrent_upload\","
            "\"bt_whatslink_screenshots\",\"bt_task_events\"],\"bt_available\":true}\n");
  EXPECT_EQ(call(http::verb::get, "/nothing-here").status, 404);

  // bt_available follows the settings at each request.
  struct Case {
    const char* name;
    std::function<void(config::BTSettings&)> edit;
    bool available;
  };
  const std::vector<Case> cases = {
      {"switched off", [](config::BTSettings& bt) { bt.Enabled = false; }, false},
      {"a blocklist that is not loaded",
       [](config::BTSettings& bt) { bt.IPBlocklistPath = "/nonexistent/qorv-blocklist.p2p"; }, false},
      {"on again", [](config::BTSettings&) {}, true},
  };
  const config::BTSettings original = manager_->GetSettings().BT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updateSettings([&](config::AppSettings& s) {
      s.BT = original;
      c.edit(s.BT);
    });
    EXPECT_EQ(call(http::verb::get, "/ping").json["bt_available"], c.available);
  }
}

// The BitTorrent routes reach the manager's BitTorrent side, whose coded
// errors come back with their statuses, switched on and off.
TEST_F(ExtAPIServerTest, BitTorrentRoutesAnswerWithTheManagersCodes) {
  start();
  // A one-file, one-piece torrent.
  const std::string metainfo = "d4:infod6:lengthi5e4:name5:a.bin12:piece lengthi16384e6:pieces20:" +
                               std::string(20, 'p') + "ee";
  auto form = [](const std::string& data) {
    return "--F\r\nContent-Disposition: form-data; name=\"torrent\"; filename=\"a.torrent\"\r\n\r\n" + data +
           "\r\n--F--\r\n";
  };
  std::map<std::string, std::string> multipart = bearer(kExtToken);
  multipart["Content-Type"] = "multipart/form-data; boundary=F";
  const std::string magnet = R"({"magnet_uri":"magnet:?xt=urn:btih:)" + std::string(40, 'a') +
                             R"(&x.pe=127.0.0.1:9"})";

  ExtReply inspected = call(http::verb::post, "/bt/inspections/torrent", form(metainfo), multipart);
  ASSERT_EQ(inspected.status, 201) << inspected.body;
  const std::string token = inspected.json["preview"].value("token", "");
  EXPECT_EQ(inspected.json["preview"]["metadata"]["name"], "a.bin");
  const std::string create =
      Json({{"preview_token", token}, {"files", Json::array({{{"index", 0}, {"priority", "normal"}}})}}).dump();

  struct Case {
    const char* name;
    http::verb method;
    std::string path;
    std::string body;
    int status;
    std::string code;  // empty: none expected
  };
  const std::vector<Case> on = {
      {"list", http::verb::get, "/bt/tasks", "", 200, ""},
      {"unknown task", http::verb::get, "/bt/tasks/nope", "", 404, "BT_TASK_NOT_FOUND"},
      {"unknown preview", http::verb::post, "/bt/previews/get", R"({"preview_token":"nope"})", 404,
       "BT_PREVIEW_NOT_FOUND"},
      {"preview", http::verb::post, "/bt/previews/get", Json({{"preview_token", token}}).dump(), 200, ""},
      {"release of an unknown preview", http::verb::post, "/bt/previews/release", R"({"preview_token":"nope"})",
       204, ""},
      {"cancel of an unknown inspection", http::verb::delete_, "/bt/inspections/nope", "", 404,
       "BT_INSPECTION_NOT_FOUND"},
      {"wait for an unknown inspection", http::verb::get, "/bt/inspections/nope/wait?timeout_ms=1000", "", 404,
       "BT_INSPECTION_NOT_FOUND"},
      {"invalid magnet", http::verb::post, "/bt/inspections/magnet", R"({"magnet_uri":"magnet:?xt=urn:btih:zz"})",
       400, "BT_INVALID_MAGNET"},
      {"screenshots for a short hash", http::verb::post, "/bt/whatslink/screenshots", R"({"info_hash":"0123456789"})",
       400, ""},
  };
  const std::vector<Case> off = {
      {"upload", http::verb::post, "/bt/inspections/torrent", form(metainfo), 503, "BT_DISABLED"},
      {"magnet", http::verb::post, "/bt/inspections/magnet", magnet, 503, "BT_DISABLED"},
      {"create", http::verb::post, "/bt/tasks", create, 503, "BT_DISABLED"},
      {"start", http::verb::post, "/bt/tasks/nope/start", "", 503, "BT_DISABLED"},
      {"list", http::verb::get, "/bt/tasks", "", 200, ""},
      {"unknown task", http::verb::get, "/bt/tasks/nope", "", 404, "BT_TASK_NOT_FOUND"},
      {"release", http::verb::post, "/bt/previews/release", Json({{"preview_token", token}}).dump(), 204, ""},
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const bool is_form = c.path == "/bt/inspections/torrent";
      ExtReply r = call(c.method, c.path, c.body, is_form ? multipart : bearer(kExtToken));
      EXPECT_EQ(r.status, c.status) << r.body;
      if (!c.code.empty()) {
        EXPECT_EQ(r.json.value("code", ""), c.code) << r.body;
      }
    }
  };
  run(on);
  EXPECT_EQ(call(http::verb::post, "/bt/whatslink/screenshots", R"({"info_hash":"0123456789"})").json["error"],
            "请先输入磁力链，或读取 Torrent 元数据后再获取内容封面：InfoHash 格式无效");
  updateSettings([](config::AppSettings& s) { s.BT.Enabled = false; });
  run(off);
  // The released preview is gone.
  EXPECT_EQ(call(http::verb::post, "/bt/previews/get", Json({{"preview_token", token}}).dump()).status, 404);
}

TEST_F(ExtAPIServerTest, SettingsReplyNamesPresetsWithoutTheirCredentials) {
  updateSettings([](config::AppSettings& s) {
    s.DefaultProxyPreset = " office ";
    s.ProxyPresets = {{" office ", config::ProxyType::kHTTP, "10.0.0.1", 3128, "alice", "s3cret"},
                      {"  ", config::ProxyType::kSOCKS5, "10.0.0.2", 1080, "", ""},
                      {"home", config::ProxyType::kSOCKS5, "10.0.0.3", 1080, "", ""}};
    s.UIScale = 125;
  });
  start();
  ExtReply r = call(http::verb::get, "/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["default_proxy_preset"], "office");
  EXPECT_EQ(r.json["proxy_presets"], Json::parse(R"([{"name":"office"},{"name":"home"}])"));
  EXPECT_EQ(r.json["ui_scale"], 125);
  EXPECT_EQ(r.json["default_save_path"], JoinPath(downloads_.path(), "default"));
  EXPECT_TRUE(r.json["takeover_filter"].contains("updated_at"));
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.body.find("10.0.0.1"), std::string::npos);
  EXPECT_EQ(call(http::verb::post, "/settings").json["error"], "仅支持 GET");
}

TEST_F(ExtAPIServerTest, TakeoverFilterPutWithFreshBaseThenStaleBase) {
  start();
  const std::string base = call(http::verb::get, "/settings").json["takeover_filter"].value("updated_at", "");
  Json filter = Json::parse(R"({"schema_version":1,"list_order":["whitelist","blacklist"],
      "whitelist_enabled":true,"blacklist_enabled":false,
      "whitelist":[{"id":"r1","name":"iso","enabled":true,"target":"extension","operator":"equals",
                    "value":"iso","case_sensitive":false}],"blacklist":[]})");
  Json body = {{"base_updated_at", base}, {"takeover_filter", filter}};

  ExtReply first = call(http::verb::put, "/settings/takeover-filter", body.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string stored_at = first.json["takeover_filter"].value("updated_at", "");
  EXPECT_FALSE(stored_at.empty());
  EXPECT_NE(stored_at, base);
  EXPECT_EQ(first.json["takeover_filter"]["whitelist"][0]["value"], "iso");
  EXPECT_EQ(manager_->GetSettings().ExtensionTakeoverFilter.UpdatedAt, stored_at);

  ExtReply stale = call(http::verb::put, "/settings/takeover-filter", body.dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json, Json({{"error", "浏览器接管过滤规则已被主程序更新，请重新同步后再保存"}}));
  EXPECT_EQ(manager_->GetSettings().ExtensionTakeoverFilter.UpdatedAt, stored_at);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error_prefix;
  };
  Json invalid = body;
  invalid["base_updated_at"] = stored_at;
  invalid["takeover_filter"]["whitelist"][0]["target"] = "nowhere";
  const std::vector<Case> cases = {
      {"not JSON", "{\"base_updated_at\":", 400, "请求体解析失败: "},
      {"wrong type", R"({"base_updated_at":5})", 400, "请求体解析失败: "},
      {"invalid rule", invalid.dump(), 400, ""},
      {"over 1 MiB", std::string(ExtensionAPIServer::kJSONBodyLimit + 1, ' '), 413, "请求体解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtReply r = call(http::verb::put, "/settings/takeover-filter", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(r.json.value("error", ""), ::testing::StartsWith(c.error_prefix));
  }
  EXPECT_EQ(call(http::verb::get, "/settings/takeover-filter").json["error"], "仅支持 PUT");
}

TEST_F(ExtAPIServerTest, TaskListFilters) {
  const WallTime t0 = WallTime(std::chrono::seconds(1'700'000'000));
  const std::vector<std::pair<std::string, TaskStatus>> tasks = {
      {"q", TaskStatus::kQueued},   {"d", TaskStatus::kDownloading}, {"p", TaskStatus::kPaused},
      {"m", TaskStatus::kMerging},  {"c", TaskStatus::kCompleted},   {"f", TaskStatus::kFailed},
      {"r", TaskStatus::kProbing},
  };
  for (size_t i = 0; i < tasks.size(); ++i) {
    manager_->InjectDebugTask(tasks[i].first + ".bin", "https://example.org/" + tasks[i].first, 100, 0, 0,
                              tasks[i].second, "", t0 + std::chrono::seconds(i));
  }
  start();
  auto names = [&](const std::string& query) {
    ExtReply r = call(http::verb::get, "/tasks" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string out;
    for (const auto& t : r.json["tasks"]) out += t.value("file_name", "?").substr(0, 1);
    return out;
  };
  struct Case {
    std::string query;
    std::string want;  // first letters, oldest first
  };
  const std::vector<Case> cases = {
      {"", "qdpmcfr"},
      {"?state=incomplete", "qdpmr"},
      {"?state=%20incomplete%20&states=completed", "qdpmr"},
      {"?states=completed,%20failed%20,", "cf"},
      {"?state=paused&states=queued", "qp"},
      {"?states=incomplete", ""},
      {"?state=nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(c.query), c.want);
  }
}

TEST_F(ExtAPIServerTest, TaskActionPaths) {
  const WallTime t0 = WallTime(std::chrono::seconds(1'700'000'000));
  manager_->InjectDebugTask("a.bin", "https://example.org/a", 100, 0, 0, TaskStatus::kQueued, "", t0);
  start();
  const std::string id = manager_->GetTasks().at(0)->ID;
  struct Case {
    http::verb method;
    std::string path;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {http::verb::post, "/tasks/" + id + "/pause/extra", 404, "无效的任务操作路径"},
      {http::verb::post, "/tasks/" + id, 404, "无效的任务操作路径"},
      {http::verb::post, "/tasks/", 404, "无效的任务操作路径"},
      {http::verb::post, "/tasks/" + id + "/resume", 404, "不支持的任务操作"},
      {http::verb::post, "/tasks/nope/resume", 404, "任务不存在"},
      {http::verb::get, "/tasks/" + id + "/pause", 405, "仅支持 POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExtReply r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    ASSERT_TRUE(r.json.is_object()) << r.body;
    EXPECT_EQ(r.json.value("error", ""), c.error);
  }
  ExtReply paused = call(http::verb::post, "/tasks/" + id + "/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.json["task"]["id"], id);
  EXPECT_EQ(paused.json["task"]["status"], "paused");
}

TEST_F(ExtAPIServerTest, SelectDirectoryWithoutAPickerIs501AndWithOneGivesItsTrimmedPath) {
  start();
  ExtReply none = call(http::verb::post, "/directories/select");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(none.json["error"], "当前环境不支持目录选择");
  server_->SetDirectoryPicker([] { return std::string("  /home/user/Downloads \n"); });
  ExtReply picked = call(http::verb::post, "/directories/select");
  EXPECT_EQ(picked.status, 200);
  EXPECT_EQ(picked.json["path"], "/home/user/Downloads");
}

TEST_F(ExtAPIServerTest, ShutdownStopsTheServerItStartedFromTheSettings) {
  updateSettings([](config::AppSettings& s) { s.ExtensionAPIEnabled = true; });
  // A manager built over enabled settings starts the server itself.
  manager::DownloadManagerOptions options;
  options.data_dir = data_.path();
  options.headless = true;
  options.extension_server_factory = ExtensionAPIServerFactory(&server_);
  ASSERT_TRUE(manager_->Shutdown());
  manager_ = manager::DownloadManager::Create(options);
  ASSERT_NE(server_, nullptr);
  EXPECT_TRUE(server_->IsRunning());
  EXPECT_EQ(call(http::verb::get, "/ping").status, 200);
  ASSERT_TRUE(manager_->Shutdown());
  EXPECT_FALSE(server_->IsRunning());
  testing::HttpTestClient client(port_);
  EXPECT_TRUE(client.Connect());
}

// New downloads from a local nginx.
class ExtAPIDownloadTest : public ExtAPIServerTest {
 protected:
  void SetUp() override {
    ExtAPIServerTest::SetUp();
    nginx_ = std::make_unique<qorv::testing::NginxServer>(served_.path());
    ASSERT_TRUE(nginx_->ok());
    qorv::testing::NginxOptions slow;
    slow.ip = "127.0.0.2";
    slow.limit_rate = "64k";
    slow_ = std::make_unique<qorv::testing::NginxServer>(served_.path(), slow);
    ASSERT_TRUE(slow_->ok());
  }

  ExtReply create(Json body) { return call(http::verb::post, "/downloads", body.dump()); }

  bool waitStatus(const std::string& id, const std::string& want, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto task = manager_->GetTask(id);
      if (task && downloader::ToString(task->Status) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  qorv::testing::TempDir served_;
  std::unique_ptr<qorv::testing::NginxServer> nginx_;
  std::unique_ptr<qorv::testing::NginxServer> slow_;
};

TEST_F(ExtAPIDownloadTest, ProxyPresetRules) {
  updateSettings([](config::AppSettings& s) {
    s.ProxyPresets = {{" office ", config::ProxyType::kHTTP, " 10.0.0.1 ", 3128, " alice ", " pw "},
                      {"socks", config::ProxyType::kSOCKS5, "", 1080, "", ""}};
  });
  start();
  served_.Write("p.bin", RandomBytes(1000, 3));
  struct Case {
    const char* name;
    std::string requested;
    std::string default_preset;
    int status;
    std::string warning_or_error;
    config::ProxyType type;
    std::string address;
    std::string username;
  };
  const std::vector<Case> cases = {
      {"name with blanks in the settings", "office", "", 201, "", config::ProxyType::kHTTP, "10.0.0.1", "alice"},
      {"no address: 127.0.0.1", "socks", "", 201, "", config::ProxyType::kSOCKS5, "127.0.0.1", ""},
      {"none beats the default", "__none__", "office", 201, "", config::ProxyType::kNone, "", ""},
      {"empty takes the default", "", "office", 201, "", config::ProxyType::kHTTP, "10.0.0.1", "alice"},
      {"no default", "", "", 201, "", config::ProxyType::kNone, "", ""},
      {"deleted default", "", "gone", 201, "桌面端默认代理预设不存在，已改为不使用代理。", config::ProxyType::kNone, "",
       ""},
      {"other case", "Office", "", 400, "指定的代理预设不存在: Office", config::ProxyType::kNone, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updateSettings([&](config::AppSettings& s) { s.DefaultProxyPreset = c.default_preset; });
    // A proxy would make the probe fail; the preset is checked on the
    // stored task, so these downloads go through the API's own rules only.
    config::DownloadConfig cfg;
    auto warning = ApplyExtensionAPIProxyPreset(cfg, manager_->GetSettings(), c.requested);
    if (c.status == 400) {
      ASSERT_FALSE(warning);
      EXPECT_EQ(warning.error().Message(), c.warning_or_error);
      ExtReply r = create({{"url", nginx_->URL("/p.bin?" + std::to_string(n++))}, {"proxy_preset", c.requested}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json["error"], c.warning_or_error);
      continue;
    }
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning, c.warning_or_error);
    EXPECT_EQ(cfg.ProxyType, c.type);
    EXPECT_EQ(cfg.ProxyAddress, c.address);
    EXPECT_EQ(cfg.ProxyUsername, c.username);
    EXPECT_EQ(cfg.ProxyPassword, c.type == config::ProxyType::kHTTP ? "pw" : "");
  }
  // Through the route: the reply carries the warning and a created task.
  updateSettings([](config::AppSettings& s) { s.DefaultProxyPreset = "gone"; });
  ExtReply r = create({{"url", nginx_->URL("/p.bin")}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json["warning"], "桌面端默认代理预设不存在，已改为不使用代理。");
  EXPECT_EQ(r.json["started"], false);
  EXPECT_EQ(r.json["task"]["status"], "paused");
}

TEST_F(ExtAPIDownloadTest, AutoStartRules) {
  start();
  served_.Write("big.bin", RandomBytes(4 << 20, 5));
  served_.Write("small.bin", RandomBytes(2000, 6));

  ExtReply bad = create({{"url", "  "}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "下载链接不能为空");

  updateSettings([](config::AppSettings& s) { s.ExtensionAPIAutoStart = true; });
  ExtReply off = create({{"url", nginx_->URL("/small.bin?off")}, {"auto_start", false}});
  ASSERT_EQ(off.status, 201) << off.body;
  EXPECT_EQ(off.json["started"], false);
  EXPECT_EQ(off.json["task"]["status"], "paused");
  EXPECT_FALSE(off.json.contains("warning"));

  // At the concurrency limit the start queues the task without an error.
  manager_->SetMaxConcurrentTasks(1);
  ExtReply running = create({{"url", slow_->URL("/big.bin")}});
  ASSERT_EQ(running.status, 201) << running.body;
  EXPECT_EQ(running.json["started"], true);
  ExtReply queued = create({{"url", nginx_->URL("/small.bin?queued")}});
  ASSERT_EQ(queued.status, 201) << queued.body;
  EXPECT_EQ(queued.json["started"], true);
  EXPECT_EQ(queued.json["task"]["status"], "queued");
  manager_->PauseTask(running.json["task"]["id"]);
}

TEST_F(ExtAPIDownloadTest, DownloadCompletesWithTheRightBytesAndIsListedBlanked) {
  start();
  const std::string content = RandomBytes(3 << 20, 9);
  served_.Write("file.bin", content);
  const std::string url = fmt::format("http://user:pa55@127.0.0.1:{}/file.bin", nginx_->port());
  const std::string dir = JoinPath(downloads_.path(), "chosen");
  std::filesystem::create_directories(dir);
  ExtReply r = create({{"url", url},
                       {"save_path", " " + dir + " "},
                       {"file_name", "copy.bin"},
                       {"cookie", "session=abc"},
                       {"headers", {{"Authorization", "Bearer page-secret"}, {"X-Empty", "  "}, {"X-Kept", "1"}}},
                       {"raw_headers", "Cookie: c=1\r\nX-Raw: 2"},
                       {"auto_start", true}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json["started"], true);
  const std::string id = r.json["task"]["id"];
  ASSERT_TRUE(waitStatus(id, "completed"));
  EXPECT_EQ(FileSHA256(JoinPath(dir, "copy.bin")), FileSHA256(served_.File("file.bin")));

  // The manager keeps the credentials; the API shows them blanked.
  auto stored = manager_->GetTask(id);
  ASSERT_TRUE(stored && stored->Config);
  EXPECT_EQ(stored->Config->Cookie, "session=abc");
  EXPECT_EQ(stored->Config->Headers.at("Authorization"), "Bearer page-secret");
  EXPECT_FALSE(stored->Config->Headers.contains("X-Empty"));

  ExtReply list = call(http::verb::get, "/tasks?states=completed");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["tasks"].size(), 1u);
  const Json& rec = list.json["tasks"][0];
  EXPECT_EQ(rec["url"], fmt::format("http://user@127.0.0.1:{}/file.bin", nginx_->port()));
  EXPECT_EQ(rec["config"]["cookie"], "");
  EXPECT_EQ(rec["config"]["proxy_password"], "");
  EXPECT_EQ(rec["config"]["ftp_password"], "");
  EXPECT_EQ(rec["config"]["headers"], Json({{"Authorization", ""}, {"X-Kept", "1"}}));
  EXPECT_EQ(rec["config"]["raw_headers"], "Cookie:\r\nX-Raw: 2");
  EXPECT_EQ(rec["total_size"], content.size());
  EXPECT_EQ(list.body.find("pa55"), std::string::npos);
  EXPECT_EQ(list.body.find("page-secret"), std::string::npos);
}

// A name the system reads only up to a NUL, or one with control
// characters, never reaches the file system: the file the collision check
// saw is the one that would be written. A plain name that collides with
// an existing file gets a name of its own.
TEST_F(ExtAPIDownloadTest, NamesWithNulOrControlCharactersAreRefused) {
  start();
  served_.Write("evil.bin", RandomBytes(5000, 11));
  const std::string dir = JoinPath(downloads_.path(), "victims");
  std::filesystem::create_directories(dir);
  const std::string victim = JoinPath(dir, "victim.txt");
  {
    std::ofstream(victim) << "precious";
  }
  struct Case {
    const char* name;
    std::string file_name, save_path, error;
  } cases[] = {
      {"NUL in the name", std::string("victim.txt\0.x", 13), dir, "file_name 不能包含 NUL 字符: \"victim.txt\\x00.x\""},
      {"a control character", "vic\x01tim.txt", dir, "file_name 不能包含控制字符: \"vic\\x01tim.txt\""},
      {"DEL", "victim.txt\x7f", dir, "file_name 不能包含控制字符: \"victim.txt\\x7f\""},
      {"a line break inside", "victim\n.txt", dir, "file_name 不能包含控制字符: \"victim\\n.txt\""},
      {"NUL in the folder", "victim.txt", dir + std::string("\0/x", 3),
       fmt::format("save_path 不能包含 NUL 字符: \"{}\\x00/x\"", dir)},
      {"a tab in the folder", "a.txt", dir + "\t/x", fmt::format("save_path 不能包含控制字符: \"{}\\t/x\"", dir)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtReply r = create({{"url", nginx_->URL("/evil.bin")},
                         {"save_path", c.save_path},
                         {"file_name", c.file_name},
                         {"auto_start", true}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json["error"], c.error);
  }
  EXPECT_TRUE(manager_->GetTasks().empty());
  // The plain colliding name downloads beside the victim.
  ExtReply ok = create({{"url", nginx_->URL("/evil.bin")},
                        {"save_path", dir},
                        {"file_name", "victim.txt"},
                        {"auto_start", true}});
  ASSERT_EQ(ok.status, 201) << ok.body;
  ASSERT_TRUE(waitStatus(ok.json["task"]["id"], "completed"));
  EXPECT_EQ(FileSHA256(JoinPath(dir, "victim (1).txt")), FileSHA256(served_.File("evil.bin")));
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "precious");
}

}  // namespace
}  // namespace qorv::remote
