#pragma once
// App: the one service the page calls. Nearly every method forwards to the
// DownloadManager and returns its result unchanged; the others open native
// dialogs through the ShellHost, size the window, report the version,
// check for updates, look up file icons, read the settings, release a
// metadata preview or read the BitTorrent policy statistics. The page
// reaches these methods only through BridgeCore (bridge_core.h), whose
// registry is generated from bindings.json; methods that take local paths
// answer only an authenticated page there.
//
// Ownership: the entry creates App after the manager and keeps it, the
// manager and the shell host alive until the bridge is shut down. The
// shell host and the main window are set later (SetApplication, the window
// slot); the host pointer is read atomically.
//
// Threads: every bound method runs on a binding thread of its own, so any
// number at once; the manager's locks serialise them. Window operations are
// marshalled onto the UI thread with RunOnUiSync. A method waiting in a
// dialog blocks only its own call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/app_settings.h"
#include "config/download_config.h"
#include "downloader/checksum.h"
#include "downloader/download_task.h"
#include "downloader/probe.h"
#include "manager/bt_metadata.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"
#include "torrent/peers/ip_blocklist.h"
#include "torrent/peers/peer_filter.h"
#include "ui/binding_records.h"
#include "ui/icon_service.h"
#include "ui/shell_host.h"
#include "ui/update_check.h"

namespace qorv::manager {
class DownloadManager;
}

namespace qorv::ui {

// How long a dialog waits for a window that had to be brought up.
inline constexpr std::chrono::milliseconds kDialogWindowSettle{200};

class App {
 public:
  struct Options {
    // Null: the build's endpoint over the HTTP fetcher.
    std::shared_ptr<UpdateChecker> update_checker;
    // Null: std::this_thread::sleep_for (tests pass one that records).
    std::function<void(std::chrono::milliseconds)> sleep;
  };

