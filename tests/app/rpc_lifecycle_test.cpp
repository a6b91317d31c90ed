// The manager with its aria2 JSON-RPC server, built and torn down many
// times in one process: the first answer after a start already sees every
// stored task, and a stop leaves no thread behind while tasks run and are
// started over JSON-RPC.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/remote_servers.h"
#include "base/context.h"
#include "base/file_util.h"
#include "base/logger.h"
#include "manager/lmdb_task_store.h"
#include "manager/download_manager.h"
#include "manager/test_tasks.h"
#include "network/ip_blacklist.h"
#include "rpc_client.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;
using testing::PostRPC;
using testing::ReplyBody;
using testing::RPCBody;

constexpr const char* kToken = "tok";

// j[outer][inner] as text; empty when either is missing.
std::string member(const Json& j, const char* outer, const char* inner) {
  if (!j.is_object() || !j.contains(outer) || !j[outer].is_object()) return "";
  const Json& o = j[outer];
  return o.contains(inner) && o[inner].is_string() ? o[inner].get<std::string>() : "";
}

class RPCLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = qorv::testing::FreePort();
    Json s = {{"aria2_rpc_enabled", true},     {"aria2_rpc_port", port_}, {"aria2_rpc_token", kToken},
              {"aria2_auto_start", true},      {"default_save_path", downloads_.path()},
              {"enable_file_categories", false},
              {"bt_settings", {{"tracker_subscriptions_enabled", false}}}};
    data_.Write("qorv_settings.json", s.dump());
    // The manager's own lines would drown the test's output.
    Logger::Get().SetWriter([](std::string_view) {});
  }
  void TearDown() override { Logger::Get().SetWriter(nullptr); }

  std::unique_ptr<manager::DownloadManager> Start() {
    manager::DownloadManagerOptions o;
    o.headless = true;
    o.data_dir = data_.path();
    InstallRemoteServers(o);
    auto m = manager::DownloadManager::Create(o);
    m->SetContext(Context::Background());
    return m;
  }

  qorv::testing::TempDir data_;
  qorv::testing::TempDir downloads_;
  int port_ = 0;
};

// A client that calls as soon as anything accepts, so its first call meets
// the server's first answer. Between refused connections it waits a
// millisecond: far shorter than a start-up that loads 400 tasks, and it
// leaves the processor to that start-up instead of spinning on connect.
TEST_F(RPCLifecycleTest, FirstAnswersAfterARestartSeeTheStoredTasks) {
  constexpr int kStored = 400;
  const std::string known_id = "1700000000000000200";
  const std::string known_url = "http://127.0.0.1/" + known_id;  // MakeTask's URL
  {
    auto store = manager::LmdbTaskStore::NewLmdbTaskStore(data_.File(manager::kTaskStoreFileName));
    ASSERT_TRUE(store);
    std::vector<downloader::TaskPtr> tasks;
    for (int i = 0; i < kStored; ++i) {
      tasks.push_back(manager::testing::MakeTask(fmt::format("17000000000000{:05}", i),
                                                 downloader::TaskStatus::kPaused));
    }
    ASSERT_TRUE((*store)->SaveTaskSnapshots(tasks));
    ASSERT_TRUE((*store)->Close());
  }
  // Under a sanitizer a round takes several times as long, and so does the
  // window in which an early answer could miss the stored tasks: fewer
  // rounds meet it as surely, and the test stays inside its time limit on
  // a busy machine.
#if defined(QORV_ASAN) || defined(QORV_TSAN)
  constexpr int kRounds = 20;
#else
  constexpr int kRounds = 50;
#endif
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Json status;
    Json duplicate;
    std::thread client([&] {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto reply = PostRPC(port_, RPCBody("aria2.tellStatus", kToken, Json::array({known_id})));
        if (!reply) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        status = ReplyBody(*reply);
        auto again = PostRPC(port_, RPCBody("aria2.addUri", kToken, Json::array({Json::array({known_url})})));
        if (again) duplicate = ReplyBody(*again);
        // A start reads the run context while the test sets it: refused
        // either way (no context yet, or no partial file), but never a race.
        (void)PostRPC(port_, RPCBody("aria2.unpause", kToken, Json::array({known_id})));
        return;
      }
    });
    auto m = Start();
    client.join();
    EXPECT_EQ(member(status, "result", "gid"), known_id) << status.dump();
    EXPECT_EQ(member(duplicate, "error", "message"), "任务已存在") << duplicate.dump();
    ASSERT_TRUE(m->Shutdown());
    EXPECT_EQ(m->GetTasks().size(), static_cast<size_t>(kStored));
  }
}

