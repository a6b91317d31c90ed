#pragma once
// A DownloadManager over a private data folder with its run context set and
// a recording emitter, plus fake workers registered straight in its worker
// registry: enough to drive pause, delete, clean and reset without a
// server. Fake workers decide themselves when (and whether) they stop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/lmdb_task_store.h"
#include "manager/download_manager.h"
#include "manager_test_peer.h"
#include "support/temp_dir.h"
#include "support/offline_settings.h"
#include "task_run_fixture.h"
#include "test_tasks.h"

namespace qorv::manager::testing {

class StopOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // Shutdown cancels the workers still registered, so their threads are
  // joined after it. Tests finish their stubborn workers themselves.
  void TearDown() override {
    if (m_) (void)m_->Shutdown();
    for (auto& t : worker_threads_) t.join();
  }

  // Builds the manager; `before` runs on the data folder first.
  void Open(const std::function<void(const std::string& dir)>& before = nullptr) {
    if (before) before(dir_.path());
    DownloadManagerOptions o;
    o.data_dir = dir_.path();
    qorv::testing::KeepTrackerListsOffline(dir_.path());
    m_ = DownloadManager::Create(o);
    m_->SetEventEmitter(events_.Emitter());
    m_->SetContext(Context::Background());
  }

  DownloadManagerTestPeer Peer() { return DownloadManagerTestPeer(*m_); }

  // A task in the map; its file at `path` (written when `content` is given).
  downloader::TaskPtr Add(const std::string& id, downloader::TaskStatus status,
                          const std::string& path = "", const std::string* content = nullptr) {
    auto t = MakeTask(id, status, 4 << 20, 4, 0, path.empty() ? dir_.File(id + ".bin") : path);
    if (content) {
      EXPECT_TRUE(WriteFileAtomic(t->Path, *content, 0644));
    }
    Peer().AddTask(t);
    return t;
  }

  // A worker whose cancel does nothing but count: it stops only when
  // Finish runs.
  struct FakeWorker {
    DownloadManagerTestPeer::Ticket ticket;
    std::shared_ptr<std::atomic<int>> cancels = std::make_shared<std::atomic<int>>(0);
  };
  FakeWorker Stubborn(const std::string& id) {
    FakeWorker w;
    auto cancels = w.cancels;
    w.ticket = Peer().RegisterWorker(id, [cancels] { ++*cancels; });
    return w;
  }
  // A worker that, once cancelled, runs `last_write` after `delay` on its
  // own thread (its final flush) and then finishes.
  void Obedient(const std::string& id, std::chrono::milliseconds delay,
                std::function<void()> last_write) {
    auto ticket = std::make_shared<DownloadManagerTestPeer::Ticket>();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    *ticket = Peer().RegisterWorker(id, [this, id, delay, ticket, fired, last_write] {
      if (fired->exchange(true)) return;
      worker_threads_.emplace_back([this, id, delay, ticket, last_write] {
        std::this_thread::sleep_for(delay);
        if (last_write) last_write();
        Peer().FinishWorker(id, *ticket);
      });
    });
  }

  // The records in the task database, by id.
  std::map<std::string, downloader::TaskPtr> Stored() {
    std::map<std::string, downloader::TaskPtr> out;
    auto store = Peer().Store();
    if (!store) return out;
    auto all = store->LoadAllTasks();
    EXPECT_TRUE(all);
    if (all) {
      for (auto& t : *all) out[t->ID] = t;
    }
    return out;
  }
  // Waits for a background save to store `id` with `status`.
  bool WaitStored(const std::string& id, const std::string& status) {
    return WaitUntil([&] {
      auto s = Stored();
      auto it = s.find(id);
      return it != s.end() && downloader::ToString(it->second->Status) == status;
    }, std::chrono::seconds(10));
  }
  std::string StatusOfTask(const std::string& id) {
    auto t = Peer().Task(id);
    if (!t) return "missing";
    return std::string(downloader::ToString(t->CurrentStatus()));
  }

  qorv::testing::TempDir dir_;
  RecordingEmitter events_;
  std::unique_ptr<DownloadManager> m_;
  // Touched only from the thread that cancels (the test's own, under the
  // manager's task-lifecycle lock), joined at the end.
  std::vector<std::thread> worker_threads_;
};

}  // namespace qorv::manager::testing
