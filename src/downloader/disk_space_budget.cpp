#include "downloader/disk_space_budget.h"

#include <algorithm>

#include "downloader/disk_space.h"

namespace qorv::downloader {

bool DiskSpaceBudget::take(int64_t bytes) {
  int64_t left = allowance_.load(std::memory_order_acquire);
  while (left >= bytes) {
    if (allowance_.compare_exchange_weak(left, left - bytes, std::memory_order_acq_rel)) return true;
  }
  return false;
}

Status DiskSpaceBudget::Reserve(int64_t bytes) {
  if (bytes <= 0 || take(bytes)) return Ok();
  std::lock_guard lock(measure_mu_);
  // Another writer may have measured while this one waited.
  if (take(bytes)) return Ok();
  auto free = AvailableDiskSpace(path_);
  if (!free) return Fail(Wrapf("检查磁盘空间失败: {}", free.error()));
  if (*free < bytes) {
    DiskSpaceError e;
    e.Path = path_;
    e.RequiredBytes = bytes;
    e.AvailableBytes = *free;
    return Fail(MakeDiskSpaceError(std::move(e)));
  }
  // Bytes reserved but not yet written when this measurement ran are
  // counted in the free space as well; the cap keeps that small.
  allowance_.store(std::min(kDiskCheckIntervalBytes, *free - bytes), std::memory_order_release);
  return Ok();
}

}  // namespace qorv::downloader
