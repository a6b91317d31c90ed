/*
 * Opens, creates, inspects and reads files below one folder that is held open by its descriptor. A
 * relative path is first checked as text, then resolved by openBeneath, which tries openat2 and
 * otherwise walks the components; MakeDirs has its own walk because it creates folders as it goes.
 * OpenParent splits off the last name so that Stat, and through it Exists, can act on a folder
 * descriptor plus a single name. The root descriptor is shared by these calls and only serves as a
 * starting point. The low-level helpers report through errno, so it must be read before another
 * call can overwrite it.
 */
#include "torrent/core/root_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/file_util.h"
#include "torrent/core/detail/root_dir_walk.h"

namespace qorv::torrent {

bool IsCleanRelativePath(std::string_view relative) {
  if (relative.empty()) return true;
  // The system calls take C strings, which end at the first NUL, so the path opened would be
  // shorter than the path checked.
  if (relative.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  // The <= gives a trailing slash its own empty component: for "a/", pos becomes 2, equal to the
  // size, and the empty rest is refused. After a proper last component pos is size + 1 and the
  // loop ends.
  while (pos <= relative.size()) {
    size_t next = relative.find('/', pos);
    if (next == std::string_view::npos) next = relative.size();
    std::string_view comp = relative.substr(pos, next - pos);
    if (comp.empty() || comp == "." || comp == "..") return false;
    pos = next + 1;
  }
  return true;
}

// Relies on the helpers below turning the ENOTDIR of a symbolic link into ELOOP; without that,
// such a refusal would look like an ordinary failure.
bool IsPathEscape(const Error& err) {
  return err.HasSystemCode(std::error_code(ELOOP, std::system_category())) ||
         err.HasSystemCode(std::error_code(EXDEV, std::system_category()));
}

namespace detail {

// Expects a path that passed IsCleanRelativePath, as it checks nothing itself. The views point
// into the caller's text, which must outlive them; "" gives no components and stands for the root.
std::vector<std::string_view> splitClean(std::string_view relative) {
  std::vector<std::string_view> out;
  if (relative.empty()) return out;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t next = relative.find('/', pos);
    if (next == std::string_view::npos) next = relative.size();
    out.push_back(relative.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

Error errnoError(int errnum, std::string_view op, const std::string& path) {
  return Error::FromErrno(errnum, fmt::format("{} {}", op, path));
}

// Opens one component below `dir` as a folder, refusing a symbolic link
// with ELOOP (O_DIRECTORY alone would say ENOTDIR for one).
int openDirComponent(int dir, const std::string& name, bool path_only) {
  // O_PATH is enough for a folder that is only passed through, and needs no read permission on it.
  // MakeDirs asks for O_RDONLY because it hands the last descriptor to its caller.
  int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (path_only ? O_PATH : O_RDONLY);
  int fd = ::openat(dir, name.c_str(), flags);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    // This look only picks the error code. The open has already failed, so a change to the entry
    // in between cannot let anything through. Both branches set errno again because fstatat may
    // have changed it.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return fd;
}

// For "a/b/c" it opens a below root, b below a, then c with the caller's flags. Each step names
// one component, so O_NOFOLLOW, which covers only the last component of a path, covers them all.
int walkOpen(int root, const std::vector<std::string_view>& comps, int flags, mode_t mode) {
  // Opening "." yields a new descriptor, so the caller can close the result without closing root.
  if (comps.empty()) return ::openat(root, ".", flags | O_CLOEXEC, mode);
  UniqueFd cur;
  int at = root;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    int fd = openDirComponent(at, std::string(comps[i]), /*path_only=*/true);
    if (fd < 0) return -1;
    // Closes the previous folder only after the next one is open. root itself is never put into
    // cur, so it stays open.
    cur.reset(fd);
    at = cur.get();
  }
  std::string last(comps.back());
  int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY)) {
    int saved = errno;
    struct stat st;
    if (::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) saved = ELOOP;
    errno = saved;
  }
  return fd;
}

// openat2 confined to the root; -1 with errno, or -2 when the kernel does
// not offer openat2 here.
int openat2Beneath(int root, std::string_view relative, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  std::string path = relative.empty() ? std::string(".") : std::string(relative);
  long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how));
  if (fd >= 0) return static_cast<int>(fd);
  // ENOSYS: an older kernel; EPERM: a seccomp filter that refuses the call;
  // E2BIG: a kernel that does not know this open_how.
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) return -2;
  return -1;
}

}  // namespace detail

