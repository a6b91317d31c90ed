#pragma once
// Internals of RootDir shared by its source files.

#include <string>
#include <string_view>
#include <vector>

#include "torrent/core/root_dir.h"

namespace qorv::torrent::detail {

// The components of a clean relative path ("" gives none).
std::vector<std::string_view> splitClean(std::string_view relative);
// An errno error whose text is "<op> <path>: <strerror>".
Error errnoError(int errnum, std::string_view op, const std::string& path);
// openat of one folder component without following a link (ELOOP for one);
// O_PATH when path_only. -1 with errno on failure.
int openDirComponent(int dir, const std::string& name, bool path_only);
// Opens a clean relative path below `root` as RootDir::OpenAt describes.
Result<UniqueFd> openBeneath(int root, BeneathResolver resolver, std::string_view relative,
                             int flags, mode_t mode, const std::string& display);

}  // namespace qorv::torrent::detail
