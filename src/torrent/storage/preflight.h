#pragma once
// The storage preflight of a save folder, run by the task core before a
// task is created, updated or started: the folder exists (it is created
// with its parents, 0755), opens as a confined data root, has room for the
// bytes still to be written plus a 64 MiB reserve, and accepts a new file
// (a probe ".qorv-write-probe-<32 hex digits>" created exclusively, closed
// and removed). Success leaves nothing behind but the folder. Stateless;
// safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::torrent {

inline constexpr std::string_view kWriteProbePrefix = ".qorv-write-probe-";

// BT_INVALID_PATH ("prepare_bt_save_root") for an empty folder or one that
// cannot be made, created or opened; BT_STORAGE_ERROR for the space check
// ("check_bt_disk_space") and the probe ("probe_bt_save_root").
Status PreflightTaskStorage(std::string_view save_root, int64_t bytes);

// ".qorv-write-probe-" followed by 32 lower-case hex digits from 16 bytes
// of the system's cryptographic random source.
Result<std::string> NewStorageWriteProbeName();

}  // namespace qorv::torrent
