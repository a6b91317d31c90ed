// Operations on the two forms of a data file.

#include "torrent/storage/detail/file_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/storage/detail/paths.h"

namespace qorv::torrent::detail {

namespace {

// Finds out which of a data file's two names is on disk, moves the file between them, and creates,
// resizes or flushes it. Both names present at once is refused wherever both are looked at, since
// nothing here can tell which copy holds the data. Where a descriptor is closed after a failure,
// the close error is joined to the earlier one instead of replacing it. Whole-task demotion looks
// at the files before its first rename and hands the finished renames to the rollback when one
// fails.
constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;

Status truncateFd(int fd, int64_t length, std::string_view path) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("truncate {}", path)));
  }
  return Ok();
}

// Sets the size of an open file, then flushes and closes it; the close is
// attempted whatever happened before.
Status resizeSyncClose(UniqueFd& fd, int64_t length, std::string_view path) {
  // A file whose size could not be set is not flushed; the error goes out with any close error.
  if (auto st = truncateFd(fd.get(), length, path); !st) {
    return Fail(Error::Join({st.error(), ErrOf(CloseFd(fd))}));
  }
  Error synced = ErrOf(SyncFd(fd.get(), path));
  return StatusOf(Error::Join({synced, ErrOf(CloseFd(fd))}));
}

// `wrapped` is a format text with two places, the quoted final path and the rename error; it
// arrives at run time, hence fmt::runtime.
Error rollback(const RenameFn& rename, const std::vector<const StoreFile*>& files, bool to_part,
               std::string_view wrapped) {
  std::vector<Error> failures;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const StoreFile& f = **it;
    auto st = to_part ? rename(f, f.final_path, f.PartPath()) : rename(f, f.PartPath(), f.final_path);
    if (!st) failures.push_back(Wrapf(fmt::runtime(wrapped), Quote(f.final_path), st.error()));
  }
  return Error::Join(std::move(failures));
}

}  // namespace

Status SyncFd(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return Fail(Error::FromErrno(errno, fmt::format("fsync {}", path)));
  return Ok();
}

RenameFn ConfinedRename() {
  return [](const StoreFile& file, const std::string& from, const std::string& to) {
    return RenameTaskDataFile(file, from, to);
  };
}

// Both names are looked at before a form is chosen, so a link or folder under either one fails the
// call even when the other is a regular file.
Result<ActiveForm> ActiveTaskDataFilePath(const StoreFile& file) {
  const std::string part = file.PartPath();
  auto part_state = RegularFileState(part, file);
  if (!part_state) return Fail(part_state.error());
  auto final_state = RegularFileState(file.final_path, file);
  if (!final_state) return Fail(final_state.error());
  if (part_state->present && final_state->present) {
    return Fail(Errorf("final 与 .part 同时存在: {}", file.final_path));
  }
  if (part_state->present) return ActiveForm{part, true, false};
  if (final_state->present) return ActiveForm{file.final_path, true, true};
  return ActiveForm{};
}

Result<bool> TaskDataFilesAbsent(const std::vector<StoreFile>& files) {
  // Every file is looked at, also after one with data: a file in both forms
  // further on must fail here, before anything is renamed.
  bool absent = true;
  for (const StoreFile& f : files) {
    // Leftover data of a file that is not counted does not make the task look started.
    if (!f.Counted()) continue;
    auto form = ActiveTaskDataFilePath(f);
    if (!form) return Fail(form.error());
    if (form->present) absent = false;
  }
  return absent;
}

Status MakeTaskDataPathWritable(std::string_view path, const StoreFile& file) {
  auto fd = OpenRegularTaskDataFile(file, path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    Error err = Error::FromErrno(errno, fmt::format("fstat {}", path));
    return Fail(Error::Join({err, ErrOf(CloseFd(*fd))}));
  }
  Error chmod_err;
  // Keeps the other permission bits: 0444 becomes 0644 and 04555 becomes 0755. A failure is held
  // back until the handle is closed.
  if (::fchmod(fd->get(), (st.st_mode & 0777) | kOwnerReadWrite) != 0) {
    chmod_err = Error::FromErrno(errno, fmt::format("chmod {}", path));
  }
  return StatusOf(Error::Join({chmod_err, ErrOf(CloseFd(*fd))}));
}

Status SyncTaskDataFileUncached(const StoreFile& file) {
  if (!file.selected || file.padding) return Ok();
  auto form = ActiveTaskDataFilePath(file);
  if (!form) return Fail(form.error());
  if (!form->present) return Ok();
  // A final file is opened read-write here too, unlike in the cache's reads; one that refuses, for
  // example with mode 0444, gets owner write and a single second try.
  auto fd = OpenRegularTaskDataFile(file, form->path, O_RDWR);
  if (!fd) {
    if (auto st = MakeTaskDataPathWritable(form->path, file); !st) {
      return Fail(Error::Join({fd.error(), st.error()}));
    }
    fd = OpenRegularTaskDataFile(file, form->path, O_RDWR);
    if (!fd) return Fail(fd.error());
  }
  Error synced = ErrOf(SyncFd(fd->get(), form->path));
  return StatusOf(Error::Join({synced, ErrOf(CloseFd(*fd))}));
}

