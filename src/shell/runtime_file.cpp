/*
 * Builds the file under a temporary name and renames it into place once all bytes are written. The
 * open, rename and cleanup go through one folder descriptor, so both names resolve in the same
 * folder.
 */
#include "shell/runtime_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/unique_fd.h"
#include "shell/single_instance.h"

namespace qorv::shell {

Result<std::string> WriteRuntimeFile(std::string_view name, std::string_view bytes) {
  // A slash would lead out of the folder, and a NUL would cut the name short at c_str().
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(Errorf("运行时文件名无效: {}", Quote(name)));
  }
  auto dir = RuntimeDir();
  if (!dir) return Fail(dir.error());
  UniqueFd dfd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(Wrapf("打开运行时目录失败: {}", Error::FromErrno(errno, *dir)));

  static std::atomic<unsigned> serial{0};
  // The process id separates processes, the counter threads: "icon" in process 41 first gives
  // ".icon.41.0.tmp".
  const std::string temp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), serial.fetch_add(1));
  UniqueFd fd(::openat(dfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(Wrapf("写入运行时文件失败: {}", Error::FromErrno(errno, temp)));
  // Callers build the error first, so unlinkat cannot overwrite its errno.
  auto discard = [&](Error err) {
    ::unlinkat(dfd.get(), temp.c_str(), 0);
    return Fail(Wrapf("写入运行时文件失败: {}", err));
  };
  // A write may be partial: of 10 bytes, 6 then 4. Empty input skips the loop and publishes an
  // empty file.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard(Error::FromErrno(errno, temp));
    done += static_cast<size_t>(n);
  }
  // renameat replaces whatever holds the name (a link included) without
  // following it.
  if (::renameat(dfd.get(), temp.c_str(), dfd.get(), std::string(name).c_str()) != 0) {
    return discard(Error::FromErrno(errno, std::string(name)));
  }
  return *dir + "/" + std::string(name);
}

}  // namespace qorv::shell
