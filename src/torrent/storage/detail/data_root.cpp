// The confined data root and the guarded actions on a data file's two
// names.

#include "torrent/storage/detail/data_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "torrent/storage/detail/paths.h"

namespace qorv::torrent::detail {

namespace {

constexpr mode_t kDataFolderMode = 0755;
constexpr mode_t kDataFileMode = 0666;  // the process's umask applies

// A symbolic link is reported as itself, which lets the callers refuse it instead of checking its
// target.
Result<struct stat> lookNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, fmt::format("lstat {}", path)));
  return st;
}

// Inode numbers are unique only within one filesystem, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ENOTDIR counts as missing as well: looking up a/b when a is a regular file gives that code, and
// b cannot exist there.
bool isMissing(const Error& err) {
  return err.HasSystemCode(std::error_code(ENOENT, std::system_category())) ||
         err.HasSystemCode(std::error_code(ENOTDIR, std::system_category()));
}

// The identity check of a freshly opened root: "." must still be the folder
// the path names.
Error checkRootIdentity(const RootDir& dir, const std::string& path, const DataRoot::OpenHooks& hooks) {
  auto self = dir.OpenAt("", O_RDONLY | O_DIRECTORY);
  if (!self) return self.error();
  // The hook runs after the folder handle is taken and before the path is looked at again, so a
  // swap made inside it is caught by the comparison below.
  if (hooks.before_identity_check) hooks.before_identity_check();
  struct stat held {};
  Error held_err;
  if (::fstat(self->get(), &held) != 0) held_err = Error::FromErrno(errno, fmt::format("fstat {}", path));
  auto now = lookNoFollow(path);
  Error result = Error::Join({held_err, now ? Error() : now.error()});
  // This runs only when both lookups succeeded, so neither the held nor the current state is read
  // unset.
  if (!result && (S_ISLNK(now->st_mode) || !S_ISDIR(now->st_mode) || !sameFile(held, *now))) {
    result = Errorf("任务数据根目录在打开期间发生替换: {}", path);
  }
  return Error::Join({result, ErrOf(CloseFd(*self))});
}

}  // namespace

// The descriptor is released before the close, so a failed close is not repeated by the owner's
// destructor on a number that may since have been reused. A second call finds nothing to close and
// succeeds.
Status CloseFd(UniqueFd& fd) {
  if (!fd.valid()) return Ok();
  if (::close(fd.release()) != 0) return Fail(Error::FromErrno(errno, "close"));
  return Ok();
}

// The path is checked before the open and compared with the opened folder afterwards, because the
// first check alone cannot tell what the later open reached.
Result<std::unique_ptr<DataRoot>> DataRoot::Open(const std::string& path, const OpenHooks& hooks) {
  auto first = lookNoFollow(path);
  if (!first) return Fail(first.error());
  if (S_ISLNK(first->st_mode) || !S_ISDIR(first->st_mode)) {
    return Fail(Errorf("任务数据根目录不是普通目录: {}", path));
  }
  auto dir = RootDir::Open(path);
  if (!dir) return Fail(dir.error());
  if (Error err = checkRootIdentity(*dir, path, hooks)) return Fail(err);
  return std::unique_ptr<DataRoot>(new DataRoot(std::move(*dir), path));
}

Status DataRoot::Close() {
  dir_.reset();
  return Ok();
}

Result<std::string> TaskDataRelativePath(std::string_view root, std::string_view target) {
  if (auto st = ValidateOwned(root, target); !st) return Fail(st.error());
  auto abs_root = AbsPath(root);
  if (!abs_root) return Fail(abs_root.error());
  auto abs_target = AbsPath(target);
  if (!abs_target) return Fail(abs_target.error());
  return RelativeClean(*abs_root, *abs_target);
}

// Only two paths map to a name, the final path and the same path with the part suffix; anything
// else is an error.
Result<std::string> DataFileName(const StoreFile& file, std::string_view path) {
  auto clean = AbsPath(path);
  if (!clean) return Fail(clean.error());
  if (*clean == file.final_path) return file.final_name;
  // The length check makes this an exact match. Without it, a path with extra text between the
  // final path and the suffix would still have the right start and end.
  if (clean->size() == file.final_path.size() + kPartSuffix.size() && clean->starts_with(file.final_path) &&
      clean->ends_with(kPartSuffix)) {
    return file.PartName();
  }
  return Fail(Errorf("任务存储拒绝未映射的数据路径: {}", path));
}

Status EnsureTaskDataParent(const StoreFile& file) {
  if (auto st = ValidateOwned(file.data_root, file.final_path); !st) return st;
  // A name without a slash lies directly in the root and needs no folder. For "show/s1/a.mkv" the
  // folders made are "show/s1".
  const auto slash = file.final_name.rfind('/');
  if (slash != std::string::npos) {
    if (!file.root || !file.root->dir()) return Fail(Error::New("任务数据根目录未打开"));
    auto made = file.root->dir()->MakeDirs(std::string_view(file.final_name).substr(0, slash), kDataFolderMode);
    if (!made) return Fail(made.error());
  }
  // A folder that became a symbolic link meanwhile is caught here.
  return ValidateOwned(file.data_root, file.final_path);
}

