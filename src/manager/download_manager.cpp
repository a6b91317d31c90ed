#include "manager/download_manager.h"

#include <algorithm>

#include "base/file_util.h"
#include "base/logger.h"
#include "config/data_dir.h"
#include "downloader/cache_pool.h"
#include "manager/bolt_store.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

using downloader::TaskPtr;

std::unique_ptr<DownloadManager> DownloadManager::NewDownloadManagerWithOptions(bool headless) {
  DownloadManagerOptions options;
  options.headless = headless;
  options.capture_process_output = !headless;
  return NewDownloadManagerWithOptions(std::move(options));
}

std::unique_ptr<DownloadManager> DownloadManager::NewDownloadManagerWithOptions(
    DownloadManagerOptions options) {
  const bool default_dir = options.data_dir.empty();
  std::unique_ptr<DownloadManager> m(new DownloadManager(std::move(options)));
  // Settings first: every later step reads them.
  m->settings_ = default_dir ? config::SettingsManager::NewSettingsManager()
                             : config::SettingsManager::NewSettingsManagerWithPath(
                                   JoinPath(m->data_dir_, config::kSettingsFileName));
  m->construct();
  return m;
}

DownloadManager::DownloadManager(DownloadManagerOptions options)
    : data_dir_(options.data_dir.empty() ? config::DataDir() : options.data_dir),
      tasks_json_path_(JoinPath(data_dir_, kTasksJSONFileName)),
      clock_(options.clock ? options.clock : RealClock()),
      task_ids_(clock_),
      aria2_server_factory_(std::move(options.aria2_server_factory)),
      capture_process_output_(options.capture_process_output) {
  headless_mode_.store(options.headless, std::memory_order_release);
}

DownloadManager::~DownloadManager() {
  (void)Shutdown();
  // A worker's finish step may still count a completion after Shutdown
  // saw its done signal; only then can the manager's own tasks be ended.
  worker_threads_.Wait();
  stopBackgroundTasks();
}

void DownloadManager::construct() {
  config::AppSettings first = settings_->Get();
  // The global limiter: a full bucket at the configured rate, unlimited at 0.
  limiter_ = network::NewSpeedLimiter(first.SpeedLimit);

  // Steps below read the settings as they are after the earlier steps
  // stored what they had to.
  config::AppSettings current = settings_->Get();

  // The process-wide write cache every download writes through.
  downloader::InitGlobalCachePool(current.DiskCacheSize);

  auto store = BoltStore::NewBoltStore(JoinPath(data_dir_, kTaskStoreFileName));
  if (store) {
    std::unique_lock lock(mu_);
    store_ = std::shared_ptr<BoltStore>(std::move(*store));
  } else {
    Logf("[Manager] 任务数据库打开失败，回退到 JSON 任务列表 {}: {}", tasks_json_path_,
         store.error());
  }

  {
    std::unique_lock lock(mu_);
    max_concurrent_tasks_ =
        current.MaxConcurrentTasks == 0 ? kDefaultMaxConcurrentTasks : current.MaxConcurrentTasks;
  }

  // The servers listen before the tasks are loaded; a task a remote client
  // tries to start before the run context is set is refused.
  startRemoteServers(current);

  if (auto st = LoadTasks(); !st) Logf("[Persistence] 加载任务失败: {}", st.error());
}

void DownloadManager::SetContext(ContextPtr ctx) {
  ctx_ = ctx ? std::move(ctx) : Context::Background();
  if (capture_process_output_ && !IsHeadlessMode()) SetupLogRedirection();
  // The progress monitor runs until Shutdown closes stop_monitor_; a second
  // call must not start another one.
  std::call_once(monitor_once_,
                 [this] { background_tasks_.Go(kMonitorTaskName, [this] { monitorLoop(); }); });
}

void DownloadManager::SetNotificationIcon(std::string path) {
  notification_icon_ = IsHeadlessMode() ? std::string() : std::move(path);
}

void DownloadManager::SetOnActivate(std::function<void()> hook) {
  on_activate_ = IsHeadlessMode() ? nullptr : std::move(hook);
}

void DownloadManager::SetOnGlobalStatusUpdate(GlobalStatusCallback callback) {
  std::unique_lock lock(mu_);
  on_global_status_update_ = std::move(callback);
}

void DownloadManager::SetEventEmitter(EventEmitter emitter) {
  std::shared_ptr<const EventEmitter> installed;
  if (!IsHeadlessMode() && emitter) installed = std::make_shared<const EventEmitter>(std::move(emitter));
  std::lock_guard lock(emitter_mu_);
  event_emitter_ = std::move(installed);
}

void DownloadManager::SetHeadlessMode(bool headless) {
  headless_mode_.store(headless, std::memory_order_release);
  if (!headless) return;
  {
    std::lock_guard lock(emitter_mu_);
    event_emitter_.reset();
  }
  on_activate_ = nullptr;
  notification_icon_.clear();
  if (notification_service_) notification_service_->OnNotificationResponse(nullptr);
  notification_service_.reset();
}

bool DownloadManager::HasTaskDatabase() const {
  std::shared_lock lock(mu_);
  return store_ != nullptr;
}

int64_t DownloadManager::MaxConcurrentTasks() const {
  std::shared_lock lock(mu_);
  return max_concurrent_tasks_;
}

std::vector<TaskPtr> DownloadManager::TaskSnapshots() const {
  std::vector<TaskPtr> out;
  {
    std::shared_lock lock(mu_);
    out = snapshotAllTasksLocked();
  }
  // Snapshots are private copies: their fields need no lock.
  std::sort(out.begin(), out.end(), [](const TaskPtr& a, const TaskPtr& b) {
    if (a->CreatedTime != b->CreatedTime) return a->CreatedTime < b->CreatedTime;
    return a->ID < b->ID;
  });
  return out;
}

}  // namespace qorv::manager
