// The browser extension follows a download through the task records it
// reads: while a throttled local download runs, `progress` moves with
// `downloaded`, and a paused task shows no speed at once.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/remote_servers.h"
#include "base/context.h"
#include "base/file_util.h"
#include "base/logger.h"
#include "manager/download_manager.h"
#include "remote/ext_test_util.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;
using remote::testing::bearer;
using remote::testing::ExtReply;
using remote::testing::extRequest;
namespace http = boost::beast::http;

constexpr const char* kExtToken = "ext-tok";
constexpr int64_t kServedSize = 16 << 20;
// The manager's own limit: nginx's limit_rate lets every ranged request
// send its first second at once.
constexpr int64_t kThrottle = 1 << 20;

// The fields under test, for failure messages.
std::string brief(const Json& r) {
  if (!r.is_object()) return r.dump();
  Json b = Json::object();
  for (const char* key : {"status", "total_size", "downloaded", "progress", "speed", "eta"}) {
    if (r.contains(key)) b[key] = r[key];
  }
  return b.dump();
}

class ExtTaskProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_.Write("big.bin", std::string(kServedSize, 'p'));
    port_ = qorv::testing::FreePort();
    Json s = {{"extension_api_enabled", true},
              {"extension_api_port", port_},
              {"extension_api_token", kExtToken},
              {"speed_limit", kThrottle},
              {"default_save_path", downloads_.path()},
              {"enable_file_categories", false},
              {"bt_settings", {{"tracker_subscriptions_enabled", false}}}};
    data_.Write("qorv_settings.json", s.dump());
    Logger::Get().SetWriter([](std::string_view) {});
    manager::DownloadManagerOptions o;
    o.headless = true;
    o.data_dir = data_.path();
    InstallRemoteServers(o);
    manager_ = manager::DownloadManager::Create(o);
    manager_->SetContext(Context::Background());
  }
  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown());
    }
    Logger::Get().SetWriter(nullptr);
  }

  // The task's record in the extension's task list; null when absent.
  Json record(const std::string& id) {
    ExtReply r = extRequest(port_, http::verb::get, "/ext/v1/tasks", {}, bearer(kExtToken));
    if (r.status != 200 || !r.json.is_object()) return nullptr;
    for (const Json& t : r.json.value("tasks", Json::array())) {
      if (t.value("id", "") == id) return t;
    }
    return nullptr;
  }

  // Reads the record until `done` holds for it; gives the last one read.
  Json recordWhen(const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Json r;
    while (std::chrono::steady_clock::now() < deadline) {
      r = record(id);
      if (r.is_object() && done(r)) return r;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "gave up waiting; last record: " << brief(r);
    return r;
  }

  qorv::testing::TempDir served_;
  qorv::testing::TempDir downloads_;
  qorv::testing::TempDir data_;
  int port_ = 0;
  std::unique_ptr<manager::DownloadManager> manager_;
};

double wantProgress(const Json& r) {
  return static_cast<double>(r["downloaded"].get<int64_t>()) * 100 / static_cast<double>(kServedSize);
}

TEST_F(ExtTaskProgressTest, ProgressFollowsTheBytesAndAPausedTaskHasNoSpeed) {
  qorv::testing::NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  Json create = {{"url", nginx.URL("/big.bin")}, {"auto_start", true}};
  ExtReply created = extRequest(port_, http::verb::post, "/ext/v1/downloads", create.dump(), bearer(kExtToken));
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(created.json.value("started", false)) << created.body;
  const std::string id = created.json["task"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.body;

  auto running = [](const Json& r) {
    return r.value("status", "") == "downloading" && r.value("total_size", int64_t{0}) == kServedSize;
  };
  // The first read once the monitor has a speed, the second once more bytes
  // have come in.
  const Json first = recordWhen(id, [&](const Json& r) {
    return running(r) && r.value("speed", 0.0) > 0 && r.value("downloaded", int64_t{0}) > 0;
  });
  ASSERT_TRUE(first.is_object());
  const int64_t first_bytes = first["downloaded"].get<int64_t>();
  const Json second = recordWhen(id, [&](const Json& r) {
    return running(r) && r.value("downloaded", int64_t{0}) >= first_bytes + (kThrottle / 2);
  });
  ASSERT_TRUE(second.is_object());
  ASSERT_LT(second["downloaded"].get<int64_t>(), kServedSize) << "the download was not throttled";
  EXPECT_NEAR(first["progress"].get<double>(), wantProgress(first), 1e-9) << brief(first);
  EXPECT_NEAR(second["progress"].get<double>(), wantProgress(second), 1e-9) << brief(second);
  EXPECT_GT(second["progress"].get<double>(), first["progress"].get<double>());

  // The record the pause answers with is already at rest; so is every read
  // after it.
  ExtReply paused = extRequest(port_, http::verb::post, "/ext/v1/tasks/" + id + "/pause", "{}", bearer(kExtToken));
  ASSERT_EQ(paused.status, 200) << paused.body;
  const Json& task = paused.json["task"];
  EXPECT_EQ(task.value("status", ""), "paused");
  EXPECT_EQ(task.value("speed", -1.0), 0.0) << brief(task);
  EXPECT_EQ(task.value("eta", int64_t{-1}), 0) << brief(task);
  const Json later = recordWhen(id, [](const Json& r) { return r.value("status", "") == "paused"; });
  EXPECT_EQ(later.value("speed", -1.0), 0.0) << brief(later);
  EXPECT_NEAR(later["progress"].get<double>(), wantProgress(later), 1e-9) << brief(later);
  EXPECT_GE(later["downloaded"].get<int64_t>(), second["downloaded"].get<int64_t>());
}

}  // namespace
}  // namespace qorv::app
