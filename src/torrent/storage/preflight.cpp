/*
 * Proves that a save folder can take a task by doing on it what a task needs, and makes the random
 * name that the write test uses. The path is trimmed only to test for emptiness, then made
 * absolute and cleaned, and that form serves all later steps. Once the root is open, every failure
 * also closes it and joins the close error to the cause.
 */
#include "torrent/storage/preflight.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>

#include "base/file_util.h"
#include "base/quote.h"
#include "downloader/disk_space.h"
#include "torrent/core/error.h"
#include "torrent/core/paths.h"
#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/detail/paths.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kRootOp = "prepare_bt_save_root";
constexpr std::string_view kSpaceOp = "check_bt_disk_space";
constexpr std::string_view kProbeOp = "probe_bt_save_root";
constexpr mode_t kSaveRootMode = 0755;
constexpr mode_t kProbeMode = 0600;
constexpr size_t kProbeRandomBytes = 16;

}  // namespace

Result<std::string> NewStorageWriteProbeName() {
  unsigned char raw[kProbeRandomBytes];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues at the first unfilled byte.
  while (got < sizeof(raw)) {
    ssize_t n = ::getrandom(raw + got, sizeof(raw) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kWriteProbePrefix);
  // High nibble first: byte 0x3f appends "3f", so 16 bytes give 32 digits.
  for (unsigned char b : raw) {
    name += kHex[b >> 4];
    name += kHex[b & 0xf];
  }
  return name;
}

Status PreflightTaskStorage(std::string_view save_root, int64_t bytes) {
  if (TrimSpace(save_root).empty()) return Fail(NewErrorText(kErrInvalidPath, kRootOp, "", save_root, "保存目录不能为空"));
  auto abs = AbsPath(save_root);
  if (!abs) return Fail(NewError(kErrInvalidPath, kRootOp, "", save_root, abs.error()));
  const std::string root_path = CleanPath(*abs);
  if (auto st = MakeDirs(root_path, kSaveRootMode); !st) {
    return Fail(NewError(kErrInvalidPath, kRootOp, "", root_path, st.error()));
  }
  auto root = detail::DataRoot::Open(root_path);
  if (!root) return Fail(NewError(kErrInvalidPath, kRootOp, "", root_path, root.error()));
  auto closeRoot = [&] { return detail::ErrOf((*root)->Close()); };

  // A negative byte count is taken as 0, so the reserve is still required.
  if (auto st = downloader::EnsureAvailableDiskSpaceWithReserve(root_path, std::max<int64_t>(bytes, 0)); !st) {
    return Fail(NewError(kErrStorage, kSpaceOp, "", root_path, Error::Join({st.error(), closeRoot()})));
  }
  auto name = NewStorageWriteProbeName();
  if (!name) return Fail(NewError(kErrStorage, kProbeOp, "", root_path, Error::Join({name.error(), closeRoot()})));
  // O_EXCL makes an existing name an error, so the removal below can only hit a file created here.
  auto probe = (*root)->dir()->OpenAt(*name, O_WRONLY | O_CREAT | O_EXCL, kProbeMode);
  if (!probe) return Fail(NewError(kErrStorage, kProbeOp, "", root_path, Error::Join({probe.error(), closeRoot()})));
  // All three steps run before any result is looked at: a failed close still removes the probe and
  // closes the root.
  Error closed = detail::ErrOf(detail::CloseFd(*probe));
  Error removed = detail::ErrOf((*root)->dir()->RemoveFile(*name));
  Error root_closed = closeRoot();
  if (Error err = Error::Join({closed, removed, root_closed})) {
    return Fail(NewError(kErrStorage, kProbeOp, "", root_path, err));
  }
  return Ok();
}

}  // namespace qorv::torrent
