#pragma once
// A DownloadManager over a private data folder with a real nginx serving
// test files on loopback, a recording UI emitter and helpers that wait for
// task states. Used by the task creation, start, queue and crash tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/json.h"
#include "config/app_settings.h"
#include "downloader/checksum.h"
#include "manager/download_manager.h"
#include "support/file_content.h"
#include "support/nginx_server.h"
#include "support/offline_settings.h"
#include "support/temp_dir.h"
#include "manager_test_peer.h"

namespace qorv::manager::testing {

// Every event the manager emits, in order. Thread-safe.
class RecordingEmitter {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  EventEmitter Emitter() {
    return [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({name, payload});
    };
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The statuses of `id` in its task_updated events, in order.
  std::vector<std::string> Statuses(const std::string& id) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "task_updated" && e.payload.value("id", "") == id) {
        out.push_back(e.payload.value("status", ""));
      }
    }
    return out;
  }
  // Ids in the order of their first task_updated with `status`.
  std::vector<std::string> FirstReached(const std::string& status) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name != "task_updated" || e.payload.value("status", "") != status) continue;
      std::string id = e.payload.value("id", "");
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

using qorv::testing::FileSHA256;
using qorv::testing::RandomBytes;

// Writes a served file with an explicit modification time, so that a
// rewrite gets new validators even within the same second.
inline void WriteServedFile(const std::string& path, const std::string& content, time_t mtime) {
  ASSERT_TRUE(WriteFileAtomic(path, content, 0644));
  struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Polls `done` every 20 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline std::string StatusOf(const DownloadManager& m, const std::string& id) {
  auto t = m.GetTask(id);
  return t ? std::string(downloader::ToString(t->Status)) : std::string("missing");
}

class TaskRunTest : public ::testing::Test {
 protected:
  // nginx throttling of each request (nginx syntax; each request sends its
  // first second at once, so only a task limit bounds a whole run); set
  // before SetUp runs.
  virtual std::string LimitRate() const { return "8m"; }

  void SetUp() override {
    qorv::testing::NginxOptions options;
    options.limit_rate = LimitRate();
    server_ = std::make_unique<qorv::testing::NginxServer>(served_.path(), options);
    ASSERT_TRUE(server_->ok());
    default_folder_ = JoinPath(downloads_.path(), "default");
    category_folder_ = JoinPath(downloads_.path(), "binaries");
    Open();
  }

  void TearDown() override {
    if (manager_) (void)manager_->Shutdown();
  }

  // (Re)builds the manager over the data folder with categories on and a
  // "bin" category that has its own folder.
  void Open() {
    DownloadManagerOptions options;
    options.data_dir = data_.path();
    qorv::testing::KeepTrackerListsOffline(data_.path());
    manager_ = DownloadManager::Create(options);
    auto s = std::make_unique<config::AppSettings>(manager_->GetSettings());
    s->DefaultSavePath = default_folder_;
    s->EnableFileCategories = true;
    config::FileCategory bins;
    bins.ID = "bins";
    bins.Name = "二进制";
    bins.Enabled = true;
    bins.SavePath = category_folder_;
    config::FileCategoryRule rule;
    rule.ID = "ext";
    rule.Name = "ext";
    rule.Enabled = true;
    rule.ConditionMode = "any";
    rule.Conditions = {{"extension", "equals", "bin", false}};
    bins.Rules = {rule};
    // A reopened manager finds the category in its saved settings.
    std::erase_if(s->FileCategories, [](const config::FileCategory& c) { return c.ID == "bins"; });
    s->FileCategories.insert(s->FileCategories.begin(), bins);
    ASSERT_TRUE(DownloadManagerTestPeer(*manager_).Settings().Update(std::move(s)));
    manager_->SetEventEmitter(events_.Emitter());
    manager_->SetContext(Context::Background());
  }

  std::string Serve(const std::string& name, const std::string& content, time_t mtime = 1'700'000'000) {
    WriteServedFile(served_.File(name), content, mtime);
    return server_->URL("/" + name);
  }

  config::DownloadConfig Threads(int n) {
    config::DownloadConfig c = config::DefaultConfig();
    c.ThreadCount = n;
    return c;
  }

  bool WaitStatus(const std::string& id, const std::string& status,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return WaitUntil([&] { return StatusOf(*manager_, id) == status; }, timeout);
  }

  qorv::testing::TempDir data_;
  qorv::testing::TempDir served_;
  qorv::testing::TempDir downloads_;
  std::string default_folder_;
  std::string category_folder_;
  std::unique_ptr<qorv::testing::NginxServer> server_;
  RecordingEmitter events_;
  std::unique_ptr<DownloadManager> manager_;
};

}  // namespace qorv::manager::testing
