#pragma once
// DiskSpaceBudget: the free-space check of the writes into one target file.
//
// Measuring the volume before every piece costs a path walk and a statvfs
// per piece (thousands per large download). The budget measures once and
// then lets writes through without measuring until they have used what that
// measurement allows: at most kDiskCheckIntervalBytes, and never more than
// the free space measured, so as the volume fills the checks come closer
// together and the last ones run before every piece again. Space that other
// programs take between two measurements shows as a full-disk write
// failure, which NormalizeDiskSpaceError turns into the same typed error.
//
// Thread-safe: reservations that fit the allowance take no lock; a new
// measurement is taken by one writer at a time.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"

namespace qorv::downloader {

// Writes into one file between two measurements of its volume: 16 MiB.
inline constexpr int64_t kDiskCheckIntervalBytes = 16 * 1024 * 1024;

class DiskSpaceBudget {
 public:
  // `path` is the target file; its volume is measured.
  explicit DiskSpaceBudget(std::string path) : path_(std::move(path)) {}
  DiskSpaceBudget(const DiskSpaceBudget&) = delete;
  DiskSpaceBudget& operator=(const DiskSpaceBudget&) = delete;

  // Ok when `bytes` may be written now; else the error of
  // EnsureAvailableDiskSpace for them (a DiskSpaceError, or the failure to
  // measure).
  Status Reserve(int64_t bytes);
  // Forgets the allowance: the next reservation measures (after a write
  // failed, or once the file was cut).
  void Invalidate() { allowance_.store(0, std::memory_order_release); }

 private:
  bool take(int64_t bytes);

  const std::string path_;
  std::atomic<int64_t> allowance_{0};  // bytes that may still be written unmeasured
  std::mutex measure_mu_;              // one measurement at a time
};

}  // namespace qorv::downloader
