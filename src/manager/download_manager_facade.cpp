// The facade's forwarders: each public operation runs on the Impl
// (download_manager_impl.h) or on the component that answers it, whose
// files hold the code and its error texts.

#include "manager/download_manager_impl.h"

#include <utility>

namespace qorv::manager {

// The argument is taken by value and moved on, so a caller that passes a temporary pays for no
// copy; the setters below that take a string, hook, callback, emitter or service do the same.
// Returning the call's result is legal here because both functions return void, which lets nearly
// every forwarder keep one shape.
void DownloadManager::SetContext(ContextPtr ctx) { return impl_->SetContext(std::move(ctx)); }
ContextPtr DownloadManager::RunContext() const { return impl_->lifecycle_.RunContext(); }
void DownloadManager::SetNotificationIcon(std::string path) { return impl_->SetNotificationIcon(std::move(path)); }
void DownloadManager::SetOnActivate(std::function<void()> hook) { return impl_->SetOnActivate(std::move(hook)); }
// The callback goes straight to the progress monitor, while the event emitter and the notification
// service go through an Impl method of their own.
void DownloadManager::SetOnGlobalStatusUpdate(GlobalStatusCallback callback) {
  return impl_->monitor_.SetGlobalStatusCallback(std::move(callback));
}
void DownloadManager::SetEventEmitter(EventEmitter emitter) { return impl_->SetEventEmitter(std::move(emitter)); }
void DownloadManager::SetNotificationService(std::shared_ptr<NotificationService> service) {
  return impl_->SetNotificationService(std::move(service));
}
void DownloadManager::SetHeadlessMode(bool headless) { return impl_->SetHeadlessMode(headless); }
bool DownloadManager::IsHeadlessMode() const { return impl_->lifecycle_.Headless(); }
void DownloadManager::SetupLogRedirection() { return impl_->SetupLogRedirection(); }
// Calling this is optional for cleanup, since the Impl's destructor shuts down when that has not
// happened yet. An explicit call is the way to receive the Status, which a destructor cannot hand
// back.
Status DownloadManager::Shutdown() { return impl_->Shutdown(); }
Status DownloadManager::ResetPersistentData() { return impl_->ResetPersistentData(); }
// persistence_ is a pointer that stays empty until Impl::construct() has set it, so this call and
// HasTaskDatabase() must not run before construction is complete.
Status DownloadManager::SaveTasks() { return impl_->persistence_->SaveAll(); }
Status DownloadManager::LoadTasks() { return impl_->LoadTasks(); }
// Returns a reference into the Impl, valid only while the manager lives. The string is const and
// set at construction, so concurrent readers need no lock; the same holds for TasksJSONPath().
const std::string& DownloadManager::DataDirectory() const { return impl_->data_dir_; }
const std::string& DownloadManager::TasksJSONPath() const { return impl_->tasks_json_path_; }
bool DownloadManager::HasTaskDatabase() const { return impl_->persistence_->HasDatabase(); }
// Reads the limit the queue holds, not the number in the settings. The two can differ: a stored 0
// stands for kDefaultMaxConcurrentTasks, which is 5. GetMaxConcurrentTasks() gives the same
// answer.
int64_t DownloadManager::MaxConcurrentTasks() const { return impl_->queue_.Limit(); }
std::vector<downloader::TaskPtr> DownloadManager::TaskSnapshots() const { return impl_->reader_.Snapshots(); }
std::vector<std::string> DownloadManager::TaskIDsWithURL(const std::string& url) const {
  return impl_->tasks_.IDsWithURL(url);
}
// The settings are read afresh at each call and handed over with the request, so stopping a server
// and starting it again uses the settings current at that moment.
Status DownloadManager::StartServer(HostedServer which) {
  return impl_->servers_.StartServer(which, impl_->settings_->Get());
}
Status DownloadManager::StopServer(HostedServer which) { return impl_->servers_.StopServer(which); }
bool DownloadManager::ServerRunning(HostedServer which) const { return impl_->servers_.ServerRunning(which); }
bool DownloadManager::HasBitTorrent() const { return impl_->bt_ops_.HasBitTorrent(); }
Result<BTMetadataPreview> DownloadManager::InspectBTTorrentFile(const std::string& path) {
  return impl_->bt_ops_.InspectTorrentFile(path);
}
// The view carries its own length, which matters because torrent data is binary and may contain
// zero bytes. Turning it into a C string on the way would cut it at the first one.
Result<BTMetadataPreview> DownloadManager::InspectBTTorrentBytes(std::string_view bytes) {
  return impl_->bt_ops_.InspectTorrentBytes(bytes);
}
// Short form of StartBTMagnetInspectionWithOptions(): only MagnetURI is filled in and the
// request's other fields keep their defaults. The string returned on success is the inspection id
// that the wait and cancel calls below take.
Result<std::string> DownloadManager::StartBTMagnetInspection(const std::string& magnet_uri) {
  return impl_->bt_ops_.StartMagnetInspection(MagnetInspectionRequest{.MagnetURI = magnet_uri});
}
Result<std::string> DownloadManager::StartBTMagnetInspectionWithOptions(const MagnetInspectionRequest& request) {
  return impl_->bt_ops_.StartMagnetInspection(request);
}
// This form has no context to offer, so it passes null. A caller that wants to tie the wait to its
// own context uses WaitBTMagnetInspectionContext(); both end in the same component call, so an id
// from either start function fits either wait.
Result<BTMetadataPreview> DownloadManager::WaitBTMagnetInspection(const std::string& inspection_id) {
  return impl_->bt_ops_.WaitMagnetInspection(nullptr, inspection_id);
}
Result<BTMetadataPreview> DownloadManager::WaitBTMagnetInspectionContext(const ContextPtr& ctx,
                                                                         const std::string& inspection_id) {
  return impl_->bt_ops_.WaitMagnetInspection(ctx, inspection_id);
}
Status DownloadManager::CancelBTMagnetInspection(const std::string& inspection_id) {
  return impl_->bt_ops_.CancelMagnetInspection(inspection_id);
}
Result<BTMetadataPreview> DownloadManager::GetBTMetadataPreview(const std::string& token) {
  return impl_->bt_ops_.GetMetadataPreview(token);
}
// Reports nothing back, so a caller cannot learn from it whether the token still had a preview.
void DownloadManager::RemoveBTMetadataPreview(const std::string& token) {
  return impl_->bt_ops_.RemoveMetadataPreview(token);
}
Result<std::vector<std::string>> DownloadManager::GetWhatslinkScreenshots(const std::string& info_hash) {
  // One shared client, so repeated lookups of one torrent reach the
  // service once per cache lifetime.
  return GetScreenshots(&impl_->screenshots_, info_hash);
}
bool DownloadManager::BTAvailableForNewTasks() { return impl_->bt_ops_.AvailableForNewTasks(); }
torrent::IPBlocklistStats DownloadManager::GetBTIPBlocklistStats() const { return impl_->bt_ops_.IPBlocklistStats(); }
Result<torrent::IPBlocklistStats> DownloadManager::ReloadBTIPBlocklist() { return impl_->bt_ops_.ReloadIPBlocklist(); }
torrent::PeerFilterStats DownloadManager::GetBTPeerFilterStats() const { return impl_->bt_ops_.PeerFilterStats(); }
// No admission check is needed in this forwarder: bt_ops_ is constructed with the lifecycle's
// admission object, the same one Impl::beginManagerOperation() uses.
Result<torrent::Task> DownloadManager::CreateBTTask(const torrent::AddTaskRequest& request) {
  return impl_->bt_ops_.CreateTask(request);
}
// BitTorrent tasks are listed through bt_ops_, whereas GetTasks() asks reader_, which is built
// over the task and worker registries. The two lists also have different element types, so code
// that wants both must call both.
Result<std::vector<torrent::Task>> DownloadManager::GetBTTasks() const { return impl_->bt_ops_.GetTasks(); }
Result<torrent::Task> DownloadManager::GetBTTask(const std::string& id) const { return impl_->bt_ops_.GetTask(id); }
Result<std::string> DownloadManager::GetBTTaskMagnetURI(const std::string& id) const {
  return impl_->bt_ops_.GetTaskMagnetURI(id);
}
// The piece window is passed on exactly as given; nothing is clamped or checked at this level.
Result<torrent::TaskDetails> DownloadManager::GetBTTaskDetails(const std::string& id, int piece_offset,
                                                               int piece_limit) const {
  return impl_->bt_ops_.GetTaskDetails(id, piece_offset, piece_limit);
}
Status DownloadManager::ExportBTTorrentFile(const std::string& id, const std::string& path) {
  return impl_->bt_ops_.ExportTorrentFile(id, path);
}
Result<torrent::Task> DownloadManager::UpdateBTTask(const torrent::UpdateTaskRequest& request) {
  return impl_->bt_ops_.UpdateTask(request);
}
Status DownloadManager::StartBTTask(const std::string& id) { return impl_->bt_ops_.StartTask(id); }
Status DownloadManager::PauseBTTask(const std::string& id) { return impl_->bt_ops_.PauseTask(id); }
Status DownloadManager::RecheckBTTask(const std::string& id) { return impl_->bt_ops_.RecheckTask(id); }
Result<torrent::DeleteTaskResult> DownloadManager::DeleteBTTask(const torrent::DeleteTaskRequest& request) {
  return impl_->bt_ops_.DeleteTask(request);
}
Result<downloader::TaskPtr> DownloadManager::CreateTask(const std::string& url, const std::string& save_path,
                                                        const config::DownloadConfig* options) {
  return impl_->CreateTask(url, save_path, options);
}
// Unlike options, metadata is not const, so the operation may write to the caller's object. Keep
// it alive and away from other threads until the call returns.
Result<downloader::TaskPtr> DownloadManager::CreateTaskWithMeta(const std::string& url, const std::string& save_path,
                                                                const config::DownloadConfig* options,
                                                                downloader::FileMetadata* metadata) {
  return impl_->CreateTaskWithMeta(url, save_path, options, metadata);
}
Status DownloadManager::StartTask(const std::string& id) { return impl_->StartTask(id); }
// Returns void, so a task that fails to start is not reported to the caller here; PauseAllTasks()
// does return a Status.
void DownloadManager::StartAllTasks() { return impl_->StartAllTasks(); }
Status DownloadManager::PauseTask(const std::string& id) { return impl_->PauseTask(id); }
Status DownloadManager::PauseAllTasks() { return impl_->PauseAllTasks(); }
Status DownloadManager::DeleteTask(const std::string& id, bool delete_file) {
  return impl_->DeleteTask(id, delete_file);
}
int DownloadManager::CleanDeletedTasks() { return impl_->CleanDeletedTasks(); }
// An empty list and no list are different requests. In Impl::cleanDeletedTasks() a missing set
// makes every task a candidate, so an empty vector must never be turned into nullopt.
int DownloadManager::CleanDeletedTasksByIDs(const std::vector<std::string>& ids) {
  return impl_->CleanDeletedTasksByIDs(ids);
}
Status DownloadManager::ResetTask(const std::string& id) { return impl_->ResetTask(id); }
Status DownloadManager::UpdateTaskConfig(const std::string& id, const config::DownloadConfig* options) {
  return impl_->UpdateTaskConfig(id, options);
}
Result<downloader::FileMetadata> DownloadManager::ProbeURL(const std::string& url,
                                                           const config::DownloadConfig* options) const {
  return impl_->ProbeURL(url, options);
}
std::vector<downloader::TaskPtr> DownloadManager::GetTasks() const { return impl_->reader_.All(); }
downloader::TaskPtr DownloadManager::GetTask(const std::string& id) const { return impl_->reader_.Get(id); }
// The span does not own its statuses, so the caller's array must stay valid and unchanged until
// the call returns. This applies to VisitTaskPage() and TaskOrder() too.
std::vector<downloader::TaskPtr> DownloadManager::TaskPage(std::span<const downloader::TaskStatus> statuses,
                                                           int64_t offset, int64_t num) const {
  return impl_->reader_.Page(statuses, offset, num);
}
// fn receives a const reference instead of a TaskPtr, so it holds no share of the task and must
// copy whatever it needs after it returns.
void DownloadManager::VisitTaskPage(std::span<const downloader::TaskStatus> statuses, int64_t offset, int64_t num,
                                    const std::function<void(const downloader::DownloadTask&)>& fn) const {
  impl_->reader_.VisitPage(statuses, offset, num, fn);
}
// With the time first, the pair's built-in comparison orders by time and falls back to the string
// on a tie: of two entries with equal times, "a" sorts before "b".
std::vector<std::pair<WallTime, std::string>> DownloadManager::TaskOrder(
    std::span<const downloader::TaskStatus> statuses) const {
  return impl_->reader_.Order(statuses);
}
void DownloadManager::SetGlobalSpeedLimit(int64_t limit) { return impl_->SetGlobalSpeedLimit(limit); }
void DownloadManager::SetMaxConcurrentTasks(int64_t limit) { return impl_->SetMaxConcurrentTasks(limit); }
int64_t DownloadManager::GetMaxConcurrentTasks() const { return impl_->queue_.Limit(); }
// Saving goes through settings_apply_ and not directly to settings_, because a save also has to
// reach running parts such as the BitTorrent side. Writing to settings_ alone would skip those
// steps.
Status DownloadManager::SaveSettings(const config::AppSettings* settings) {
  return impl_->settings_apply_.Save(settings);
}
Result<config::ExtensionTakeoverFilterSettings> DownloadManager::SaveExtensionTakeoverFilter(
    const std::string& base_updated_at, const config::ExtensionTakeoverFilterSettings& filter) {
  return impl_->settings_apply_.SaveTakeoverFilter(base_updated_at, filter);
}
// The caller gets its own copy. Changing it has no effect on the manager until it is passed to
// SaveSettings().
config::AppSettings DownloadManager::GetSettings() const { return impl_->settings_->Get(); }
// Makes its own read of the settings, so a save that lands between this call and GetSettings() can
// make the two disagree. Take RetryStrategy from a single GetSettings() copy when the values must
// match.
config::RetryStrategy DownloadManager::GetRetryConfig() const { return impl_->settings_->Get().RetryStrategy; }
void DownloadManager::AddSavePath(const std::string& path) { return impl_->AddSavePath(path); }
void DownloadManager::RemoveSavePath(const std::string& path) { return impl_->RemoveSavePath(path); }
void DownloadManager::EmitLog(const std::string& line) const { return impl_->events_.AppLog(line); }
// total_size and downloaded are neighbours of the same type, so swapping them compiles silently;
// for a task with 250 of 1000 bytes done, pass 1000 first. progress is forwarded as given and is
// not derived from the two here.
void DownloadManager::InjectDebugTask(const std::string& file_name, const std::string& url, int64_t total_size,
                                      int64_t downloaded, double progress, downloader::TaskStatus status,
                                      const std::string& error_message, WallTime created_time) {
  return impl_->InjectDebugTask(file_name, url, total_size, downloaded, progress, status, error_message, created_time);
}
// algorithm and expected are views, so the text behind them must outlive the call.
Result<downloader::ChecksumResult> DownloadManager::VerifyFileChecksum(const std::string& id,
                                                                       std::string_view algorithm,
                                                                       std::string_view expected) {
  return impl_->VerifyFileChecksum(id, algorithm, expected);
}
Result<std::string> DownloadManager::ComputeFileChecksum(const std::string& id, std::string_view algorithm) {
  return impl_->ComputeFileChecksum(id, algorithm);
}
// Returns nothing, so the caller cannot tell from it whether a computation was running for this
// id.
void DownloadManager::CancelComputeChecksum(const std::string& id) { return impl_->CancelComputeChecksum(id); }
// The id may also name a BitTorrent task: the Impl has a separate branch for ids starting with
// "bt:", used by OpenFolder() as well.
Status DownloadManager::OpenFile(const std::string& id) { return impl_->OpenFile(id); }
Status DownloadManager::OpenFolder(const std::string& id) { return impl_->OpenFolder(id); }
// Involves no task, so it skips the Impl's id handling and opens the same directory that
// DataDirectory() returns.
Status DownloadManager::OpenConfigFolder() { return impl_->open_actions_.OpenPath(impl_->data_dir_); }

}  // namespace qorv::manager