// The lookup goes through the held root by relative name, so replacing the folder at the root's
// path does not redirect it.
Result<FileState> RegularFileState(std::string_view path, const StoreFile& file) {
  if (auto st = ValidateOwned(file.data_root, path); !st) return Fail(st.error());
  auto name = DataFileName(file, path);
  if (!name) return Fail(name.error());
  if (!file.root || !file.root->dir()) return Fail(Error::New("任务数据根目录未打开"));
  auto st = file.root->dir()->Stat(*name);
  if (!st) {
    // A missing file is a successful answer with an empty state, so callers must test for
    // presence; other lookup errors are passed on.
    if (isMissing(st.error())) return FileState{};
    return Fail(st.error());
  }
  if (!S_ISREG(st->st_mode)) return Fail(Errorf("任务数据路径不是普通文件: {}", path));
  return FileState{true, *st};
}

Result<UniqueFd> OpenRegularTaskDataFile(const StoreFile& file, std::string_view path, int flags) {
  // Truncating as part of the open would destroy the contents before the handle could be checked.
  if (flags & O_TRUNC) return Fail(Error::New("任务数据文件必须在句柄校验后单独截断"));
  if (!file.root || !file.root->dir()) return Fail(Error::New("任务数据根目录未打开"));
  // Something other than a regular file is refused before it is opened. A missing file passes,
  // which leaves room for flags that create it.
  if (auto st = RegularFileState(path, file); !st) return Fail(st.error());
  auto name = DataFileName(file, path);
  if (!name) return Fail(name.error());
  auto fd = file.root->dir()->OpenAt(*name, flags, kDataFileMode);
  if (!fd) return Fail(fd.error());
  // The name may have changed between the look and the open, so the handle is compared with it
  // before being handed out; on a mismatch it is closed and a close error is joined to the result.
  if (auto st = ValidateOpenRegularTaskDataFile(file, path, fd->get()); !st) {
    return Fail(Error::Join({st.error(), ErrOf(CloseFd(*fd))}));
  }
  return std::move(*fd);
}

// The handle and the name must lead to the same regular file at this moment. A file unlinked after
// it was opened fails too, because its name no longer resolves.
Status ValidateOpenRegularTaskDataFile(const StoreFile& file, std::string_view path, int fd) {
  if (fd < 0) return Fail(Error::New("任务数据文件句柄为空"));
  auto name = DataFileName(file, path);
  if (!name) return Fail(name.error());
  if (!file.root || !file.root->dir()) return Fail(Error::New("任务数据根目录未打开"));
  struct stat held {};
  Error held_err;
  if (::fstat(fd, &held) != 0) held_err = Error::FromErrno(errno, fmt::format("fstat {}", path));
  auto entry = file.root->dir()->Stat(*name);
  if (Error err = Error::Join({held_err, entry ? Error() : entry.error()})) return Fail(err);
  if (!S_ISREG(entry->st_mode)) return Fail(Errorf("任务数据路径不是普通文件: {}", path));
  if (!S_ISREG(held.st_mode) || !sameFile(held, *entry)) {
    return Fail(Errorf("任务数据路径在打开期间发生替换: {}", path));
  }
  return Ok();
}

Status RenameTaskDataFile(const StoreFile& file, std::string_view from, std::string_view to) {
  auto source = RegularFileState(from, file);
  if (!source) return Fail(source.error());
  if (!source->present) return Fail(Errorf("待重命名的任务数据不存在: {}", from));
  // The target is not looked at first: the rename itself refuses an
  // existing one, with no window between a look and the rename.
  if (auto st = ValidateOwned(file.data_root, to); !st) return st;
  auto from_name = DataFileName(file, from);
  if (!from_name) return Fail(from_name.error());
  auto to_name = DataFileName(file, to);
  if (!to_name) return Fail(to_name.error());
  const RootDir* dir = file.root ? file.root->dir() : nullptr;
  if (!dir) return Fail(Error::New("任务数据根目录未打开"));
  // The no-replace mode makes an existing target an error, and that case gets its own message;
  // other failures are returned as they came.
  if (auto st = dir->Rename(*from_name, *to_name, RenameMode::kNoReplace); !st) {
    if (st.error().HasSystemCode(std::error_code(EEXIST, std::system_category()))) {
      return Fail(Errorf("任务数据重命名目标已存在: {}", to));
    }
    return st;
  }
  // Success is reported only once the target is seen as a regular file under its new name.
  auto after = RegularFileState(to, file);
  if (after && after->present) return Ok();
  Error result = after ? Errorf("重命名后的任务数据不存在: {}", to) : after.error();
  // The way back does not replace either, so a file that has appeared under the old name is kept.
  // The caller gets an error even when the undo works, with the undo's own failure joined to it.
  auto undo = dir->Rename(*to_name, *from_name, RenameMode::kNoReplace);
  return Fail(Error::Join({result, ErrOf(undo)}));
}

}  // namespace qorv::torrent::detail
