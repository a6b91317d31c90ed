#pragma once
// Byte sizes the download tests spell their cases in.

#include <cstdint>

namespace qorv::downloader::testutil {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * kKiB;

}  // namespace qorv::downloader::testutil
