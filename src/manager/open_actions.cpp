#include "manager/open_actions.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/file_util.h"
#include "base/logger.h"
#include "torrent/core/paths.h"

namespace qorv::manager {
namespace {

// What lstat found: nothing (the path does not exist) or the entry.
Result<std::optional<struct stat>> lookWithoutFollowing(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return Fail(Error::FromErrno(errno, "lstat " + path));
}

// The folder that holds `absolute`: "/" for "/" itself.
std::string parentFolder(const std::string& absolute) {
  const size_t slash = absolute.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return absolute.substr(0, slash);
}

}  // namespace

OpenActions::OpenActions(std::shared_ptr<CommandRunner> runner, std::shared_ptr<FileManagerReveal> file_manager)
    : runner_(std::move(runner)), file_manager_(std::move(file_manager)) {}

Status OpenActions::OpenPath(const std::string& path) const { return runner_->Start({kOpenCommand, path}); }

Status OpenActions::RevealPath(const std::string& path) const {
  auto absolute = AbsPath(path);
  if (!absolute) return Fail(absolute.error());
  if (file_manager_ != nullptr) {
    Status shown = file_manager_->ShowItem(*absolute);
    if (shown) return Ok();
    Logf("[DEBUG] 文件管理器无法定位文件，改为打开所在目录: {}", shown.error());
  }
  return OpenPath(parentFolder(*absolute));
}

Result<BTDataFile> ResolveBTTaskFilePath(const torrent::Task& task) {
  if (task.MultiFile) return Fail(Error::New("多文件 BT 任务不能直接打开单个文件"));
  if (Status st = torrent::ValidateOwnedPath(task.SaveRoot, task.ContentRoot); !st) return Fail(st.error());
  const std::string content = torrent::CleanPath(task.ContentRoot);
  for (const std::string& candidate : {content, content + ".part"}) {
    if (Status st = torrent::ValidateOwnedPath(task.SaveRoot, candidate); !st) return Fail(st.error());
    auto found = lookWithoutFollowing(candidate);
    if (!found) return Fail(found.error());
    if (!found->has_value()) continue;
    if (!S_ISREG((*found)->st_mode)) {
      return Fail(Errorf("BT 任务数据不是可打开的普通文件: {}", candidate));
    }
    return BTDataFile{true, candidate};
  }
  return BTDataFile{false, content};
}

Status OpenActions::OpenBTFile(const torrent::Task& task) const {
  if (task.MultiFile) return Fail(Error::New("多文件 BT 任务不能直接打开单个文件"));
  // Seeding counts as not finished here: only a task that has stopped with
  // all its data is handed to another application.
  if (task.Status != torrent::kStatusCompleted) return Fail(Error::New("BT 任务下载完成后才能打开文件"));
  auto file = ResolveBTTaskFilePath(task);
  if (!file) return Fail(file.error());
  if (!file->present) return Fail(Errorf("BT 任务数据文件尚未创建: {}", file->path));
  return OpenPath(file->path);
}

Status OpenActions::OpenBTFolder(const torrent::Task& task) const {
  if (Status st = torrent::ValidateOwnedPath(task.SaveRoot, task.ContentRoot); !st) return Fail(st.error());
  if (!task.MultiFile) {
    auto file = ResolveBTTaskFilePath(task);
    if (!file) return Fail(file.error());
    if (file->present) return RevealPath(file->path);
    return openSaveRoot(task);
  }
  auto found = lookWithoutFollowing(torrent::CleanPath(task.ContentRoot));
  if (!found) return Fail(found.error());
  if (!found->has_value()) return openSaveRoot(task);
  // lstat: a link to a folder is not a folder here.
  if (!S_ISDIR((*found)->st_mode)) {
    return Fail(Errorf("BT 多文件内容路径不是可打开的目录: {}", task.ContentRoot));
  }
  return OpenPath(torrent::CleanPath(task.ContentRoot));
}

Status OpenActions::openSaveRoot(const torrent::Task& task) const {
  auto root = AbsPath(task.SaveRoot);
  if (!root) return Fail(root.error());
  auto found = lookWithoutFollowing(*root);
  if (!found) return Fail(found.error());
  if (!found->has_value()) return Fail(Error::FromErrno(ENOENT, "lstat " + *root));
  if (!S_ISDIR((*found)->st_mode)) return Fail(Errorf("BT 保存位置不是可打开的目录: {}", *root));
  return OpenPath(*root);
}

}  // namespace qorv::manager
