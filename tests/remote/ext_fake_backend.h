/*
 * Most overrides pass their arguments to a matching std::function member when a test has set one,
 * and otherwise give a fixed default: an empty list, success or an error. Lookups by id search the
 * list calls, so one function scripts both the list and the single item. The mutex covers only the
 * settings and the recorded preview removals. The functions run without it, so they must not be
 * replaced while calls are running, and must guard whatever state they capture themselves.
 */
#pragma once
// A scripted ExtBackend for the extension API's tests: settings held in
// memory, and every BitTorrent operation answered by a replaceable function
// (by default: nothing there). Thread-safe for the tests' use: the
// functions are set before the server starts.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "remote/ext_backend.h"
#include "torrent/core/error.h"

namespace qorv::remote::testing {

class FakeExtBackend : public ExtBackend {
 public:
  FakeExtBackend() {
    settings_ = config::DefaultSettings();
    settings_.ExtensionAPIToken = "fake-token";
  }

  // Edits the settings in place under the lock, so a change to several fields appears to
  // Settings() as one step. `fn` must not call back into Settings() or RemovedPreviews(): the
  // mutex is not recursive.
  void SetSettings(const std::function<void(config::AppSettings&)>& fn) {
    std::lock_guard lock(mu_);
    fn(settings_);
  }

  Status CheckStartAllowed(std::string_view) const override { return Ok(); }
  config::AppSettings Settings() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  std::vector<downloader::TaskPtr> Tasks() const override { return tasks ? tasks() : std::vector<downloader::TaskPtr>{}; }
  // Runs the `tasks` function again for each lookup. Null entries are skipped, and the first match
  // wins if ids repeat.
  downloader::TaskPtr Task(const std::string& id) const override {
    for (auto& t : Tasks()) {
      if (t && t->ID == id) return t;
    }
    return nullptr;
  }
  Result<std::string> CreateTask(const std::string&, const std::string&, const config::DownloadConfig&) override {
    return Fail(Error::New("not here"));
  }
  Status StartTask(const std::string&) override { return Ok(); }
  void PauseTask(const std::string&) override {}
  // Echoes the filter as if saved but stores nothing: a later Settings() still returns the old
  // one.
  Result<config::ExtensionTakeoverFilterSettings> SaveExtensionTakeoverFilter(
      const std::string&, const config::ExtensionTakeoverFilterSettings& filter) override {
    return filter;
  }

  bool BTAvailableForNewTasks() const override { return bt_available ? bt_available() : false; }
  Result<ExtBTPreview> InspectBTTorrentBytes(std::string_view bytes) override {
    if (inspect_bytes) return inspect_bytes(bytes);
    return Fail(missing("inspect_torrent_bytes"));
  }
  Result<std::string> StartBTMagnetInspection(const std::string& uri, bool allow) override {
    if (start_magnet) return start_magnet(uri, allow);
    return Fail(missing("start_magnet_inspection"));
  }
  Result<ExtBTPreview> WaitBTMagnetInspection(const ContextPtr& ctx, const std::string& id) override {
    if (wait_magnet) return wait_magnet(ctx, id);
    return Fail(missing("wait_magnet_inspection"));
  }
  // Succeeds by default, even for an id that was never started, while starting or waiting without
  // a function fails.
  Status CancelBTMagnetInspection(const std::string& id) override {
    if (cancel_magnet) return cancel_magnet(id);
    return Ok();
  }
  // The default here is "preview not found" rather than the closed-service error of `missing`, so
  // callers see an unknown token.
  Result<ExtBTPreview> GetBTMetadataPreview(const std::string& token) override {
    if (get_preview) return get_preview(token);
    return Fail(torrent::NewErrorText(torrent::kErrPreviewNotFound, "get_metadata_preview", "", "", "preview 不存在"));
  }
  void RemoveBTMetadataPreview(const std::string& token) override {
    std::lock_guard lock(mu_);
    removed_previews.push_back(token);
  }
  Result<std::vector<std::string>> GetWhatslinkScreenshots(const std::string& hash) override {
    if (screenshots) return screenshots(hash);
    return std::vector<std::string>{};
  }
  Result<std::vector<torrent::Task>> GetBTTasks() const override {
    if (bt_tasks) return bt_tasks();
    return std::vector<torrent::Task>{};
  }
  // A failed list ends in the same not-found error as an absent id; the error from `bt_tasks` is
  // not passed on.
  Result<torrent::Task> GetBTTask(const std::string& id) const override {
    if (auto list = GetBTTasks()) {
      for (auto& t : *list) {
        if (t.ID == id) return t;
      }
    }
    return Fail(torrent::NewErrorText(torrent::kErrTaskNotFound, "get_bt_task", id, "", "BT 任务不存在"));
  }
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& req) override {
    if (create_bt) return create_bt(req);
    return Fail(missing("create_bt_task"));
  }
  Status PauseBTTask(const std::string& id) override { return bt_action ? bt_action("pause", id) : Ok(); }
  Status StartBTTask(const std::string& id) override { return bt_action ? bt_action("start", id) : Ok(); }

  std::function<std::vector<downloader::TaskPtr>()> tasks;
  std::function<bool()> bt_available;
  std::function<Result<ExtBTPreview>(std::string_view)> inspect_bytes;
  std::function<Result<std::string>(const std::string&, bool)> start_magnet;
  std::function<Result<ExtBTPreview>(const ContextPtr&, const std::string&)> wait_magnet;
  std::function<Status(const std::string&)> cancel_magnet;
  std::function<Result<ExtBTPreview>(const std::string&)> get_preview;
  std::function<Result<std::vector<std::string>>(const std::string&)> screenshots;
  std::function<Result<std::vector<torrent::Task>>()> bt_tasks;
  std::function<Result<torrent::Task>(const torrent::AddTaskRequest&)> create_bt;
  // Serves both pause and start, told apart by `action`: PauseBTTask("7") calls it with "pause"
  // and "7".
  std::function<Status(const std::string& action, const std::string& id)> bt_action;
  std::vector<std::string> removed_previews;  // guarded by mu_

  // Returns a copy in call order, repeats included, so a test can check it while the server is
  // still adding tokens.
  std::vector<std::string> RemovedPreviews() {
    std::lock_guard lock(mu_);
    return removed_previews;
  }

 private:
  static Error missing(std::string_view op) {
    return torrent::NewErrorText(torrent::kErrMetadataServiceClosed, op, "", "", "BT 元数据服务未初始化");
  }

  // Mutable so that the const Settings() can lock it.
  mutable std::mutex mu_;
  config::AppSettings settings_;  // guarded by mu_
};

}  // namespace qorv::remote::testing
