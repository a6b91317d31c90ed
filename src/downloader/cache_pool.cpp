#include "downloader/cache_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/logger.h"

namespace qorv::downloader {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

std::shared_mutex g_pool_mu;
CachePoolPtr g_pool;  // guarded by g_pool_mu

}  // namespace

int64_t cachePoolBudgetBytes(int64_t mib) {
  mib = std::clamp<int64_t>(mib, 0, GlobalCachePool::kMaxBudgetMB);
  return std::max(mib, GlobalCachePool::kMinBudgetMB) * kMiB;
}

int64_t desiredWriteCachePerWorker(int64_t budget_mib, int64_t workers) {
  // Buffers share 80 % of the budget; each stays within 256 KiB..1 MiB,
  // enough to merge several network reads into one write.
  constexpr int64_t kMinPerWorker = 256 * 1024;
  constexpr int64_t kMaxPerWorker = 1024 * 1024;
  constexpr int64_t kEightyPercentOfMiB = 83886080;  // 80 % of 1 MiB, times 100
  workers = std::clamp<int64_t>(workers, 0, 64);
  budget_mib = std::clamp<int64_t>(budget_mib, 0, GlobalCachePool::kMaxBudgetMB);
  if (budget_mib > 0) {
    const int64_t per = budget_mib * kEightyPercentOfMiB / 100 / std::max<int64_t>(workers, 1);
    if (per >= kMinPerWorker) return std::min(per, kMaxPerWorker);
  }
  return kMinPerWorker;
}

GlobalCachePool::GlobalCachePool(int64_t budget_bytes) : total_size_(budget_bytes) {}

std::shared_ptr<GlobalCachePool> GlobalCachePool::New(int64_t mib) {
  return std::shared_ptr<GlobalCachePool>(new GlobalCachePool(cachePoolBudgetBytes(mib)));
}

void InitGlobalCachePool(int64_t mib) {
  auto pool = GlobalCachePool::New(mib);
  const int64_t total_mb = pool->TotalBytes() / kMiB;
  {
    std::unique_lock lock(g_pool_mu);
    g_pool = std::move(pool);
  }
  Logf("[GlobalCachePool] 初始化完成，总缓存大小: {} MB", total_mb);
}

CachePoolPtr GetGlobalCachePool() {
  std::shared_lock lock(g_pool_mu);
  return g_pool;
}

void GlobalCachePool::UpdateTotalSize(int64_t mib) {
  const int64_t budget = cachePoolBudgetBytes(mib);
  const int64_t old = total_size_.exchange(budget);
  Logf("[GlobalCachePool] 缓存大小更新: {} MB -> {} MB", old / kMiB, budget / kMiB);
  if (budget < old) tryReduceUsage();
}

void GlobalCachePool::tryReduceUsage() {
  std::vector<WriteBufferPtr> list;
  {
    std::shared_lock lock(mu_);
    list.reserve(buffers_.size());
    for (const auto& [key, entry] : buffers_) list.push_back(entry.buffer);
  }
  for (const auto& buf : list) {
    auto st = buf->Flush();
    if (!st && !st.error().Is(ErrWriteCacheClosed)) Debugf("[DEBUG][GlobalCachePool] flush 失败: {}", st.error());
  }
}

GlobalCachePool::Stats GlobalCachePool::GetStats() const {
  return {used_size_.load() / kMiB, total_size_.load() / kMiB};
}

WriteBufferPtr GlobalCachePool::AcquireBuffer(const std::string& task_id, int worker, const FilePtr& file,
                                              int64_t desired) {
  const std::string key = fmt::format("{}_{}", task_id, worker);
  WriteBufferPtr stale;  // freed after the lock, outside the registry
  std::unique_lock lock(mu_);
  if (auto it = buffers_.find(key); it != buffers_.end()) {
    const bool same_file =
        !it->second.file.owner_before(file) && !std::weak_ptr<DownloadFile>(file).owner_before(it->second.file);
    if (same_file) return it->second.buffer;
    // Left behind by an earlier run whose release failed: its pending bytes
    // belong to a file that run has closed, so it is retired instead of
    // being handed to a run that would fail every write through it.
    stale = std::move(it->second.buffer);
    buffers_.erase(it);
    used_size_.store(std::max<int64_t>(used_size_.load() - stale->CacheCap(), 0));
    Debugf("[DEBUG][GlobalCachePool] 丢弃过期缓存: {}", key);
  }

  const int64_t free = total_size_.load() - used_size_.load();
  if (free < kMinBufferBytes) {
    Debugf("[DEBUG][GlobalCachePool] 缓存池已满，task={} worker={} 使用直接写入模式", task_id, worker);
    return nullptr;
  }
  const int64_t size = std::max(std::min(free, desired), kMinBufferBytes);
  auto buffer = std::shared_ptr<WriteBuffer>(new WriteBuffer(weak_from_this(), key, file, size));
  buffers_[key] = Entry{buffer, file};
  used_size_.fetch_add(size);
  Debugf("[DEBUG][GlobalCachePool] 分配缓存: task={} worker={} size={} KB, 已使用: {} MB / {} MB", task_id,
         worker, size / 1024, used_size_.load() / kMiB, total_size_.load() / kMiB);
  return buffer;
}

Status GlobalCachePool::releaseBuffer(const std::string& key, WriteBuffer* buffer) {
  if (!buffer) return Ok();
  {
    std::lock_guard lock(buffer->mu_);
    if (!buffer->closed_) {
      if (auto st = buffer->flush(); !st) return st;
      buffer->closeLocked();
    }
  }
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    auto it = buffers_.find(key);
    if (it != buffers_.end() && it->second.buffer.get() == buffer) {
      // The registry's reference dies after the lock: the caller still holds
      // its own, so the buffer outlives this call.
      removed = true;
      used_size_.store(std::max<int64_t>(used_size_.load() - buffer->CacheCap(), 0));
      buffers_.erase(it);
    }
  }
  if (removed) {
    Debugf("[DEBUG][GlobalCachePool] 释放缓存: {}, 已使用: {} MB / {} MB", key, used_size_.load() / kMiB,
           total_size_.load() / kMiB);
  }
  return Ok();
}

}  // namespace qorv::downloader
