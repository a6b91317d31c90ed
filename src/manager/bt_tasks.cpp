// The manager's BitTorrent task operations: admission, the availability
// and enablement checks, then the BitTorrent task manager; and the two
// update handlers through which that manager reports changed tasks (to the
// extension API's event stream first, then to the UI).

#include <cassert>

#include "base/context.h"
#include "manager/bt_config.h"
#include "manager/bt_task_summary.h"
#include "manager/download_manager_impl.h"
#include "torrent/core/error.h"

namespace qorv::manager {

namespace {
constexpr std::string_view kBTTaskAction = "操作 BT 任务";
constexpr std::string_view kBTDisabledText = "BT 下载功能已在设置中关闭";
}  // namespace

Error DownloadManager::Impl::beginBTTaskOperation(std::string_view operation) {
  if (beginManagerOperation()) return {};
  return torrent::NewError(torrent::kErrEngine, operation, "", "", managerOperationRejected(kBTTaskAction));
}

Status DownloadManager::Impl::ensureBTTasksAvailable(std::string_view operation) const {
  if (bt_.Tasks() != nullptr) return Ok();
  return Fail(torrent::NewErrorText(torrent::kErrEngine, operation, "", "", "BT 任务管理器未初始化"));
}

Status DownloadManager::Impl::ensureBTTasksEnabled(std::string_view operation) const {
  if (auto st = ensureBTTasksAvailable(operation); !st) return st;
  const config::AppSettings settings = settings_->Get();
  if (!settings.BT.Enabled) {
    return Fail(torrent::NewErrorText(torrent::kErrDisabled, operation, "", "", std::string(kBTDisabledText)));
  }
  if (auto proxy = resolveBTProxyConfig(&settings); !proxy) {
    return Fail(torrent::NewError(torrent::kErrEngine, operation, "", "", proxy.error()));
  }
  return Ok();
}

// Whether a BitTorrent task could be created now: both BitTorrent parts
// exist, admission is open, and under the BitTorrent-configuration lock
// BitTorrent is switched on, the IP blocklist is ready for its path and
// the strict proxy settings resolve.
bool DownloadManager::Impl::BTAvailableForNewTasks() {
  if (!HasBitTorrent() || lifecycle_.Admission().OperationsClosed()) return false;
  return bt_.ReadyForNewTasks();
}

// Forwarded to the BitTorrent task manager, whose results and errors
// pass unchanged. Without one: BT_ENGINE_ERROR "BT 任务管理器未初始化"
// (listing too). Create, update, start and recheck also need BitTorrent
// switched on (BT_DISABLED) and a strict proxy that resolves
// (BT_ENGINE_ERROR); pause, delete and export work while it is off.
// Mutating operations are admitted first (BT_ENGINE_ERROR once shutdown
// began).
Result<torrent::Task> DownloadManager::Impl::CreateBTTask(const torrent::AddTaskRequest& request) {
  constexpr std::string_view op = "create_bt_task";
  if (Error refused = beginBTTaskOperation(op)) return Fail(refused);
  AdmissionGuard guard(admission());
  if (auto st = ensureBTTasksEnabled(op); !st) return Fail(st.error());
  torrent::TaskResult created = bt_.Tasks()->CreateTask(request);
  if (created.error) return Fail(created.error);
  if (!created.task) return Fail(torrent::NewErrorText(torrent::kErrEngine, op, "", "", "BT 任务创建未返回任务"));
  return std::move(*created.task);
}

Result<std::vector<torrent::Task>> DownloadManager::Impl::GetBTTasks() const {
  if (auto st = ensureBTTasksAvailable("get_bt_tasks"); !st) return Fail(st.error());
  return bt_.Tasks()->Tasks();
}

// BT_TASK_NOT_FOUND "get_bt_task" with the id for an unknown one.
Result<torrent::Task> DownloadManager::Impl::GetBTTask(const std::string& id) const {
  constexpr std::string_view op = "get_bt_task";
  if (auto st = ensureBTTasksAvailable(op); !st) return Fail(st.error());
  std::optional<torrent::Task> task = bt_.Tasks()->GetTask(id);
  if (!task) return Fail(torrent::NewErrorText(torrent::kErrTaskNotFound, op, id, "", "BT 任务不存在"));
  return std::move(*task);
}

Result<std::string> DownloadManager::Impl::GetBTTaskMagnetURI(const std::string& id) const {
  if (auto st = ensureBTTasksAvailable("get_bt_task_magnet"); !st) return Fail(st.error());
  return bt_.Tasks()->GetTaskMagnetURI(id);
}

Result<torrent::TaskDetails> DownloadManager::Impl::GetBTTaskDetails(const std::string& id, int piece_offset,
                                                               int piece_limit) const {
  if (auto st = ensureBTTasksAvailable("get_bt_task_details"); !st) return Fail(st.error());
  return bt_.Tasks()->GetTaskDetails(id, piece_offset, piece_limit);
}

Status DownloadManager::Impl::ExportBTTorrentFile(const std::string& id, const std::string& path) {
  constexpr std::string_view op = "export_bt_metainfo";
  if (Error refused = beginBTTaskOperation(op)) return Fail(refused);
  AdmissionGuard guard(admission());
  if (auto st = ensureBTTasksAvailable(op); !st) return st;
  return bt_.Tasks()->ExportTaskMetainfo(id, path);
}

Result<torrent::Task> DownloadManager::Impl::UpdateBTTask(const torrent::UpdateTaskRequest& request) {
  constexpr std::string_view op = "update_bt_task";
  if (Error refused = beginBTTaskOperation(op)) return Fail(refused);
  AdmissionGuard guard(admission());
  if (auto st = ensureBTTasksEnabled(op); !st) return Fail(st.error());
  torrent::TaskResult updated = bt_.Tasks()->UpdateTask(request);
  if (updated.error) return Fail(updated.error);
  if (!updated.task) return Fail(torrent::NewErrorText(torrent::kErrEngine, op, "", "", "BT 任务更新未返回任务"));
  return std::move(*updated.task);
}

Status DownloadManager::Impl::StartBTTask(const std::string& id) {
  constexpr std::string_view op = "start_bt_task";
  if (Error refused = beginBTTaskOperation(op)) return Fail(refused);
  AdmissionGuard guard(admission());
  if (auto st = ensureBTTasksEnabled(op); !st) return st;
  return bt_.Tasks()->StartTask(id);
}

Status DownloadManager::Impl::PauseBTTask(const std::string& id) {
  constexpr std::string_view op = "pause_bt_task";
  if (Error refused = beginBTTaskOperation(op)) return Fail(refused);
  AdmissionGuard guard(admission());
  if (auto st = ensureBTTasksAvailable(op); !st) return st;
  return bt_.Tasks()->PauseTask(Context::Background(), id);
}

Status DownloadManager::Impl::RecheckBTTask(const std::string& id) {
  constexpr std::string_view op = "recheck_bt_task";
  if (Error refused = beginBTTaskOperation(op)) return Fail(refused);
  AdmissionGuard guard(admission());
  if (auto st = ensureBTTasksEnabled(op); !st) return st;
  return bt_.Tasks()->RecheckTask(Context::Background(), id);
}

Result<torrent::DeleteTaskResult> DownloadManager::Impl::DeleteBTTask(const torrent::DeleteTaskRequest& request) {
  constexpr std::string_view op = "delete_bt_task";
  if (Error refused = beginBTTaskOperation(op)) return Fail(refused);
  AdmissionGuard guard(admission());
  if (auto st = ensureBTTasksAvailable(op); !st) return Fail(st.error());
  return bt_.Tasks()->DeleteTask(Context::Background(), request);
}

// Both handlers run on the task manager's notification dispatcher, which
// holds none of that manager's locks while it delivers, and take no
// manager lock: the stream's client lock comes before the task-map lock
// and the task manager's lock, so its broadcasts are safe here (debug
// builds assert both). The UI emitter is the only other thing they call.
void DownloadManager::Impl::emitBTTaskUpdated(const torrent::Task& task) const {
  if (task.ID.empty()) return;
  // The extension's event stream gets the task whatever the UI conditions
  // below.
  if (TaskEventStream* stream = servers_.Events()) {
    assert(!TaskRegistry::LockHeldByThisThread());
    assert(torrent::TaskNotifier::DeliveringOnThisThread());
    stream->BroadcastBTTaskUpdate(task);
  }
  if (!lifecycle_.RunContext() || !events_.HasEmitter()) return;
  events_.Emit("bt_task_updated", BTTaskSummaryJson(task));
}

void DownloadManager::Impl::emitBTTasksUpdated(const std::vector<torrent::Task>& tasks) const {
  // The task manager hands over private copies; entries without an id
  // stand for missing tasks and are dropped.
  std::vector<torrent::Task> present;
  present.reserve(tasks.size());
  for (const torrent::Task& task : tasks) {
    if (!task.ID.empty()) present.push_back(task);
  }
  if (TaskEventStream* stream = servers_.Events()) {
    assert(!TaskRegistry::LockHeldByThisThread());
    assert(torrent::TaskNotifier::DeliveringOnThisThread());
    stream->BroadcastBTTasksSnapshot(present);
  }
  if (!lifecycle_.RunContext() || !events_.HasEmitter()) return;
  Json list = Json::array();
  for (const torrent::Task& task : present) list.push_back(torrent::ToJson(task));
  events_.Emit("bt_tasks_updated", list);
}

}  // namespace qorv::manager
