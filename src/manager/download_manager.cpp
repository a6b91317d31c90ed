// The manager's construction, its start-up setters and its accessors.

#include "manager/download_manager_impl.h"

#include <algorithm>

#include "base/file_util.h"
#include "base/logger.h"
#include "config/data_dir.h"
#include "downloader/cache_pool.h"
#include "manager/launch_at_login.h"
#include "manager/lmdb_task_store.h"
#include "network/speed_limiter.h"

namespace qorv::manager {

static_assert(kWorkerStopTimeout == WorkerRegistry::kDefaultStopTimeout);
static_assert(kDefaultMaxConcurrentTasks == TaskQueue::kDefaultMaxConcurrentTasks);

using downloader::TaskPtr;

namespace {
std::unique_ptr<config::SettingsManager> openSettings(const std::string& data_dir) {
  if (data_dir.empty()) return config::SettingsManager::NewSettingsManager();
  return config::SettingsManager::NewSettingsManagerWithPath(JoinPath(data_dir, config::kSettingsFileName));
}
}  // namespace

std::unique_ptr<DownloadManager> DownloadManager::Create(bool headless) {
  DownloadManagerOptions options;
  options.headless = headless;
  options.capture_process_output = !headless;
  return Create(std::move(options));
}

std::unique_ptr<DownloadManager> DownloadManager::Create(
    DownloadManagerOptions options) {
  // Settings first: every later step reads them.
  auto settings = openSettings(options.data_dir);
  return Create(std::move(options), std::move(settings));
}

std::unique_ptr<DownloadManager> DownloadManager::Create(
    DownloadManagerOptions options, std::unique_ptr<config::SettingsManager> settings) {
  std::unique_ptr<DownloadManager> m(new DownloadManager());
  // The facade holds its Impl before construct() starts the servers, whose
  // handlers call the facade at once.
  m->impl_ = std::make_unique<Impl>(*m, std::move(options), std::move(settings));
  m->impl_->construct();
  return m;
}

DownloadManager::DownloadManager() = default;

// Destroys the Impl, which shuts down first when that has not happened.
DownloadManager::~DownloadManager() = default;

DownloadManager::Impl::Impl(DownloadManager& self, DownloadManagerOptions options,
                            std::unique_ptr<config::SettingsManager> settings)
    : self_(self),
      data_dir_(options.data_dir.empty() ? config::DataDir() : options.data_dir),
      tasks_json_path_(JoinPath(data_dir_, kTasksJSONFileName)),
      clock_(options.clock ? options.clock : RealClock()),
      lifecycle_(options.headless),
      settings_(std::move(settings)),
      // The global limiter: a full bucket at the configured rate, unlimited at 0.
      limiter_(network::NewSpeedLimiter(settings_->Get().SpeedLimit)),
      tasks_(clock_),
      queue_(settings_->Get().MaxConcurrentTasks),
      events_(options.capture_process_output),
      monitor_(clock_, [this] { return reader_.Running(); }, [this] { task_events_.MonitorTick(); }),
      notifier_(clock_, *settings_, [this] { return lifecycle_.Headless(); }),
      checksums_(lifecycle_.Admission(), tasks_),
      settings_apply_(SettingsApplication::Deps{
          .admission = &lifecycle_.Admission(),
          .settings = settings_.get(),
          .limiter = limiter_,
          .launch_at_login = options.launch_at_login ? options.launch_at_login
                                                     : std::make_shared<const LaunchAtLogin>(),
          .running_downloaders = [this] { return workers_.Downloaders(); },
          .cache_pool = nullptr,
          .clock = clock_,
      }),
      open_actions_(options.command_runner ? options.command_runner : std::make_shared<SpawnedCommandRunner>(),
                    options.file_manager ? options.file_manager : std::make_shared<DBusFileManager>()),
      bt_(BTServices::Deps{
          .settings = settings_.get(),
          .admission = &lifecycle_.Admission(),
          .data_dir = data_dir_,
          .clock = clock_,
          .engine_builder = std::move(options.bt_engine_builder),
          .metadata_factory = std::move(options.bt_metadata_factory),
          .inspector_builder = std::move(options.bt_inspector_builder),
      }),
      servers_(std::move(options.aria2_server_factory), std::move(options.extension_server_factory)) {}

DownloadManager::Impl::~Impl() {
  (void)Shutdown();
  // A worker's finish step may still count a completion after Shutdown
  // saw its done signal; only then can the notifier's threads be ended.
  workers_.JoinThreads();
  notifier_.Stop();
}

void DownloadManager::Impl::construct() {
  // Steps below read the settings as they are after the earlier steps
  // stored what they had to.
  const config::AppSettings current = settings_->Get();

  // The blocklist and the peer filter exist before any engine client or
  // inspector can be built.
  bt_.InitPeerPolicy(current.BT);
  bt_.OpenSubscriptions(current.BT);

  // The process-wide write cache every download writes through.
  downloader::InitGlobalCachePool(current.DiskCacheSize);

  persistence_ = std::make_unique<TaskPersistence>(data_dir_, tasks_json_path_, lifecycle_.Admission(),
                                                   [this] { return reader_.SnapshotAll(); });

  // The metadata service exists in every case; the BitTorrent task manager
  // only over the task database, whose records it checks as typed records.
  bt_.OpenMetadata([this](const std::string& v1, const std::string& v2) { return lookupBTTaskByInfoHash(v1, v2); });
  if (std::shared_ptr<LmdbTaskStore> store = persistence_->Store()) {
    store->SetBTTaskValidator(ValidateBTTaskJson);
    bt_.OpenTasks([this] { return persistence_->Store(); },
                  [this](const torrent::Task& task) { task_events_.BTTaskUpdated(task); },
                  [this](const std::vector<torrent::Task>& tasks) { task_events_.BTTasksUpdated(tasks); },
                  current.BT.MaxActiveTasks);
  }
  if (torrent::Manager* bt_tasks = bt_.Tasks()) {
    bt_wiring_.task_copy = [bt_tasks](const std::string& id) { return bt_tasks->GetTask(id); };
    bt_wiring_.reset.close_task_manager = [bt_tasks] { return bt_tasks->Close(); };
  }
  bt_wiring_.reset.close_subscriptions = [this] { bt_.CloseSubscriptions(); };
  if (BTMetadataService* metadata = bt_.Metadata()) {
    bt_wiring_.reset.close_metadata = [metadata] { return metadata->Close(); };
  }
  // Settings saves from here on rebuild the engine and the inspectors and
  // install the blocklist and the peer filter.
  bt_wiring_.settings_target = std::make_unique<BTServicesSettingsTarget>(bt_);
  settings_apply_.SetBTTarget(bt_wiring_.settings_target.get());
  monitor_.SetBTTotalsSource([this]() -> std::optional<torrent::GlobalDownloadStatus> {
    if (torrent::Manager* tasks = bt_.Tasks()) return tasks->GlobalDownloadStatus();
    return std::nullopt;
  });

  if (auto st = LoadTasks(); !st) Logf("[Persistence] 加载任务失败: {}", st.error());

  // The servers listen only once the stored tasks are in the map, so their
  // first answer already sees every task; a task a remote client starts
  // before the run context is set is refused.
  servers_.Build(self_, serverHooks());
  servers_.StartEnabled(current);

  // Seeding resumes only while BitTorrent is switched on.
  bt_.ResumeStartupSeeding(settings_->Get().BT);
}

ManagerHooks DownloadManager::Impl::serverHooks() {
  ManagerHooks hooks;
  hooks.settings = settings_.get();
  hooks.emit_event = [this](const std::string& name, const Json& payload) { events_.Emit(name, payload); };
  // The server runs the hook under its own panic recovery.
  hooks.activate_window = [this] {
    if (std::function<void()> hook = notifier_.OnActivate()) hook();
  };
  hooks.start_allowed = [this](std::string_view action) -> Status {
    if (lifecycle_.Admission().OperationsClosed()) return Fail(managerOperationRejected(action));
    return Ok();
  };
  return hooks;
}

Status DownloadManager::Impl::LoadTasks() {
  auto loaded = persistence_->Load();
  if (!loaded) return Fail(loaded.error());
  tasks_.PutLoaded(std::move(*loaded));
  return Ok();
}

void DownloadManager::Impl::SetContext(ContextPtr ctx) {
  if (!ctx) ctx = Context::Background();
  (void)lifecycle_.SetRunContext(ctx);
  bt_.StartSubscriptions(ctx);
  if (events_.CapturesProcessOutput() && !lifecycle_.Headless()) SetupLogRedirection();
  // The progress monitor runs until Shutdown stops it; a second call does
  // not start another one.
  monitor_.Start();
}

void DownloadManager::Impl::SetNotificationIcon(std::string path) {
  notifier_.SetIcon(lifecycle_.Headless() ? std::string() : std::move(path));
}

void DownloadManager::Impl::SetOnActivate(std::function<void()> hook) {
  notifier_.SetOnActivate(lifecycle_.Headless() ? nullptr : std::move(hook));
}

void DownloadManager::Impl::SetEventEmitter(EventEmitter emitter) {
  events_.SetEmitter(lifecycle_.Headless() ? nullptr : std::move(emitter));
}

void DownloadManager::Impl::SetNotificationService(std::shared_ptr<NotificationService> service) {
  if (lifecycle_.Headless()) return;
  notifier_.SetService(std::move(service));
}

void DownloadManager::Impl::SetHeadlessMode(bool headless) {
  lifecycle_.SetHeadless(headless);
  if (!headless) return;
  events_.SetEmitter(nullptr);
  notifier_.ClearDesktopHooks();
}

void DownloadManager::Impl::SetupLogRedirection() {
  events_.CaptureProcessLog([this] { return settings_->Get().LogLevel; });
}

}  // namespace qorv::manager