Status MaterializeVerifiedZeroPart(const StoreFile& file) {
  if (!file.selected || file.padding) return Fail(Errorf("拒绝物化未选中或 padding 文件: {}", file.final_path));
  if (auto st = EnsureTaskDataParent(file); !st) return st;
  const std::string part = file.PartPath();
  // O_EXCL keeps an existing .part, which may hold real data, from being resized. ftruncate then
  // extends the new file from 0 to `length`, and the added range reads as zeros without being
  // written.
  auto fd = OpenRegularTaskDataFile(file, part, O_RDWR | O_CREAT | O_EXCL);
  if (!fd) return Fail(fd.error());
  return resizeSyncClose(*fd, file.length, part);
}

Status TruncateAndSyncCompletedPart(const StoreFile& file) {
  const std::string part = file.PartPath();
  if (!file.selected || file.padding) return Fail(Errorf("拒绝截断未选中或 padding 文件: {}", part));
  auto fd = OpenRegularTaskDataFile(file, part, O_RDWR);
  if (!fd) return Fail(fd.error());
  return resizeSyncClose(*fd, file.length, part);
}

// Ends in one of four ways: an empty final stays, an empty .part is renamed, neither makes a new
// file, and both fail. Data under either name is refused rather than cut to 0, and a repeated call
// after success changes nothing.
Status EnsureZeroLengthFinalFile(const StoreFile& file) {
  auto final_state = RegularFileState(file.final_path, file);
  if (!final_state) return Fail(final_state.error());
  const std::string part = file.PartPath();
  auto part_state = RegularFileState(part, file);
  if (!part_state) return Fail(part_state.error());
  if (final_state->present && part_state->present) {
    return Fail(Errorf("零长度文件的 final 与 .part 同时存在: {}", file.final_path));
  }
  if (final_state->present) {
    if (final_state->Size() == 0) return Ok();
    return Fail(Errorf("零长度 final 文件大小不为 0: {}", file.final_path));
  }
  if (part_state->present) {
    if (part_state->Size() != 0) return Fail(Errorf("零长度 .part 文件大小不为 0: {}", part));
    return RenameTaskDataFile(file, part, file.final_path);
  }
  if (auto st = EnsureTaskDataParent(file); !st) return st;
  auto fd = OpenRegularTaskDataFile(file, file.final_path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return Fail(fd.error());
  return CloseFd(*fd);
}

// The first pass changes nothing on disk, so its failures need no undo. The pointers into `files`
// stay valid because the list is not changed during the call.
Status DemoteUnverifiedTaskFiles(const std::vector<StoreFile>& files, const RenameFn& rename) {
  std::vector<const StoreFile*> candidates;
  for (const StoreFile& f : files) {
    if (!f.Counted()) continue;
    auto part_state = RegularFileState(f.PartPath(), f);
    if (!part_state) return Fail(part_state.error());
    auto final_state = RegularFileState(f.final_path, f);
    if (!final_state) return Fail(final_state.error());
    if (part_state->present && final_state->present) {
      return Fail(Errorf("完整校验前 final 与 .part 同时存在: {}", f.final_path));
    }
    if (final_state->present) candidates.push_back(&f);
  }
  // Holds finished renames alone: if the third of three fails, the second and then the first go
  // back, and the third is left out of the undo. The demotion fails even when the undo succeeds.
  std::vector<const StoreFile*> renamed;
  for (const StoreFile* f : candidates) {
    auto st = rename(*f, f->final_path, f->PartPath());
    if (!st) {
      Error failure = Wrapf("完整校验前降级文件 {} 失败: {}", Quote(f->final_path), st.error());
      return Fail(Error::Join({failure, RollbackDemotedFiles(rename, renamed)}));
    }
    renamed.push_back(f);
  }
  return Ok();
}

// Promotion went from .part to final, so its undo goes to the part path; the demotion undo below
// is the mirror.
Error RollbackPromotedFiles(const RenameFn& rename, const std::vector<const StoreFile*>& files) {
  return rollback(rename, files, /*to_part=*/true, "回滚完成文件 {} 失败: {}");
}

Error RollbackDemotedFiles(const RenameFn& rename, const std::vector<const StoreFile*>& files) {
  return rollback(rename, files, /*to_part=*/false, "回滚未完成文件 {} 失败: {}");
}

}  // namespace qorv::torrent::detail
