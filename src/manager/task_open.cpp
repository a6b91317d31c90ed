// The open actions of the manager: finding the task behind a UI id and
// handing its path to OpenActions.
#include <mutex>
#include <shared_mutex>

#include "manager/download_manager_impl.h"
#include "torrent/core/error.h"

namespace qorv::manager {
namespace {

// The UI's prefix of a BitTorrent task id: exactly these three bytes, so
// "BT:1" is an HTTP/FTP id.
constexpr std::string_view kBTIDPrefix = "bt:";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// `id` is an HTTP/FTP task id or "bt:" and a BitTorrent task id. Each
// starts xdg-open (or asks the file manager) and returns without waiting;
// see open_actions.h for the BitTorrent rules and messages. HTTP/FTP ids
// are not admitted and fail only with "任务不存在: <id>" or the start
// error, whether or not the file exists; BitTorrent ids are admitted as
// task operations ("open_bt_file", "open_bt_folder") and fail with
// BT_ENGINE_ERROR once shutdown or a reset has begun or without a
// BitTorrent task manager, "BT 任务 ID 不能为空" and "BT 任务不存在: <id>".
// Opens the task's file with its default application.
Status DownloadManager::Impl::OpenFile(const std::string& id) {
  if (id.starts_with(kBTIDPrefix)) return openBTTask(id, /*folder=*/false);
  const downloader::TaskPtr task = tasks_.Find(id);
  if (task == nullptr) return Fail(Errorf("任务不存在: {}", id));
  return open_actions_.OpenPath(task->CurrentPath());
}

Status DownloadManager::Impl::OpenFolder(const std::string& id) {
  if (id.starts_with(kBTIDPrefix)) return openBTTask(id, /*folder=*/true);
  const downloader::TaskPtr task = tasks_.Find(id);
  if (task == nullptr) return Fail(Errorf("任务不存在: {}", id));
  return open_actions_.RevealPath(task->CurrentPath());
}

Status DownloadManager::Impl::openBTTask(const std::string& frontend_id, bool folder) {
  const std::string_view operation = folder ? "open_bt_folder" : "open_bt_file";
  if (!beginManagerOperation()) {
    return Fail(torrent::NewError(torrent::kErrEngine, operation, "", "", managerOperationRejected("操作 BT 任务")));
  }
  AdmissionGuard admitted(admission());
  if (!bt_wiring_.task_copy) {
    return Fail(torrent::NewErrorText(torrent::kErrEngine, "open_bt_path", "", "", "BT 任务管理器未初始化"));
  }
  const std::string id(trimSpace(std::string_view(frontend_id).substr(kBTIDPrefix.size())));
  if (id.empty()) return Fail(Error::New("BT 任务 ID 不能为空"));
  const std::optional<torrent::Task> task = bt_wiring_.task_copy(id);
  if (!task) return Fail(Errorf("BT 任务不存在: {}", id));
  return folder ? open_actions_.OpenBTFolder(*task) : open_actions_.OpenBTFile(*task);
}

}  // namespace qorv::manager
