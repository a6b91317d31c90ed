#include "manager/task_journal.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/file_util.h"
#include "downloader/disk_space.h"

namespace qorv::manager::detail {

const Error ErrJournalFull = Error::New("任务日志已满");

namespace {

constexpr uint32_t kMagic = 0x314A5251;  // "QRJ1" read little-endian
constexpr uint8_t kLastOfBatch = 1;
constexpr mode_t kJournalMode = 0600;
// A key is a task id; anything longer is not a record of ours.
constexpr uint32_t kMaxKeySize = 4096;
// Zeros are written in steps of this size when the file is made.
constexpr size_t kFillStep = size_t{1} << 20;
// Reset overwrites this much of the start: the first record's header and
// the block it lies in.
constexpr size_t kResetBytes = 4096;
// A file grown past any capacity of ours by something else is read no
// further than this.
constexpr size_t kMaxScanBytes = size_t{64} << 20;

void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}
uint64_t get64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

uint32_t checksum(const char* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt step = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), step);
    data += step;
    size -= step;
  }
  return static_cast<uint32_t>(crc);
}

// Never 0, so a zeroed record can never carry a live epoch.
uint64_t newEpoch() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    std::random_device rd;
    v = (uint64_t{rd()} << 32) ^ rd();
  }
  return v == 0 ? 1 : v;
}

}  // namespace

Result<std::unique_ptr<TaskJournal>> TaskJournal::Open(const std::string& path, size_t capacity, int64_t keep_free) {
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kJournalMode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  // The records hold request credentials and cookies, like the database.
  if (::fchmod(fd, kJournalMode) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "chmod " + path));
  }
  bool writable = true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "flock " + path));
    }
    writable = false;  // another opener writes it
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "stat " + path));
  }
  std::unique_ptr<TaskJournal> journal(new TaskJournal(path, fd, capacity, writable));
  const size_t size = static_cast<size_t>(st.st_size);
  if (auto s = journal->scan(size); !s) return Fail(s.error());
  if (writable) {
    journal->capacity_ = journal->fillTarget(size, keep_free);
    if (auto s = journal->fillToCapacity(size, created); !s) return Fail(s.error());
  }
  return journal;
}

TaskJournal::TaskJournal(std::string path, int fd, size_t capacity, bool writable)
    : path_(std::move(path)), fd_(fd), capacity_(capacity), writable_(writable) {}

TaskJournal::~TaskJournal() { ::close(fd_); }

Status TaskJournal::readAt(std::string& data, size_t from, size_t to) {
  data.resize(to);
  size_t got = from;
  while (got < to) {
    ssize_t n = ::pread(fd_, data.data() + got, to - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read " + path_));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return Ok();
}

Status TaskJournal::scan(size_t file_size) {
  file_size = std::min(file_size, std::max(capacity_, kMaxScanBytes));
  // The usual journal, reset at the last close, ends at its first bytes:
  // the rest of the file is read only when a record begins there.
  std::string data;
  if (auto s = readAt(data, 0, std::min(file_size, kRecordHeaderSize)); !s) return s;
  if (data.size() == kRecordHeaderSize && get32(data.data()) == kMagic) {
    if (auto s = readAt(data, data.size(), file_size); !s) return s;
  }

  std::vector<JournalRecord> batch;
  size_t off = 0;
  uint64_t epoch = 0;
  uint32_t seq = 0;
  while (off + kRecordHeaderSize <= data.size()) {
    const char* h = data.data() + off;
    if (get32(h) != kMagic) break;
    const uint64_t rec_epoch = get64(h + 8);
    const uint32_t rec_seq = get32(h + 16);
    const uint8_t op = static_cast<uint8_t>(h[20]);
    const uint8_t flags = static_cast<uint8_t>(h[21]);
    const uint32_t key_size = get32(h + 24);
    const uint32_t value_size = get32(h + 28);
    if (seq == 0 ? rec_seq != 0 || rec_epoch == 0 : rec_epoch != epoch || rec_seq != seq) break;
    if (op != static_cast<uint8_t>(JournalRecord::Op::kPut) && op != static_cast<uint8_t>(JournalRecord::Op::kDelete)) break;
    if (key_size > kMaxKeySize || value_size > data.size() - off - kRecordHeaderSize - key_size) break;
    const size_t body = kRecordHeaderSize + key_size + value_size;
    if (get32(h + 4) != checksum(h + 8, body - 8)) break;
    epoch = rec_epoch;
    ++seq;
    off += body;
    batch.push_back(JournalRecord{static_cast<JournalRecord::Op>(op), std::string(h + kRecordHeaderSize, key_size),
                                  std::string(h + kRecordHeaderSize + key_size, value_size)});
    if (flags & kLastOfBatch) {
      for (auto& r : batch) recovered_.push_back(std::move(r));
      batch.clear();
      end_ = off;
    }
  }
  // Behind the last complete batch may lie records of the same epoch (a
  // torn batch, a damaged record before intact ones) that appends of the
  // right lengths would join again. So a journal found holding records takes
  // none until a reset, once its owner has applied them, starts a new epoch.
  epoch_ = newEpoch();
  seq_ = 0;
  needs_reset_ = end_ > 0;
  return Ok();
}

size_t TaskJournal::fillTarget(size_t file_size, int64_t keep_free) const {
  if (file_size >= capacity_) return capacity_;
  // Blocks the file has are its own; only the extension needs room.
  auto free = downloader::AvailableDiskSpace(DirName(path_));
  if (!free) return file_size;
  const int64_t spare = *free - std::max<int64_t>(keep_free, 0);
  if (spare <= 0) return file_size;
  const size_t room = static_cast<size_t>(spare / 2);
  if (room >= capacity_ - file_size) return capacity_;
  // Less than asked for: whole steps of the minimum, and none at all below
  // it, so a nearly full volume is not sliced thin.
  size_t target = file_size + room;
  target -= target % kMinCapacity;
  if (target < kMinCapacity || target <= file_size) return file_size;
  return target;
}

Status TaskJournal::fillToCapacity(size_t file_size, bool created) {
  if (file_size < capacity_) {
    const std::string zeros(std::min(kFillStep, capacity_), '\0');
    Status filled = Ok();
    for (size_t off = file_size; off < capacity_ && filled;) {
      const size_t n = std::min(zeros.size(), capacity_ - off);
      filled = writeAll(zeros.data(), n, off);
      off += n;
    }
    if (filled && ::fsync(fd_) != 0) filled = Fail(Error::FromErrno(errno, "fsync " + path_));
    if (!filled) {
      // The volume filled under us: the zeros written so far would hold
      // room nothing else could use. The records, if any, lie before
      // file_size and stay.
      fill_error_ = filled.error();
      capacity_ = file_size;
      if (::ftruncate(fd_, static_cast<off_t>(file_size)) != 0) {
        return Fail(Error::Join({filled.error(), Error::FromErrno(errno, "truncate " + path_)}));
      }
      (void)::fsync(fd_);
    }
    if (created) {
      if (auto s = SyncParentFolder(path_); !s) return s;
    }
  }
  return Ok();
}

Status TaskJournal::writeAll(const char* data, size_t size, size_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "write " + path_));
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<size_t>(n);
  }
  return Ok();
}