// The manager started and stopped 100 times while downloads run, each one
// added and started over JSON-RPC: no sanitizer report and no thread left.
TEST_F(RPCLifecycleTest, StartStopLoopWithRunningTasksLeavesNoThread) {
  qorv::testing::TempDir served;
  served.Write("big.bin", std::string(8 << 20, 'x'));
  qorv::testing::NginxServer nginx(served.path());
  ASSERT_TRUE(nginx.ok());
  // The manager's own limit keeps each round's download running until the
  // stop (nginx's limit lets every ranged request send its first second at
  // once, and the workers ask for many short ranges).
  Json s = Json::parse(*ReadFile(data_.File("qorv_settings.json")));
  s["speed_limit"] = 2 << 20;
  data_.Write("qorv_settings.json", s.dump());

  // The blacklist sweep is process-wide and starts on first use: start it
  // before the baseline, so that a slow round that happens to need it
  // first is not taken for a leak in every later round. (The deadline
  // timer's thread ends on its own once no deadline is left.)
  (void)network::GetBlacklist();
  size_t baseline = 0;
  LogCapture logs;  // a round that fails shows its own lines
  for (int round = 0; round <= 100; ++round) {
    SCOPED_TRACE(round);
    logs.Clear();
    auto m = Start();
    const std::string url = nginx.URL("/big.bin?round=" + std::to_string(round));
    auto reply = PostRPC(port_, RPCBody("aria2.addUri", kToken, Json::array({Json::array({url})})));
    ASSERT_TRUE(reply);
    const Json body = ReplyBody(*reply);
    const std::string gid = body.is_object() && body.contains("result") && body["result"].is_string()
                                ? body["result"].get<std::string>()
                                : "";
    ASSERT_FALSE(gid.empty()) << *reply;
    // The auto-start runs on the manager's background thread; stop the
    // manager while the worker is transferring.
    ASSERT_TRUE(qorv::testing::WaitFor(
        [&] {
          auto t = m->GetTask(gid);
          return t && t->Status == downloader::TaskStatus::kDownloading && t->Downloaded.load() > 0;
        },
        30s))
        << [&] {
             auto t = m->GetTask(gid);
             if (!t) return std::string("no task");
             std::string out = t->Read([](const downloader::DownloadTask& task) {
               return fmt::format("status {}, {} bytes, error: {}\n", downloader::ToString(task.Status),
                                  task.Downloaded.load(), task.ErrorMessage);
             });
             for (const auto& line : logs.Lines()) out += line + "\n";
             return out;
           }();
    ASSERT_TRUE(m->Shutdown());
    m.reset();
    // Process-wide threads (pools) start in the first round and stay;
    // every round after it must end where it began.
    if (round == 0) {
      // Short-lived threads of the engine (a delayed memory release) end
      // on their own: the baseline is the count once it holds still.
      ASSERT_TRUE(qorv::testing::WaitFor([&] { return qorv::testing::SettledThreadCount(&baseline); }, 10s));
    } else {
      EXPECT_TRUE(qorv::testing::WaitFor([&] { return qorv::testing::ThreadCount() <= baseline; }, 10s))
          << qorv::testing::ThreadCount() << " threads, " << baseline << " before";
    }
  }
}

// The road of a task added over JSON-RPC (the add, its probe, creation
// and the auto-started run) logs the URL without its password.
TEST_F(RPCLifecycleTest, AddURIWithCredentialsLogsNoPassword) {
  qorv::testing::TempDir served;
  served.Write("f.bin", std::string(256 << 10, 'y'));
  qorv::testing::NginxServer nginx(served.path());
  ASSERT_TRUE(nginx.ok());
  const std::string plain = nginx.URL("/f.bin");
  const std::string url = "http://alice:s3cr3t@" + plain.substr(std::string("http://").size());
  LogCapture logs;
  auto m = Start();
  auto reply = PostRPC(port_, RPCBody("aria2.addUri", kToken, Json::array({Json::array({url})})));
  ASSERT_TRUE(reply);
  const Json body = ReplyBody(*reply);
  ASSERT_TRUE(body.contains("result")) << *reply;
  const std::string gid = body["result"].get<std::string>();
  ASSERT_TRUE(qorv::testing::WaitFor(
      [&] {
        auto t = m->GetTask(gid);
        return t && t->Status == downloader::TaskStatus::kCompleted;
      },
      30s));
  // A second add of the same URL is refused and logged.
  ASSERT_TRUE(PostRPC(port_, RPCBody("aria2.addUri", kToken, Json::array({Json::array({url})}))));
  ASSERT_TRUE(m->Shutdown());
  int masked = 0;
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    if (line.find("alice:xxxxx@") != std::string::npos) ++masked;
  }
  EXPECT_GE(masked, 3);  // the add, the start, the duplicate
}

}  // namespace
}  // namespace qorv::app
