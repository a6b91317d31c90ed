/*
 * Stands in for the download manager behind the aria2 server, with tasks kept in maps and no
 * network or disk work. Tests set the public fields to choose settings, failures or blocking
 * hooks, send requests, and then read back what was recorded. One mutex guards this shared state,
 * because requests and background work run on other threads than the test. The hooks run outside
 * that mutex so that a blocked call does not hold up the others. Background work runs on real
 * threads, which must be joined before the test can conclude that something did not happen.
 */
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
  // Enough for a call to succeed: a token that the tests send as "token:secret", automatic start,
  // and an absolute folder.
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
  // Gives a copy made under the lock, so a request keeps the values it began with even if the test
  // changes the settings afterwards.
  std::shared_ptr<const config::AppSettings> Settings() const override {
    std::lock_guard lock(mu);
    return std::make_shared<const config::AppSettings>(settings);
  }
  bool HasBitTorrent() const override { return bittorrent; }
  // The map yields tasks in byte order of their IDs, not by age: "10" comes before "9". A listing
  // that needs the oldest first has to sort for itself.
  std::vector<downloader::TaskPtr> TaskSnapshots() const override {
    std::lock_guard lock(mu);
    std::vector<downloader::TaskPtr> out;
    for (const auto& [id, t] : tasks) out.push_back(downloader::SnapshotTask(t));
    return out;
  }
  // Compares the text exactly, so the caller must trim the URL first.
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
  // The first task made in an empty backend gets the ID "1000", and with one task already present
  // the next is "1001". Tasks that a test put into the map itself count as well.
  Result<std::string> CreateTask(const ContextPtr& ctx, const std::string& url, const std::string& save_path,
                                 std::unique_ptr<config::DownloadConfig> options) override {
    if (create_hook) create_hook(ctx);  // set before the server starts; may block
    std::lock_guard lock(mu);
    // A set error returns before anything is recorded, so created lists only the requests that
    // succeeded.
    if (create_error) return Fail(create_error);
    std::string id = std::to_string(1000 + tasks.size());
    auto task = downloader::NewDownloadTask(id, url, (save_path.empty() ? "/downloads" : save_path) + "/" +
                                                         (options->FileName.empty() ? "file" : options->FileName));
    created.push_back({url, save_path, *options});
    tasks[id] = task;
    return id;
  }
  // The call is noted before the error is returned, so a test can see a failed attempt. The ID
  // must already be in tasks, because the pointer found there is used without a check; the same
  // holds for PauseTask.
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
    // Records the delete_file flag, which lets tests confirm that a removal kept the data.
    calls.push_back(fmt::format("delete {} {}", id, delete_file));
    tasks.erase(id);
    return Ok();
  }
  // The BitTorrent facade: without bt_facade every metadata operation fails
  // as it does while the manager has no metadata service.
  Result<std::string> StartBTMagnetInspection(const std::string& magnet_uri, bool public_discovery) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("inspect magnet {} {}", magnet_uri, public_discovery));
    if (!bt_facade) return Fail(metadataClosed("start_magnet_inspection"));
    if (magnet_error) return Fail(magnet_error);
    return std::string("insp-1");
  }
  Result<Aria2BTPreview> WaitBTMagnetInspection(const ContextPtr& ctx, const std::string& id) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("wait " + id);
    }
    if (wait_hook) return wait_hook(ctx);  // outside mu: it may block
    return preview;
  }
  void CancelBTMagnetInspection(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("cancel " + id);
  }
  Result<Aria2BTPreview> InspectBTTorrentBytes(std::string_view bytes) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("inspect bytes {}", bytes.size()));
    if (!bt_facade) return Fail(metadataClosed("inspect_torrent_bytes"));
    if (inspect_error) return Fail(inspect_error);
    return preview;
  }
  void RemoveBTMetadataPreview(const std::string& token) override {
    std::lock_guard lock(mu);
    released.push_back(token);
  }
  // Unlike CreateTask, this records the request before it returns an error, so refused requests
  // can be inspected too. IDs start at 2000, which keeps them apart from those of ordinary
  // downloads.
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& request) override {
    std::lock_guard lock(mu);
    bt_created.push_back(request);
    if (create_bt_error) return Fail(create_bt_error);
    torrent::Task t;
    t.ID = std::to_string(2000 + bt_tasks.size());
    t.Status = std::string(torrent::kStatusPaused);
    t.SaveRoot = request.SaveRoot;
    bt_tasks[t.ID] = t;
    return t;
  }
  Status StartBTTask(const std::string& id) override { return btOp("start bt " + id, id, torrent::kStatusDownloading); }
  Status PauseBTTask(const std::string& id) override { return btOp("pause bt " + id, id, torrent::kStatusPaused); }
  // The task stays in bt_tasks with the status "deleting", whereas DeleteTask removes its entry at
  // once.
  Status DeleteBTTask(const std::string& id, bool delete_data) override {
    return btOp(fmt::format("delete bt {} {}", id, delete_data), id, torrent::kStatusDeleting);
  }
  std::vector<torrent::Task> BTTasks() const override {
    std::lock_guard lock(mu);
    std::vector<torrent::Task> out;
    // Copies are handed out so that a caller's changes do not reach the stored tasks.
    for (const auto& [id, t] : bt_tasks) out.push_back(t.Clone());
    return out;
  }
  std::optional<torrent::Task> BTTask(const std::string& id) const override {
    std::lock_guard lock(mu);
    auto it = bt_tasks.find(id);
    if (it == bt_tasks.end()) return std::nullopt;
    return it->second.Clone();
  }
  void EmitEvent(const std::string& name, const Json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  }
  void ActivateWindow() override {
    std::lock_guard lock(mu);
    calls.push_back("activate");
  }
  // The thread starts at once, while the lock is still held. Work that needs the lock waits until
  // the thread is in the list, so JoinBackground can find it.
  void RunInBackground(std::string name, std::function<void()> work) override {
    std::lock_guard lock(mu);
    background.emplace_back(std::move(work));
  }
  // Joins the background work; the destructor does it at the latest.
  void JoinBackground() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu);
      // The threads are moved out under the lock and joined without it. Work that records a call
      // needs the lock to finish, so joining while holding it would never end. Work handed over
      // after the swap waits for the next call.
      running.swap(background);
    }
    for (auto& t : running) t.join();
  }
  // A std::thread that is destroyed while still joinable ends the program, and the running work
  // uses the members below, so the join has to come first.
  ~FakeAria2Backend() override { JoinBackground(); }

  static Error metadataClosed(std::string_view operation) {
    return torrent::NewErrorText(torrent::kErrMetadataServiceClosed, operation, "", "", "BT 元数据服务未初始化");
  }
  // Shared by start, pause and delete. The call is recorded even when bt_op_error is set, but the
  // status then stays as it was. An unknown ID gets a new, otherwise empty entry.
  Status btOp(std::string call, const std::string& id, std::string_view status) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    if (bt_op_error) return Fail(bt_op_error);
    bt_tasks[id].Status = std::string(status);
    return Ok();
  }

  struct Created {
    std::string url;
    std::string save_path;
    config::DownloadConfig config;
  };

  // Runs at the start of every CreateTask, outside mu (a slow probe).
  std::function<void(const ContextPtr& ctx)> create_hook;
  // Mutable so that the const readers can lock it. It is not recursive: a test must let go of it
  // before it sends a request that needs the backend.
  mutable std::mutex mu;
  config::AppSettings settings;
  bool closed = false;
  bool bittorrent = false;
  // An error left at its default means success. Setting one makes the matching call fail until it
  // is cleared.
  Error create_error;
  Error start_error;
  std::map<std::string, downloader::TaskPtr> tasks;
  std::vector<Created> created;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::thread> background;

  bool bt_facade = false;
  Aria2BTPreview preview;  // what every inspection gives
  // Runs in place of a quick wait, outside mu (a magnet that takes long).
  std::function<Result<Aria2BTPreview>(const ContextPtr& ctx)> wait_hook;
  Error magnet_error;
  Error inspect_error;
  Error create_bt_error;
  Error bt_op_error;
  std::map<std::string, torrent::Task> bt_tasks;
  std::vector<torrent::AddTaskRequest> bt_created;
  std::vector<std::string> released;  // preview tokens
};

}  // namespace qorv::remote::testing
