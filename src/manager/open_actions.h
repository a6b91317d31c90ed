#pragma once
// OpenActions: opens a download with the desktop's default application and
// shows it in the file manager, for HTTP/FTP and BitTorrent tasks alike.
//
// Opening is `xdg-open <path>`; revealing asks the file manager to show the
// item selected (file_manager_reveal.h) and, when that fails, opens the
// item's folder with xdg-open instead. Programs are started through a
// CommandRunner (command_runner.h) and not waited for: the only error is
// the failure to start one; whether the path exists and what the program
// reports afterwards is not observed.
//
// A BitTorrent task's content path comes from torrent metadata, so the
// BitTorrent actions first prove that it lies inside the task's save folder
// (the owned-path check of torrent/core/paths.h) and look at every
// candidate without following links; a path that fails starts nothing.
//
// Owned by the DownloadManager (task_open.cpp), which finds the task and
// admits the call. Holds no lock and no state of its own beyond the two
// injected services; safe from any thread.

#include <memory>
#include <string>

#include "base/error.h"
#include "manager/command_runner.h"
#include "manager/file_manager_reveal.h"
#include "torrent/core/task.h"

namespace qorv::manager {

// The desktop's opener, found through the search path.
inline constexpr const char* kOpenCommand = "xdg-open";

// The data file of a single-file BitTorrent task: the completed file or
// its ".part" form while pieces are still missing.
struct BTDataFile {
  bool present = false;
  std::string path;  // clean; the content root when not present
};

class OpenActions {
 public:
  OpenActions(std::shared_ptr<CommandRunner> runner, std::shared_ptr<FileManagerReveal> file_manager);

  // xdg-open with `path` as its only argument.
  Status OpenPath(const std::string& path) const;
  // The file manager's ShowItems on `path` (made absolute); failing that,
  // xdg-open of the folder that holds it.
  Status RevealPath(const std::string& path) const;

  // A single-file task in status "completed": opens its data file. Errors:
  // "多文件 BT 任务不能直接打开单个文件", "BT 任务下载完成后才能打开文件",
  // "BT 任务数据文件尚未创建: <path>", the resolution's errors.
  Status OpenBTFile(const torrent::Task& task) const;
  // Reveals a single-file task's data file (or opens the save folder while
  // it does not exist), opens a multi-file task's top folder (or the save
  // folder while it does not exist). Errors: the owned-path error,
  // "BT 多文件内容路径不是可打开的目录: <path>",
  // "BT 保存位置不是可打开的目录: <path>", the resolution's errors and the
  // failures to look at a path.
  Status OpenBTFolder(const torrent::Task& task) const;

 private:
  Status openSaveRoot(const torrent::Task& task) const;

  const std::shared_ptr<CommandRunner> runner_;
  const std::shared_ptr<FileManagerReveal> file_manager_;
};

// The data file of a single-file task: the content root, then the content
// root with ".part", each checked to lie inside the save root and looked at
// without following links. Errors: "多文件 BT 任务不能直接打开单个文件",
// the owned-path error, the failure to look at a candidate, and
// "BT 任务数据不是可打开的普通文件: <path>" for anything but a regular file.
Result<BTDataFile> ResolveBTTaskFilePath(const torrent::Task& task);

}  // namespace qorv::manager
