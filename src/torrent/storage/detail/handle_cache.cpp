// The data-file handle cache.

#include "torrent/storage/detail/handle_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/logger.h"
#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/detail/file_state.h"
#include "torrent/storage/detail/paths.h"

namespace qorv::torrent::detail {

// Keeps one open descriptor per data file and lends it to concurrent positioned reads and writes.
// Acquire finds or opens the handle and raises the slot's user count; the lease lowers it when it
// ends, and a handle with users is passed over by eviction and refused by HandleCache::Release. A
// handle leaves its slot first and is closed afterwards, still under mu_, so the cache does not
// reopen a file while its old handle is being closed.
void HandleLease::Release() {
  if (!runtime_) return;
  bool idle = false;
  {
    std::lock_guard lock(runtime_->mu);
    if (runtime_->users > 0) --runtime_->users;
    idle = runtime_->users == 0;
  }
  runtime_ = nullptr;
  // Runs after the slot lock is dropped, because trimIdle takes mu_ and then slot locks. The count
  // read here is just a hint; trimIdle looks again under mu_.
  if (idle && cache_ && cache_->OpenHandles() > cache_->MaxOpenHandles()) cache_->trimIdle();
}

HandleCache::HandleCache(std::vector<StoreFile>* files, int64_t max_open_handles)
    : files_(files), max_open_handles_(max_open_handles > 0 ? max_open_handles : kDefaultMaxOpenHandles) {}

Status FinalizeTaskDataFileHandle(UniqueFd fd, const std::string& path, bool dirty, bool flush,
                                  const StoreFile& file) {
  if (!fd.valid()) return Ok();
  Error flushed = flush && dirty ? ErrOf(SyncFd(fd.get(), path)) : Error();
  // Runs even after a failed flush, and before the close since it needs the open descriptor; the
  // errors of all three steps are joined.
  Error validated = ErrOf(ValidateOpenRegularTaskDataFile(file, path, fd.get()));
  return StatusOf(Error::Join({flushed, validated, ErrOf(CloseFd(fd))}));
}

// The caller holds the slot's lock. Dirty is set before the write happens, so a write that fails
// halfway still counts as needing a flush.
Result<std::optional<HandleLease>> HandleCache::handOutLocked(FileRuntime& rt, bool for_write) {
  if (for_write) {
    if (!rt.writable) return Fail(Errorf("完成文件必须先降级为 .part 才能写入: {}", rt.path));
    rt.dirty = true;
  }
  ++rt.users;
  rt.last_use = std::chrono::steady_clock::now();
  return std::optional<HandleLease>(std::in_place, this, &rt, rt.handle.get());
}

Result<std::optional<HandleLease>> HandleCache::Acquire(StoreFile& file, bool for_write) {
  FileRuntime* rt = file.runtime.get();
  if (!rt) return Fail(Error::New("任务数据文件运行时未初始化"));
  {
    std::lock_guard slot(rt->mu);
    if (rt->handle.valid()) return handOutLocked(*rt, for_write);
  }
  // Slow path: never wait for mu_ while holding the slot lock.
  std::lock_guard cache(mu_);
  // Before both locks were held another thread may have opened the file, so the slot is looked at
  // again; a second open would replace a handle in use.
  std::lock_guard slot(rt->mu);
  if (rt->handle.valid()) return handOutLocked(*rt, for_write);
  // Skips this file because its slot lock is already held and a std::mutex cannot be taken twice
  // by one thread. An error from closing the victim fails this call too.
  if (auto st = evictIdleLocked(file.index); !st) return Fail(st.error());

  auto form = ActiveTaskDataFilePath(file);
  if (!form) return Fail(form.error());
  UniqueFd fd;
  std::string path;
  if (for_write) {
    if (form->present && form->final) {
      return Fail(Errorf("写入前必须先把 final 文件降级为 .part: {}", file.final_path));
    }
    auto opened = openForWriteLocked(file);
    if (!opened) return Fail(opened.error());
    fd = std::move(*opened);
    path = file.PartPath();
  } else {
    if (!form->present) return std::optional<HandleLease>();
    auto opened = openForReadLocked(file, form->path, form->final);
    if (!opened) return Fail(opened.error());
    fd = std::move(*opened);
    path = form->path;
  }
  rt->handle = std::move(fd);
  rt->path = std::move(path);
  // A .part opened for a read is read-write as well, so a later write can share it without a new
  // open; a final file's handle is read-only.
  rt->writable = for_write || !form->final;
  rt->dirty = for_write;
  rt->users = 0;
  ++open_handles_;
  // The hand-out below counts the one user and marks a write dirty.
  return handOutLocked(*rt, for_write);
}

namespace {

// Opens the .part with `flags`; a .part that refuses it is made owner-
// readable and -writable and opened once more.
Result<UniqueFd> openPartWithRecovery(const StoreFile& file, int flags) {
  const std::string part = file.PartPath();
  auto fd = OpenRegularTaskDataFile(file, part, flags);
  if (fd) return fd;
  auto state = RegularFileState(part, file);
  if (!state) return Fail(Error::Join({fd.error(), state.error()}));
  if (!state->present) return fd;
  if (auto st = MakeTaskDataPathWritable(part, file); !st) return Fail(Error::Join({fd.error(), st.error()}));
  return OpenRegularTaskDataFile(file, part, flags);
}

}  // namespace

Result<UniqueFd> HandleCache::openForWriteLocked(StoreFile& file) {
  if (auto st = EnsureTaskDataParent(file); !st) return Fail(st.error());
  auto fd = openPartWithRecovery(file, O_RDWR | O_CREAT);
  if (!fd) return fd;
  // A first write always leaves the .part at exactly the file's length.
  struct stat st {};
  // The size is set when it differs: a new .part goes from 0 to the file's length, and ranges not
  // written yet read as zeros.
  Error err;
  if (::fstat(fd->get(), &st) != 0) {
    err = Error::FromErrno(errno, fmt::format("fstat {}", file.PartPath()));
  } else if (st.st_size != file.length && ::ftruncate(fd->get(), static_cast<off_t>(file.length)) != 0) {
    err = Error::FromErrno(errno, fmt::format("truncate {}", file.PartPath()));
  }
  if (err) return Fail(Error::Join({err, ErrOf(CloseFd(*fd))}));
  return fd;
}

Result<UniqueFd> HandleCache::openForReadLocked(StoreFile& file, const std::string& path, bool final) {
  if (final) return OpenRegularTaskDataFile(file, path, O_RDONLY);
  // Without O_CREAT, so that a read does not bring a .part into being.
  return openPartWithRecovery(file, O_RDWR);
}

Status HandleCache::evictIdleLocked(int skip_index, bool* evicted) {
  if (evicted) *evicted = false;
  // Stops below the bound, not at it, to make room for the handle about to open: with a bound of
  // 128 and 128 open, one is closed and the open brings the count back to 128.
  if (open_handles_ < max_open_handles_) return Ok();
  const int64_t n = static_cast<int64_t>(files_->size());
  for (int64_t i = 0; i < n; ++i) {
    // Goes round from where the last eviction stopped: with 5 files and the cursor at 3 the order
    // is 3, 4, 0, 1, 2, and closing 4 puts the cursor at 0.
    const int64_t pos = (evict_cursor_ + i) % n;
    if (pos == skip_index) continue;
    StoreFile& victim = (*files_)[static_cast<size_t>(pos)];
    FileRuntime* rt = victim.runtime.get();
    if (!rt) continue;
    UniqueFd fd;
    std::string path;
    bool dirty = false;
    {
      std::lock_guard slot(rt->mu);
      if (!rt->handle.valid() || rt->users != 0) continue;
      fd = std::move(rt->handle);
      path = std::move(rt->path);
      dirty = rt->dirty;
      rt->path.clear();
      rt->writable = false;
      rt->dirty = false;
    }
    --open_handles_;
    evict_cursor_ = (pos + 1) % n;
    if (evicted) *evicted = true;
    // Evicted without a flush: the file is flushed later through the
    // uncached sync.
    return FinalizeTaskDataFileHandle(std::move(fd), path, dirty, /*flush=*/false, victim);
  }
  return Ok();
}

void HandleCache::trimIdle() {
  std::lock_guard cache(mu_);
  while (open_handles_ > max_open_handles_) {
    bool evicted = false;
    auto st = evictIdleLocked(/*skip_index=*/-1, &evicted);
    // A handle that fails its check here was still closed; the file's next
    // open validates it afresh, so the failure is not lost.
    if (!st) Debugf("[DEBUG][BT Download] 关闭空闲文件句柄失败: {}", st.error().Message());
    // With the remaining handles all in use, the loop would otherwise not end.
    if (!evicted) break;
  }
}

Status HandleCache::Release(StoreFile& file, bool flush) {
  FileRuntime* rt = file.runtime.get();
  if (!rt) return Ok();
  std::lock_guard cache(mu_);
  UniqueFd fd;
  std::string path;
  bool dirty = false;
  {
    std::lock_guard slot(rt->mu);
    // Checked before the handle is moved out, so a refused release leaves the slot intact.
    if (rt->users > 0) return Fail(Errorf("任务数据文件仍有 {} 个活动 I/O: {}", rt->users, file.final_path));
    fd = std::move(rt->handle);
    path = std::move(rt->path);
    dirty = rt->dirty;
    rt->path.clear();
    rt->writable = false;
    rt->dirty = false;
  }
  if (!fd.valid()) return Ok();
  if (open_handles_ > 0) --open_handles_;
  return FinalizeTaskDataFileHandle(std::move(fd), path, dirty, flush, file);
}

Status HandleCache::SyncAndClose(StoreFile& file) {
  if (FileRuntime* rt = file.runtime.get()) {
    bool cached = false;
    {
      // This lock must end before Release, which takes mu_ and then the same slot lock.
      std::lock_guard slot(rt->mu);
      cached = rt->handle.valid();
    }
    if (cached) return Release(file, /*flush=*/true);
  }
  return SyncTaskDataFileUncached(file);
}

Status HandleCache::CloseCached(StoreFile& file) {
  FileRuntime* rt = file.runtime.get();
  if (!rt) return Ok();
  {
    std::lock_guard slot(rt->mu);
    if (!rt->handle.valid()) return Ok();
  }
  return Release(file, /*flush=*/true);
}

// Takes the slot locks one after another without mu_, so the list is not a picture of one moment.
std::vector<HandleCache::OpenFile> HandleCache::OpenFiles() const {
  std::vector<OpenFile> out;
  for (const StoreFile& f : *files_) {
    if (!f.runtime) continue;
    std::lock_guard slot(f.runtime->mu);
    if (f.runtime->handle.valid()) out.push_back({f.index, f.runtime->writable, f.runtime->last_use});
  }
  return out;
}

}  // namespace qorv::torrent::detail
