#pragma once
// An in-memory Aria2Backend for the aria2 server tests: settings, a task
// map, and a record of every manager call and UI event.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_settings.h"
#include "remote/aria2_backend.h"
#include "torrent/core/core.h"

namespace qorv::remote::testing {

class FakeAria2Backend : public Aria2Backend {
 public:
  FakeAria2Backend() {
    settings.Aria2RPCToken = "secret";
    settings.Aria2AutoStart = true;
    settings.DefaultSavePath = "/downloads";
  }

  Status CheckStartAllowed(std::string_view action) const override {
    std::lock_guard lock(mu);
    if (closed) return Fail(Errorf("应用正在退出或重置，无法{}", action));
    return Ok();
  }
  std::optional<config::AppSettings> Settings() const override {
    std::lock_guard lock(mu);
    return settings;
  }
  bool HasBitTorrent() const override { return bittorrent; }
  std::vector<downloader::TaskPtr> TaskSnapshots() const override {
    std::lock_guard lock(mu);
    std::vector<downloader::TaskPtr> out;
    for (const auto& [id, t] : tasks) out.push_back(downloader::SnapshotTask(t));
    return out;
  }
  bool HasTaskWithURL(const std::string& url) const override {
    std::lock_guard lock(mu);
    for (const auto& [id, t] : tasks) {
      if (t->URL == url) return true;
    }
    return false;
  }
  downloader::TaskPtr TaskSnapshot(const std::string& id) const override {
    std::lock_guard lock(mu);
    auto it = tasks.find(id);
    return it == tasks.end() ? nullptr : downloader::SnapshotTask(it->second);
  }
  Result<std::string> CreateTask(const ContextPtr& ctx, const std::string& url, const std::string& save_path,
                                 std::unique_ptr<config::DownloadConfig> options) override {
    if (create_hook) create_hook(ctx);  // set before the server starts; may block
    std::lock_guard lock(mu);
    if (create_error) return Fail(create_error);
    std::string id = std::to_string(1000 + tasks.size());
    auto task = downloader::NewDownloadTask(id, url, (save_path.empty() ? "/downloads" : save_path) + "/" +
                                                         (options->FileName.empty() ? "file" : options->FileName));
    created.push_back({url, save_path, *options});
    tasks[id] = task;
    return id;
  }
  Status StartTask(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("start " + id);
    if (start_error) return Fail(start_error);
    tasks[id]->Status = downloader::TaskStatus::kDownloading;
    return Ok();
  }
  void PauseTask(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("pause " + id);
    tasks[id]->Status = downloader::TaskStatus::kPaused;
  }
  Status DeleteTask(const std::string& id, bool delete_file) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("delete {} {}", id, delete_file));
    tasks.erase(id);
    return Ok();
  }
  Error BitTorrentUnavailable(std::string_view operation) const override {
    return torrent::NewErrorText(torrent::kErrMetadataServiceClosed, operation, "", "", "BT 元数据服务未初始化");
  }
  void EmitEvent(const std::string& name, const Json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  }
  void ActivateWindow() override {
    std::lock_guard lock(mu);
    calls.push_back("activate");
  }
  void RunInBackground(std::string name, std::function<void()> work) override {
    std::lock_guard lock(mu);
    background.emplace_back(std::move(work));
  }
  // Joins the background work; the destructor does it at the latest.
  void JoinBackground() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu);
      running.swap(background);
    }
    for (auto& t : running) t.join();
  }
  ~FakeAria2Backend() override { JoinBackground(); }

  struct Created {
    std::string url;
    std::string save_path;
    config::DownloadConfig config;
  };

  // Runs at the start of every CreateTask, outside mu (a slow probe).
  std::function<void(const ContextPtr& ctx)> create_hook;
  mutable std::mutex mu;
  config::AppSettings settings;
  bool closed = false;
  bool bittorrent = false;
  Error create_error;
  Error start_error;
  std::map<std::string, downloader::TaskPtr> tasks;
  std::vector<Created> created;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::thread> background;
};

}  // namespace qorv::remote::testing