std::vector<JournalRecord> TaskJournal::TakeRecovered() { return std::exchange(recovered_, {}); }

size_t TaskJournal::EncodedSize(const std::vector<JournalRecord>& batch) {
  size_t n = 0;
  for (const auto& r : batch) n += kRecordHeaderSize + r.key.size() + r.value.size();
  return n;
}

Status TaskJournal::Append(const std::vector<JournalRecord>& batch) {
  if (!writable_) return Fail(Errorf("任务日志由另一个打开者写入: {}", path_));
  if (needs_reset_) return Fail(Errorf("任务日志中的记录尚未写入数据库，需先重置: {}", path_));
  if (batch.empty()) return Ok();
  const size_t size = EncodedSize(batch);
  if (!Fits(size)) return Fail(ErrJournalFull);
  for (const auto& r : batch) {
    if (r.key.size() > kMaxKeySize) return Fail(Errorf("任务日志记录的键过长: {} 字节", r.key.size()));
  }
  std::string buf(size, '\0');
  char* p = buf.data();
  uint32_t seq = seq_;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& r = batch[i];
    put32(p, kMagic);
    put64(p + 8, epoch_);
    put32(p + 16, seq++);
    p[20] = static_cast<char>(r.op);
    p[21] = static_cast<char>(i + 1 == batch.size() ? kLastOfBatch : 0);
    put32(p + 24, static_cast<uint32_t>(r.key.size()));
    put32(p + 28, static_cast<uint32_t>(r.value.size()));
    std::memcpy(p + kRecordHeaderSize, r.key.data(), r.key.size());
    std::memcpy(p + kRecordHeaderSize + r.key.size(), r.value.data(), r.value.size());
    const size_t body = kRecordHeaderSize + r.key.size() + r.value.size();
    put32(p + 4, checksum(p + 8, body - 8));
    p += body;
  }
  // After a failed write or sync part of the batch may still come back at
  // the next open, so it may not be followed until a reset.
  if (auto s = writeAll(buf.data(), buf.size(), end_); !s) {
    needs_reset_ = true;
    return s;
  }
  if (::fdatasync(fd_) != 0) {
    needs_reset_ = true;
    return Fail(Error::FromErrno(errno, "fdatasync " + path_));
  }
  end_ += size;
  seq_ = seq;
  return Ok();
}

Status TaskJournal::Reset() {
  if (!writable_) return Fail(Errorf("任务日志由另一个打开者写入: {}", path_));
  const std::string zeros(std::min(kResetBytes, capacity_), '\0');
  if (auto s = writeAll(zeros.data(), zeros.size(), 0); !s) return s;
  if (::fdatasync(fd_) != 0) return Fail(Error::FromErrno(errno, "fdatasync " + path_));
  epoch_ = newEpoch();
  seq_ = 0;
  end_ = 0;
  needs_reset_ = false;
  return Ok();
}

}  // namespace qorv::manager::detail
