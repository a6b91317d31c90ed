#pragma once
// Files the desktop session needs to read by path (the notification icon a
// notification daemon loads), written into this user's runtime folder
// (RuntimeDir: $XDG_RUNTIME_DIR or a 0700 folder of our own), never into a
// shared temporary folder where another user could plant a link or swap
// the file under the reader.
//
// Threads: any; two writers of one name leave one whole file.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::shell {

// Writes `bytes` as `name` (a plain file name, no folder) in the runtime
// folder: a fresh 0600 temporary file beside it, opened with O_NOFOLLOW |
// O_EXCL, then renamed over the old one, so a reader never sees half a file
// and a link in its place is replaced, not followed. Gives the file's path.
Result<std::string> WriteRuntimeFile(std::string_view name, std::string_view bytes);

}  // namespace qorv::shell
