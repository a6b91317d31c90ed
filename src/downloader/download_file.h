#pragma once
// The open target file of a segmented run.
//
// One DownloadFile is shared (shared_ptr) by every chunk worker and write
// buffer of a run; they write with positional writes at disjoint offsets, so
// no shared file position is used. The object, not a bare descriptor
// number, is what write buffers and workers hold: once Close has run, every
// write and sync fails with ErrFileClosed, so a buffer that outlives its run
// can never write into a later file that reused the descriptor number.
//
// Thread-safe: syncs run in parallel with writes (shared lock), writes one
// after another; Close waits for writes in flight and then closes
// (exclusive lock). The destructor closes a file that is still open.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "downloader/disk_space_budget.h"

namespace qorv::downloader {

// "file already closed": a write, sync or close of a closed file.
extern const Error ErrFileClosed;
// "short write": fewer bytes were written than asked, without an error.
extern const Error ErrShortWrite;

// Bytes written plus the failure, if any (a failure may follow a partial
// write).
struct WriteResult {
  int64_t n = 0;
  Error err;
  bool ok() const { return !err.valid(); }
};

class DownloadFile {
 public:
  // Opens an existing file for reading and writing; never creates it.
  static Result<std::shared_ptr<DownloadFile>> Open(const std::string& path);

  virtual ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  const std::string& Path() const { return path_; }

  // Writes all of `data` at `offset`, retrying partial writes; stops at the
  // first failure.
  WriteResult WriteAt(std::string_view data, int64_t offset);
  // Admits `bytes` about to be written against the free space of the
  // file's volume (DiskSpaceBudget: measured every few MiB of writes, not
  // before each one). A failed write makes the next call measure again.
  Status ReserveSpace(int64_t bytes) { return space_.Reserve(bytes); }
  Status Sync();
  // Sets the file's length (a restart from the first byte).
  Status Truncate(int64_t size);
  // Asks the system to start writing [offset, offset + length) to the disk
  // now, without waiting for it, so that the final Sync finds little left
  // to write. Best effort: where the system cannot, nothing happens, and a
  // real write failure still surfaces at Sync.
  void StartWriteback(int64_t offset, int64_t length);
  // Closes once; a second Close gives ErrFileClosed.
  Status Close();
  bool IsClosed() const;

 protected:
  // Takes ownership of `fd`.
  DownloadFile(int fd, std::string path);
  // The system calls, replaceable so tests can fail them (a full disk).
  virtual int64_t pwriteRaw(int fd, const char* data, size_t size, int64_t offset);
  virtual int fsyncRaw(int fd);

 private:
  const std::string path_;
  DiskSpaceBudget space_;
  mutable std::shared_mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
  std::mutex write_mu_;  // held by one WriteAt at a time, inside mu_
};

using FilePtr = std::shared_ptr<DownloadFile>;

}  // namespace qorv::downloader
