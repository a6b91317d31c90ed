// The manager's BitTorrent task operations (BTOperations): admission, the
// availability and enablement checks, then the BitTorrent task manager;
// and the peer policy's figures and reload.

#include "base/context.h"
#include "manager/bt_config.h"
#include "manager/bt_operations.h"
#include "manager/download_manager.h"
#include "torrent/core/error.h"

namespace qorv::manager {

namespace {
constexpr std::string_view kBTTaskAction = "操作 BT 任务";
constexpr std::string_view kBTDisabledText = "BT 下载功能已在设置中关闭";
}  // namespace

Status BTOperations::beginTaskOperation(std::string_view operation) {
  if (admission_.Begin()) return Ok();
  return Fail(torrent::NewError(torrent::kErrEngine, operation, "", "", managerOperationRejected(kBTTaskAction)));
}

Status BTOperations::ensureTasksAvailable(std::string_view operation) const {
  if (bt_.Tasks() != nullptr) return Ok();
  return Fail(torrent::NewErrorText(torrent::kErrEngine, operation, "", "", "BT 任务管理器未初始化"));
}

Status BTOperations::ensureTasksEnabled(std::string_view operation) const {
  if (auto st = ensureTasksAvailable(operation); !st) return st;
  const config::AppSettings settings = settings_.Get();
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
bool BTOperations::AvailableForNewTasks() {
  if (!HasBitTorrent() || admission_.OperationsClosed()) return false;
  return bt_.ReadyForNewTasks();
}

// Forwarded to the BitTorrent task manager, whose results and errors
// pass unchanged. Without one: BT_ENGINE_ERROR "BT 任务管理器未初始化"
// (listing too). Create, update, start and recheck also need BitTorrent
// switched on (BT_DISABLED) and a strict proxy that resolves
// (BT_ENGINE_ERROR); pause, delete and export work while it is off.
// Mutating operations are admitted first (BT_ENGINE_ERROR once shutdown
// began).
Result<torrent::Task> BTOperations::CreateTask(const torrent::AddTaskRequest& request) {
  constexpr std::string_view op = "create_bt_task";
  if (auto st = beginTaskOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureTasksEnabled(op); !st) return Fail(st.error());
  torrent::TaskResult created = bt_.Tasks()->CreateTask(request);
  if (created.error) return Fail(created.error);
  if (!created.task) return Fail(torrent::NewErrorText(torrent::kErrEngine, op, "", "", "BT 任务创建未返回任务"));
  return std::move(*created.task);
}

Result<std::vector<torrent::Task>> BTOperations::GetTasks() const {
  if (auto st = ensureTasksAvailable("get_bt_tasks"); !st) return Fail(st.error());
  return bt_.Tasks()->Tasks();
}

// BT_TASK_NOT_FOUND "get_bt_task" with the id for an unknown one.
Result<torrent::Task> BTOperations::GetTask(const std::string& id) const {
  constexpr std::string_view op = "get_bt_task";
  if (auto st = ensureTasksAvailable(op); !st) return Fail(st.error());
  std::optional<torrent::Task> task = bt_.Tasks()->GetTask(id);
  if (!task) return Fail(torrent::NewErrorText(torrent::kErrTaskNotFound, op, id, "", "BT 任务不存在"));
  return std::move(*task);
}

Result<std::string> BTOperations::GetTaskMagnetURI(const std::string& id) const {
  if (auto st = ensureTasksAvailable("get_bt_task_magnet"); !st) return Fail(st.error());
  return bt_.Tasks()->GetTaskMagnetURI(id);
}

Result<torrent::TaskDetails> BTOperations::GetTaskDetails(const std::string& id, int piece_offset,
                                                      int piece_limit) const {
  if (auto st = ensureTasksAvailable("get_bt_task_details"); !st) return Fail(st.error());
  return bt_.Tasks()->GetTaskDetails(id, piece_offset, piece_limit);
}

Status BTOperations::ExportTorrentFile(const std::string& id, const std::string& path) {
  constexpr std::string_view op = "export_bt_metainfo";
  if (auto st = beginTaskOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureTasksAvailable(op); !st) return st;
  return bt_.Tasks()->ExportTaskMetainfo(id, path);
}

Result<torrent::Task> BTOperations::UpdateTask(const torrent::UpdateTaskRequest& request) {
  constexpr std::string_view op = "update_bt_task";
  if (auto st = beginTaskOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureTasksEnabled(op); !st) return Fail(st.error());
  torrent::TaskResult updated = bt_.Tasks()->UpdateTask(request);
  if (updated.error) return Fail(updated.error);
  if (!updated.task) return Fail(torrent::NewErrorText(torrent::kErrEngine, op, "", "", "BT 任务更新未返回任务"));
  return std::move(*updated.task);
}

Status BTOperations::StartTask(const std::string& id) {
  constexpr std::string_view op = "start_bt_task";
  if (auto st = beginTaskOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureTasksEnabled(op); !st) return st;
  return bt_.Tasks()->StartTask(id);
}

Status BTOperations::PauseTask(const std::string& id) {
  constexpr std::string_view op = "pause_bt_task";
  if (auto st = beginTaskOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureTasksAvailable(op); !st) return st;
  return bt_.Tasks()->PauseTask(Context::Background(), id);
}

Status BTOperations::RecheckTask(const std::string& id) {
  constexpr std::string_view op = "recheck_bt_task";
  if (auto st = beginTaskOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureTasksEnabled(op); !st) return st;
  return bt_.Tasks()->RecheckTask(Context::Background(), id);
}

Result<torrent::DeleteTaskResult> BTOperations::DeleteTask(const torrent::DeleteTaskRequest& request) {
  constexpr std::string_view op = "delete_bt_task";
  if (auto st = beginTaskOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureTasksAvailable(op); !st) return Fail(st.error());
  return bt_.Tasks()->DeleteTask(Context::Background(), request);
}

torrent::IPBlocklistStats BTOperations::IPBlocklistStats() const { return bt_.Blocklist().Stats(); }

Result<torrent::IPBlocklistStats> BTOperations::ReloadIPBlocklist() {
  BlocklistReloadResult reloaded = bt_.Blocklist().Reload();
  if (reloaded.error) return Fail(reloaded.error);
  return reloaded.stats;
}

torrent::PeerFilterStats BTOperations::PeerFilterStats() const { return BTPeerFilterStats(bt_.PeerFilter().get()); }

}  // namespace qorv::manager
