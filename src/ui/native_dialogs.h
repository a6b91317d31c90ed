#pragma once
// The rules around the native dialogs of the App service: how a cancel is
// recognised, the file name suggested when a task's .torrent is exported,
// and the extension a chosen export path must end with. Pure functions.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::ui {

// True when `err` is a dialog closed without a choice: its trimmed,
// lower-cased text is "cancelled by user" or "canceled by user", or ends
// with ": " and one of them. False for the empty error.
bool IsNativeFileDialogCancelled(const Error& err);

// The suggested export name: the last path element of `task_name` without
// the name's extension, with characters no file system takes replaced by
// "_" and blanks and dots trimmed; the trimmed task id, then "download",
// when nothing is left; then ".torrent".
std::string TorrentExportFilename(std::string_view task_name, std::string_view task_id);

// `path` when its extension is ".torrent" in any case, else path +
// ".torrent".
std::string WithTorrentExtension(std::string_view path);

// The extension of a path: from the last "." after the last "/", or empty.
std::string_view PathExtension(std::string_view path);

}  // namespace qorv::ui
