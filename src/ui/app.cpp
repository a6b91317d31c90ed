// App's forwarding methods: each passes its arguments to the manager (or
// to the object the page may read directly) and returns the answer
// unchanged.

#include "ui/app.h"

#include <thread>

#include "manager/download_manager.h"

namespace qorv::ui {

namespace {

// The result points into the caller's optional, so it is valid only while that optional lives;
// here that is the length of one manager call. An empty optional becomes null, which stays
// distinct from a config holding only defaults.
const config::DownloadConfig* optionalPtr(const std::optional<config::DownloadConfig>& options) {
  return options ? &*options : nullptr;
}

// The manager gives the live record of a new task; the page gets a copy
// taken under the task's lock, as for every other reader.
Result<downloader::TaskPtr> copied(Result<downloader::TaskPtr> created) {
  // A failed creation has no record to snapshot, so its error goes back as it came.
  if (!created) return created;
  return downloader::SnapshotTask(*created);
}

}  // namespace

// Both const members get their fallback here, in the initialiser list, because they cannot be
// assigned later. An empty std::function throws when called, so sleep_ is filled even when the
// caller gave none and the dialog code can call it unchecked.
App::App(manager::DownloadManager& manager, Options options)
    : manager_(manager),
      update_checker_(options.update_checker
                          ? std::move(options.update_checker)
                          : std::make_shared<UpdateChecker>(std::string(BuiltInUpdateEndpoint()), NewHTTPUpdateFetcher())),
      sleep_(options.sleep ? std::move(options.sleep)
                           : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

// ---- HTTP/FTP tasks ----

Result<downloader::TaskPtr> App::CreateTask(const std::string& url, const std::string& save_path,
                                            const std::optional<config::DownloadConfig>& options) {
  return copied(manager_.CreateTask(url, save_path, optionalPtr(options)));
}

Result<downloader::TaskPtr> App::CreateTaskWithMeta(const std::string& url, const std::string& save_path,
                                                    const std::optional<config::DownloadConfig>& options,
                                                    std::optional<downloader::FileMetadata> metadata) {
  // The pointer aims at this call's own by-value parameter, which lives until the manager returns.
  // Missing metadata is passed as null, not as an empty record.
  return copied(manager_.CreateTaskWithMeta(url, save_path, optionalPtr(options), metadata ? &*metadata : nullptr));
}

Status App::StartTask(const std::string& id) { return manager_.StartTask(id); }
void App::StartAllTasks() { manager_.StartAllTasks(); }
// The pause stands even when its record could not be written yet; the
// manager writes it again until it is stored, so the page hears no error.
void App::PauseTask(const std::string& id) { (void)manager_.PauseTask(id); }
// The void return makes the binding answer null, so a failed status does not reach the page.
void App::PauseAllTasks() { (void)manager_.PauseAllTasks(); }
Status App::DeleteTask(const std::string& id, bool delete_file) { return manager_.DeleteTask(id, delete_file); }
int32_t App::CleanDeletedTasks() { return manager_.CleanDeletedTasks(); }
int32_t App::CleanDeletedTasksByIDs(const std::vector<std::string>& ids) { return manager_.CleanDeletedTasksByIDs(ids); }
Status App::ResetTask(const std::string& id) { return manager_.ResetTask(id); }
std::vector<downloader::TaskPtr> App::GetTasks() { return manager_.GetTasks(); }

Status App::UpdateTaskConfig(const std::string& id, const std::optional<config::DownloadConfig>& options) {
  return manager_.UpdateTaskConfig(id, optionalPtr(options));
}

Result<downloader::FileMetadata> App::ProbeURL(const std::string& url,
                                               const std::optional<config::DownloadConfig>& options) {
  return manager_.ProbeURL(url, optionalPtr(options));
}

// No clamping happens here: zero and negative values reach the manager too. The parameter is
// int64_t, so 3000000000 decodes, while an int32_t parameter would refuse it as out of range.
void App::SetGlobalSpeedLimit(int64_t bytes_per_second) { manager_.SetGlobalSpeedLimit(bytes_per_second); }
void App::SetMaxConcurrentTasks(int64_t count) { manager_.SetMaxConcurrentTasks(count); }
int64_t App::GetMaxConcurrentTasks() { return manager_.GetMaxConcurrentTasks(); }

Result<downloader::ChecksumResult> App::VerifyFileChecksum(const std::string& id, const std::string& algorithm,
                                                           const std::string& expected) {
  return manager_.VerifyFileChecksum(id, algorithm, expected);
}
Result<std::string> App::ComputeFileChecksum(const std::string& id, const std::string& algorithm) {
  return manager_.ComputeFileChecksum(id, algorithm);
}
// Bound calls run on threads of their own, so this can arrive while ComputeFileChecksum is still
// busy; the task id is the only link between the two calls.
void App::CancelComputeChecksum(const std::string& id) { manager_.CancelComputeChecksum(id); }

// ---- BitTorrent ----

Result<manager::BTMetadataPreview> App::BTInspectTorrentFile(const std::string& path) {
  return manager_.InspectBTTorrentFile(path);
}
Result<std::string> App::BTStartMagnetInspection(const manager::MagnetInspectionRequest& request) {
  return manager_.StartBTMagnetInspectionWithOptions(request);
}
Result<manager::BTMetadataPreview> App::BTWaitMagnetInspection(const std::string& operation_id) {
  // A background context is never cancelled, so this call holds its binding thread for the whole
  // wait. A page that gives up has to call BTCancelMagnetInspection with the same operation_id,
  // which runs on another thread.
  return manager_.WaitBTMagnetInspectionContext(Context::Background(), operation_id);
}
Status App::BTCancelMagnetInspection(const std::string& operation_id) {
  return manager_.CancelBTMagnetInspection(operation_id);
}
Result<manager::BTMetadataPreview> App::BTGetMetadataPreview(const std::string& token) {
  return manager_.GetBTMetadataPreview(token);
}
// Nothing is returned, so the page is not told whether the token was known.
void App::BTRemoveMetadataPreview(const std::string& token) { manager_.RemoveBTMetadataPreview(token); }
Result<std::vector<std::string>> App::GetWhatslinkScreenshots(const std::string& info_hash) {
  return manager_.GetWhatslinkScreenshots(info_hash);
}
// torrent::Task comes back by value, so it needs no snapshot, unlike the shared TaskPtr that
// CreateTask passes through copied().
Result<torrent::Task> App::BTCreateTask(const torrent::AddTaskRequest& request) { return manager_.CreateBTTask(request); }
Result<std::vector<torrent::Task>> App::BTGetTasks() { return manager_.GetBTTasks(); }
Result<torrent::Task> App::BTGetTask(const std::string& id) { return manager_.GetBTTask(id); }
Result<std::string> App::BTGetTaskMagnetURI(const std::string& id) { return manager_.GetBTTaskMagnetURI(id); }
Result<torrent::TaskDetails> App::BTGetTaskDetails(const std::string& id, int32_t piece_offset, int32_t piece_limit) {
  return manager_.GetBTTaskDetails(id, piece_offset, piece_limit);
}
Result<torrent::Task> App::BTUpdateTask(const torrent::UpdateTaskRequest& request) {
  return manager_.UpdateBTTask(request);
}
Status App::BTStartTask(const std::string& id) { return manager_.StartBTTask(id); }
// Unlike PauseTask, this returns the manager's status, so a failed pause reaches the page as an
// error.
Status App::BTPauseTask(const std::string& id) { return manager_.PauseBTTask(id); }
Status App::BTRecheckTask(const std::string& id) { return manager_.RecheckBTTask(id); }
Result<torrent::DeleteTaskResult> App::BTDeleteTask(const torrent::DeleteTaskRequest& request) {
  return manager_.DeleteBTTask(request);
}

torrent::IPBlocklistStats App::BTGetIPBlocklistStats() { return manager_.GetBTIPBlocklistStats(); }

// A reload can fail, so it returns a Result, while the plain statistics getter above has no error
// to report.
Result<torrent::IPBlocklistStats> App::BTReloadIPBlocklist() { return manager_.ReloadBTIPBlocklist(); }

torrent::PeerFilterStats App::BTGetPeerFilterStats() { return manager_.GetBTPeerFilterStats(); }

// ---- files, settings, services ----

Status App::OpenFile(const std::string& id) { return manager_.OpenFile(id); }
Status App::OpenFolder(const std::string& id) { return manager_.OpenFolder(id); }
Status App::OpenConfigFolder() { return manager_.OpenConfigFolder(); }

std::string App::GetFileIcon(const std::string& extension, const std::string& file_path, bool completed) {
  // App's own IconService answers without the manager, so the manager's locks do not cover this
  // call, and several binding threads may be in it at once.
  return icons_.GetFileIcon(extension, file_path, completed);
}

config::AppSettings App::GetSettings() { return manager_.GetSettings(); }
Status App::SaveSettings(const std::optional<config::AppSettings>& settings) {
  // A JSON null from the page decodes to an empty optional and goes on as a null pointer; what
  // that means is left to the manager.
  return manager_.SaveSettings(settings ? &*settings : nullptr);
}
void App::AddSavePath(const std::string& folder) { manager_.AddSavePath(folder); }
void App::RemoveSavePath(const std::string& folder) { manager_.RemoveSavePath(folder); }
Status App::ResetSettingsAndTasks() { return manager_.ResetPersistentData(); }

// Both hosted servers share the manager's start, stop and running calls, and the enumerator alone
// picks the server. The three methods of a group must name the same one, or the status would
// describe a different server from the one started.
Status App::StartAria2RPC() { return manager_.StartServer(manager::HostedServer::kAria2RPC); }
Status App::StopAria2RPC() { return manager_.StopServer(manager::HostedServer::kAria2RPC); }
bool App::GetAria2RPCStatus() { return manager_.ServerRunning(manager::HostedServer::kAria2RPC); }

Status App::StartExtensionAPI() { return manager_.StartServer(manager::HostedServer::kExtensionAPI); }
Status App::StopExtensionAPI() { return manager_.StopServer(manager::HostedServer::kExtensionAPI); }
bool App::GetExtensionAPIStatus() { return manager_.ServerRunning(manager::HostedServer::kExtensionAPI); }

std::string App::GetAppVersion() { return std::string(kAppVersion); }
// CheckUpdateResult is not a Result, so the binding has no error to pass on; a failed check can
// show only in the record's own fields.
CheckUpdateResult App::CheckUpdate() { return update_checker_->Check(); }

void App::OnStartup() {
  // The test and the set form one step under the lock. Without it, two page calls at once could
  // both find no context and both call SetContext. The lock is App's own and orders only callers
  // of OnStartup.
  std::lock_guard lock(ctx_mu_);
  // A context that is already there stands, so repeated calls change nothing.
  if (manager_.RunContext()) return;
  ctx_ = Context::Background();
  manager_.SetContext(ctx_);
}

}  // namespace qorv::ui