  explicit App(manager::DownloadManager& manager, Options options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- wiring by the entry ----
  // The shell host (null: none yet). Without one, BTExportTorrentFile
  // fails with "应用尚未初始化" and the pickers answer empty.
  void SetApplication(ShellHost* host) { host_.store(host, std::memory_order_release); }
  WindowSlot& MainWindow() { return main_window_; }
  // Brings the main window up and reports whether it was missing, hidden
  // or minimised. Set before the first window exists.
  void SetEnsureMainWindow(std::function<bool()> ensure) { ensure_main_window_ = std::move(ensure); }

  // ---- HTTP/FTP tasks ----
  Result<downloader::TaskPtr> CreateTask(const std::string& url, const std::string& save_path,
                                         const std::optional<config::DownloadConfig>& options);
  Result<downloader::TaskPtr> CreateTaskWithMeta(const std::string& url, const std::string& save_path,
                                                 const std::optional<config::DownloadConfig>& options,
                                                 std::optional<downloader::FileMetadata> metadata);
  Status StartTask(const std::string& id);
  void StartAllTasks();
  void PauseTask(const std::string& id);
  void PauseAllTasks();
  Status DeleteTask(const std::string& id, bool delete_file);
  int32_t CleanDeletedTasks();
  int32_t CleanDeletedTasksByIDs(const std::vector<std::string>& ids);
  Status ResetTask(const std::string& id);
  std::vector<downloader::TaskPtr> GetTasks();
  Status UpdateTaskConfig(const std::string& id, const std::optional<config::DownloadConfig>& options);
  Result<downloader::FileMetadata> ProbeURL(const std::string& url, const std::optional<config::DownloadConfig>& options);
  void SetGlobalSpeedLimit(int64_t bytes_per_second);
  void SetMaxConcurrentTasks(int64_t count);
  int64_t GetMaxConcurrentTasks();
  Result<downloader::ChecksumResult> VerifyFileChecksum(const std::string& id, const std::string& algorithm,
                                                        const std::string& expected);
  Result<std::string> ComputeFileChecksum(const std::string& id, const std::string& algorithm);
  void CancelComputeChecksum(const std::string& id);

  // ---- BitTorrent ----
  Result<manager::BTMetadataPreview> BTInspectTorrentFile(const std::string& path);
  Result<std::string> BTStartMagnetInspection(const manager::MagnetInspectionRequest& request);
  // Waits until the inspection ends: no deadline of its own.
  Result<manager::BTMetadataPreview> BTWaitMagnetInspection(const std::string& operation_id);
  Status BTCancelMagnetInspection(const std::string& operation_id);
  Result<manager::BTMetadataPreview> BTGetMetadataPreview(const std::string& token);
  void BTRemoveMetadataPreview(const std::string& token);
  Result<std::vector<std::string>> GetWhatslinkScreenshots(const std::string& info_hash);
  Result<torrent::Task> BTCreateTask(const torrent::AddTaskRequest& request);
  Result<std::vector<torrent::Task>> BTGetTasks();
  Result<torrent::Task> BTGetTask(const std::string& id);
  Result<std::string> BTGetTaskMagnetURI(const std::string& id);
  Result<torrent::TaskDetails> BTGetTaskDetails(const std::string& id, int32_t piece_offset, int32_t piece_limit);
  Result<torrent::Task> BTUpdateTask(const torrent::UpdateTaskRequest& request);
  Status BTStartTask(const std::string& id);
  Status BTPauseTask(const std::string& id);
  Status BTRecheckTask(const std::string& id);
  Result<torrent::DeleteTaskResult> BTDeleteTask(const torrent::DeleteTaskRequest& request);
  // The native save dialog, then the export; an empty path when cancelled.
  Result<std::string> BTExportTorrentFile(const std::string& id);
  torrent::IPBlocklistStats BTGetIPBlocklistStats();
  Result<torrent::IPBlocklistStats> BTReloadIPBlocklist();
  torrent::PeerFilterStats BTGetPeerFilterStats();

  // ---- files, settings, services, the application ----
  Status OpenFile(const std::string& id);
  Status OpenFolder(const std::string& id);
  Status OpenConfigFolder();
  std::string GetFileIcon(const std::string& extension, const std::string& file_path, bool completed);
  config::AppSettings GetSettings();
  Status SaveSettings(const std::optional<config::AppSettings>& settings);
  void AddSavePath(const std::string& folder);
  void RemoveSavePath(const std::string& folder);
  Status ResetSettingsAndTasks();
  Status StartAria2RPC();
  Status StopAria2RPC();
  bool GetAria2RPCStatus();
  Status StartExtensionAPI();
  Status StopExtensionAPI();
  bool GetExtensionAPIStatus();
  // Native pickers; empty when cancelled, failed or without a shell host.
  std::string SelectDirectory();
  std::string SelectTorrentFile();
  void ApplyWindowScale(int32_t percent);
  std::string GetAppVersion();
  CheckUpdateResult CheckUpdate();
  // Gives the manager a background run context unless it has one: the
  // entry sets it at start-up, and a page's call must not start the
  // manager's background work twice.
  void OnStartup();

 private:
  // Brings the window up before a native dialog (see kDialogWindowSettle).
  void prepareNativeFileDialog(ShellHost& host);
  std::string pick(const OpenDialogOptions& options);
  ShellHost* host() const { return host_.load(std::memory_order_acquire); }

  // ---- set at construction ----
  manager::DownloadManager& manager_;
  const std::shared_ptr<UpdateChecker> update_checker_;
  const std::function<void(std::chrono::milliseconds)> sleep_;
  IconService icons_;

  // ---- set by the entry ----
  std::atomic<ShellHost*> host_{nullptr};
  std::function<bool()> ensure_main_window_;  // set before any window exists, then read-only
  WindowSlot main_window_;
  ContextPtr ctx_;  // set by OnStartup, guarded by ctx_mu_
  std::mutex ctx_mu_;
};

}  // namespace qorv::ui