// Goes on to the walk in two cases: openat2 is unavailable (-2), or it said ENOTDIR. Any other
// openat2 error is final.
Result<UniqueFd> detail::openBeneath(int root, BeneathResolver resolver, std::string_view relative,
                                     int flags, mode_t mode, const std::string& display) {
  // The walk has no check of its own against "..", so this test is what keeps it below the root.
  if (!IsCleanRelativePath(relative)) return Fail(errnoError(EINVAL, "open", display));
  if (resolver == BeneathResolver::kAuto) {
    int fd = openat2Beneath(root, relative, flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    // openat2 says ENOTDIR for a link where a folder is wanted; the walk
    // tells a link (ELOOP) from a file, and is just as confined.
    if (fd == -1 && errno != ENOTDIR) return Fail(errnoError(errno, "open", display));
  }
  int fd = walkOpen(root, splitClean(relative), flags, mode);
  if (fd < 0) return Fail(errnoError(errno, "open", display));
  return UniqueFd(fd);
}

namespace {

// Fixes a relative path to the current folder once, so a later chdir does not change what the
// stored path means. With /srv as the current folder, "data" becomes "/srv/data".
Result<std::string> absolutePath(const std::string& path) {
  if (path.empty()) return Fail(detail::errnoError(ENOENT, "open", path));
  if (path.front() == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof(buf))) return Fail(Error::FromErrno(errno, "getcwd"));
  return JoinPath(buf, path);
}

}  // namespace

Result<RootDir> RootDir::Open(const std::string& path, BeneathResolver resolver) {
  auto abs = absolutePath(path);
  if (!abs) return Fail(abs.error());
  int fd = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    // lstat looks at the entry itself, so a link is reported as ELOOP and a plain file as ENOTDIR.
    errno = (::lstat(abs->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ? ELOOP : ENOTDIR;
  }
  if (fd < 0) return Fail(detail::errnoError(errno, "open", *abs));
  return RootDir(UniqueFd(fd), *abs, resolver);
}

Result<RootDir> RootDir::Create(const std::string& path, mode_t mode, BeneathResolver resolver) {
  auto abs = absolutePath(path);
  if (!abs) return Fail(abs.error());
  // The qualifier is needed: inside the class, MakeDirs alone would find the member. The Open that
  // follows still refuses a symbolic link as the last component.
  if (auto st = qorv::MakeDirs(*abs, mode); !st) return Fail(st.error());
  return Open(*abs, resolver);
}

std::string RootDir::Display(std::string_view relative) const {
  return relative.empty() ? path_ : JoinPath(path_, relative);
}

Result<UniqueFd> RootDir::OpenAt(std::string_view relative, int flags, mode_t mode) const {
  return detail::openBeneath(fd(), resolver_, relative, flags, mode, Display(relative));
}

Result<UniqueFd> RootDir::MakeDirs(std::string_view relative, mode_t mode) const {
  const std::string display = Display(relative);
  if (!IsCleanRelativePath(relative)) return Fail(detail::errnoError(EINVAL, "mkdir", display));
  // Created one component at a time, each opened without following links,
  // so a folder swapped for a link on the way is refused.
  UniqueFd cur(::dup(fd()));
  if (!cur.valid()) return Fail(detail::errnoError(errno, "mkdir", display));
  // cur starts as a duplicate of the root descriptor, so replacing it at each step leaves the root
  // open. For "" the loop does not run and the duplicate is the result.
  for (std::string_view comp : detail::splitClean(relative)) {
    std::string name(comp);
    // EEXIST does not prove that a folder is there; the open below decides, failing for a file or
    // a link of that name.
    if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(detail::errnoError(errno, "mkdir", display));
    }
    int next = detail::openDirComponent(cur.get(), name, /*path_only=*/false);
    if (next < 0) return Fail(detail::errnoError(errno, "mkdir", display));
    cur.reset(next);
  }
  return cur;
}

Result<BeneathParent> RootDir::OpenParent(std::string_view relative, mode_t create_mode) const {
  const std::string display = Display(relative);
  if (relative.empty() || !IsCleanRelativePath(relative)) {
    return Fail(detail::errnoError(EINVAL, "open", display));
  }
  size_t slash = relative.rfind('/');
  // "a/b/c" splits into "a/b" and "c"; a bare "c" gives an empty folder, which opens the root.
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  Result<UniqueFd> dir = create_mode != 0 ? MakeDirs(folder, create_mode)
                                          : OpenAt(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  return BeneathParent{std::move(*dir), std::move(name)};
}

Result<struct stat> RootDir::Stat(std::string_view relative) const {
  struct stat st;
  // OpenParent refuses "", so the root is examined through its own descriptor.
  if (relative.empty()) {
    if (::fstat(fd(), &st) != 0) return Fail(detail::errnoError(errno, "stat", path_));
    return st;
  }
  auto parent = OpenParent(relative);
  if (!parent) return Fail(parent.error());
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(detail::errnoError(errno, "stat", Display(relative)));
  }
  return st;
}

Result<bool> RootDir::Exists(std::string_view relative) const {
  auto st = Stat(relative);
  if (st) return true;
  // Only ENOENT counts as absence. If "a" is a file, asking for "a/b" gives ENOTDIR and is
  // returned as an error, not as false.
  if (st.error().HasSystemCode(std::error_code(ENOENT, std::system_category()))) return false;
  return Fail(st.error());
}

Result<std::string> RootDir::ReadFile(std::string_view relative, size_t max_bytes) const {
  auto fd = OpenAt(relative, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(detail::errnoError(errno, "read", Display(relative)));
    }
    if (n == 0) break;
    // Counts the bytes actually read, so a file that grows meanwhile is still caught. Exactly
    // max_bytes passes: with a limit of 100000, 65536 plus 34464 bytes fit and one more fails,
    // dropping what was read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(detail::errnoError(EFBIG, "read", Display(relative)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qorv::torrent
