// Construction, loading with repair, the open gate and the helpers every
// part of the manager shares.

#include "torrent/core/bt_manager.h"

#include <sys/random.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/quote.h"
#include "torrent/core/detail/bt_execution.h"
#include "torrent/core/error.h"
#include "torrent/core/paths.h"

namespace qorv::torrent {

namespace {

// Checks the options, loads and repairs the stored tasks, and hands out a manager whose records
// are already in memory. A repaired record is saved before it joins records_, and the notifier is
// built last, so loading itself announces nothing. The remaining helpers serve the commands: a
// closed check, a bounded context for stopping, and a save that comes before its notification.
constexpr std::string_view kCreateOp = "create_bt_manager";
constexpr int kTaskIDRandomBytes = 12;

template <class D>
Duration orDefault(Duration d, D def) {
  // Zero and negative durations both count as unset. The default may be in another unit, hence the
  // cast.
  return d <= Duration::zero() ? std::chrono::duration_cast<Duration>(def) : d;
}

}  // namespace

Result<std::string> NewTaskID() {
  unsigned char bytes[kTaskIDRandomBytes];
  size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop carries
  // on from got until the buffer is full.
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  std::string id = "bt_";
  // Two digits per byte, with a leading zero (10 becomes "0a"), so 12 bytes give 24 digits and an
  // id of 27 characters.
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// Moves out of the caller's options. ctx_ is a child of the given context, so cancelling it ends
// the manager's work but not the caller's.
Manager::Manager(ManagerOptions& o)
    : ctx_(Context::WithCancel(o.context ? o.context : Context::Background())),
      store_(std::move(o.store)),
      files_(std::move(o.metainfo_dir), std::move(o.storage)),
      resolve_preview_(std::move(o.resolve_preview)),
      remove_preview_(std::move(o.remove_preview)),
      seed_policy_(o.seed_policy ? std::move(o.seed_policy) : SeedPolicyProvider([] { return SeedPolicy{}; })),
      engine_factory_(std::move(o.engine_factory)),
      stop_timeout_(orDefault(o.stop_timeout, kDefaultStopTimeout)),
      stats_interval_(orDefault(o.stats_interval, kDefaultStatsInterval)),
      progress_persist_interval_(orDefault(o.progress_persist_interval, kDefaultProgressPersistInterval)),
      clock_(o.clock ? std::move(o.clock) : RealClock()),
      new_id_(o.new_id ? std::move(o.new_id) : TaskIDGenerator(NewTaskID)),
      max_active_(o.max_active_tasks < 1 ? kDefaultMaxActiveTasks : o.max_active_tasks) {}

Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (!options.store) return Fail(NewErrorText(kErrPersistence, kCreateOp, "", "", "BT Store 不能为空"));
  if (!options.storage) {
    return Fail(NewErrorText(kErrStorage, kCreateOp, "", "", "BT 存储服务不能为空"));
  }
  const std::string given = options.metainfo_dir;
  // Trimming serves the emptiness test only; the path itself is used as given.
  if (TrimSpace(given).empty()) {
    return Fail(NewErrorText(kErrInvalidPath, kCreateOp, "", "", "metainfo 目录不能为空"));
  }
  auto abs = AbsPath(given);
  if (!abs) return Fail(NewError(kErrInvalidPath, kCreateOp, "", given, abs.error()));
  if (auto st = MakeDirs(*abs, detail::BTTaskFiles::kDirMode); !st) {
    return Fail(NewError(kErrInvalidPath, kCreateOp, "", *abs, st.error()));
  }
  options.metainfo_dir = *abs;  // AbsPath gives it clean

  auto on_task = std::move(options.on_task_updated);
  auto on_tasks = std::move(options.on_tasks_updated);
  std::unique_ptr<Manager> m(new Manager(options));
  // Returning an error also destroys m, so Close runs while notifier_ is still null; Close tests
  // for that.
  auto fail = [&](Error err) {
    m->ctx_->Cancel();
    return Fail(std::move(err));
  };

  auto loaded = m->store_->LoadBTTasks();
  if (!loaded) return fail(EnsureCoded(loaded.error(), kErrPersistence, "load_bt_tasks", ""));
  for (Task& task : *loaded) {
    if (PrepareLoadedTask(task, m->now())) {
      if (auto st = m->store_->SaveBTTask(task); !st) {
        return fail(EnsureCoded(st.error(), kErrPersistence, "persist_recovered_bt_task", task.ID));
      }
    }
    // Not validated here; a later record with the same id replaces an
    // earlier one. Nobody else can reach the manager yet: the lock only
    // tells the checker so.
    MutexLock lock(m->mu_);
    m->records_.insert_or_assign(task.ID, TaskRecord(task.Clone()));
  }
  m->notifier_ = std::make_unique<TaskNotifier>(std::move(on_task), std::move(on_tasks));
  return m;
}

Manager::~Manager() { (void)Close(); }

// Close sets closed_ while holding operations_, so a command that already holds operations_ can
// rely on the answer until it releases it.
Status Manager::ensureOpen() const {
  ReaderLock lock(mu_);
  if (closed_) return Fail(NewErrorText(kErrManagerClosed, "bt_manager", "", "", "BT 任务管理器已关闭"));
  return Ok();
}

ContextPtr Manager::withStopTimeout(const ContextPtr& ctx) const {
  const ContextPtr& parent = ctx ? ctx : Context::Background();
  if (parent->Deadline()) return Context::WithCancel(parent);  // the caller's deadline rules
  return Context::WithTimeout(parent, stop_timeout_);
}

// Saves first, so the handlers do not hear of a state the store refused.
Status Manager::persistAndNotifyTask(const Task& copy) {
  if (auto st = store_->SaveBTTask(copy); !st) {
    return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_bt_task", copy.ID));
  }
  notifyTask(copy);
  return Ok();
}

// Tasks() takes mu_ itself, so the caller must not hold it.
void Manager::notifyTasks() { notifier_->NotifyTasks(Tasks()); }

}  // namespace qorv::torrent
