// RootDir's removing, renaming and atomic writing.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "torrent/core/detail/root_dir_walk.h"
#include "torrent/core/root_dir.h"

namespace qorv::torrent {

namespace {

// A task's tree is at most 256 components deep (longer paths are refused
// when a torrent is read); a deeper tree on disk is not one we made, and
// each level holds one descriptor open while it is cleared.
constexpr int kMaxRemoveDepth = 300;

constexpr std::string_view kAtomicTempPrefix = ".bt-metainfo-";

// The entry names of an open folder, "." and ".." left out.
Result<std::vector<std::string>> listNames(int dir, const std::string& display) {
  int fd = ::dup(dir);
  if (fd < 0) return Fail(detail::errnoError(errno, "read folder", display));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int saved = errno;
    ::close(fd);
    return Fail(detail::errnoError(saved, "read folder", display));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int saved = errno;
  ::closedir(d);
  if (saved != 0) return Fail(detail::errnoError(saved, "read folder", display));
  return names;
}

// Removes `name` inside the open folder `dir`: unlinked directly when it is
// not a folder (a symbolic link is removed itself), else emptied through
// its own descriptor and then removed.
Status removeEntry(int dir, const std::string& name, const std::string& display, int depth) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR) return Fail(detail::errnoError(errno, "remove", display));
  if (depth >= kMaxRemoveDepth) return Fail(detail::errnoError(ELOOP, "remove", display));
  UniqueFd child(detail::openDirComponent(dir, name, /*path_only=*/false));
  if (!child.valid()) {
    if (errno == ENOENT) return Ok();
    // Swapped for a link or a file since the unlink: remove that instead.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
    }
    return Fail(detail::errnoError(errno, "remove", display));
  }
  auto names = listNames(child.get(), display);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    if (auto st = removeEntry(child.get(), n, display + "/" + n, depth + 1); !st) return st;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(detail::errnoError(errno, "remove", display));
  }
  return Ok();
}

bool isMissing(const Error& err) {
  return err.HasSystemCode(std::error_code(ENOENT, std::system_category()));
}

Status writeAll(int fd, std::string_view data, const std::string& display) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(detail::errnoError(errno, "write", display));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status RootDir::RemoveTree(std::string_view relative) const {
  const std::string display = Display(relative);
  if (relative.empty()) return Fail(detail::errnoError(EINVAL, "remove", display));
  auto parent = OpenParent(relative);
  if (!parent) {
    if (isMissing(parent.error())) return Ok();
    return Fail(parent.error());
  }
  return removeEntry(parent->dir.get(), parent->name, display, 0);
}

Status RootDir::RemoveFile(std::string_view relative) const {
  const std::string display = Display(relative);
  auto parent = OpenParent(relative);
  if (!parent) {
    if (isMissing(parent.error())) return Ok();
    return Fail(parent.error());
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(detail::errnoError(errno, "remove", display));
  }
  return Ok();
}

Status RootDir::Rename(std::string_view from, std::string_view to, RenameMode mode) const {
  auto src = OpenParent(from);
  if (!src) return Fail(src.error());
  auto dst = OpenParent(to);
  if (!dst) return Fail(dst.error());
  unsigned flags = mode == RenameMode::kNoReplace ? RENAME_NOREPLACE : 0;
  if (::renameat2(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str(), flags) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("rename {} {}", Display(from), Display(to))));
  }
  return Ok();
}

Status RootDir::WriteFileAtomic(std::string_view relative, std::string_view data, mode_t mode,
                                mode_t dir_mode) const {
  const std::string display = Display(relative);
  auto parent = OpenParent(relative, dir_mode);
  if (!parent) return Fail(parent.error());
  const int dir = parent->dir.get();

  std::random_device rd;
  std::string tmp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    tmp = fmt::format("{}{:08x}{:08x}", kAtomicTempPrefix, rd(), rd());
    file.reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid() && errno != EEXIST) return Fail(detail::errnoError(errno, "create", display));
  }
  if (!file.valid()) return Fail(detail::errnoError(EEXIST, "create", display));
  auto fail = [&](Error e) {
    file.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  if (::fchmod(file.get(), mode) != 0) return fail(detail::errnoError(errno, "chmod", display));
  if (auto st = writeAll(file.get(), data, display); !st) return fail(st.error());
  if (::fsync(file.get()) != 0) return fail(detail::errnoError(errno, "sync", display));
  if (::close(file.release()) != 0) return fail(detail::errnoError(errno, "close", display));
  if (::renameat(dir, tmp.c_str(), dir, parent->name.c_str()) != 0) {
    return fail(detail::errnoError(errno, "rename", display));
  }
  // The rename is durable only once the folder entry is on disk.
  if (::fsync(dir) != 0) return Fail(detail::errnoError(errno, "sync folder", display));
  return Ok();
}

}  // namespace qorv::torrent
