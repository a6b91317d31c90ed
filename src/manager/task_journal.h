#pragma once
// TaskJournal: the write-ahead log in front of the task database's "tasks"
// bucket. A durable LMDB commit costs two flushes (the data pages, then the
// meta page); appending a batch of task records here and syncing it costs
// one, on blocks that were written once at creation, so the kernel has no
// file size or block allocation to record. The database applies the
// records later, many at a time (a checkpoint), and then resets the
// journal.
//
// File ("<database>-journal", mode 0600): `capacity` bytes, zeros where no
// record is. Records follow one another from offset 0; each is
//
//   u32 magic "QRJ1"  u32 crc32 of every byte after this field
//   u64 epoch  u32 seq  u8 op  u8 flags  u16 zero  u32 key size  u32 value size
//   key bytes  value bytes
//
// little-endian. A record counts when its magic and checksum hold, its
// epoch is the first record's and its seq is one more than the one before;
// the first record that fails ends the journal. Records come in batches:
// the last record of a batch carries kLastOfBatch, and a batch whose last
// record did not reach the disk counts not at all. Epochs are random, new
// at every reset, so records an earlier epoch left further on never join a
// later one. DO NOT CHANGE the layout: journals of earlier runs are read
// back with it.
//
// Only one opener writes: Open takes an exclusive flock. A journal locked by
// another opener is read (Recovered) and never written (Writable false).
//
// Its size adapts to the room on the volume: the fill takes at most half of
// what lies above the room the caller keeps free, and none when that leaves
// less than kMinCapacity; a journal of an earlier run keeps the blocks it
// has. A fill that fails (the volume filled meanwhile) is given back, and
// the journal keeps the size it had (FillError says why). A journal too
// small for a batch takes none: its owner writes the database directly.
//
// Threads: not synchronised; the owner serialises every call (LmdbTaskStore's
// journal lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qorv::manager::detail {

struct JournalRecord {
  enum class Op : uint8_t {
    kPut = 1,     // key -> value
    kDelete = 2,  // key removed (value empty)
  };
  Op op = Op::kPut;
  std::string key;
  std::string value;
};

// Append's failure when the batch does not fit behind what is there.
extern const Error ErrJournalFull;

class TaskJournal {
 public:
  // Room for a few thousand task records: a checkpoint every few thousand
  // creations or a few minutes of progress of a running download.
  static constexpr size_t kDefaultCapacity = size_t{4} << 20;
  static constexpr size_t kRecordHeaderSize = 32;
  // Smaller than this, a journal is not worth its syncs: none is made.
  static constexpr size_t kMinCapacity = size_t{64} << 10;

  // Opens or creates the journal at `path`. A new or shorter file is filled
  // with zeros up to `capacity`, or less when the volume has less room
  // above `keep_free` bytes (see above), and synced (with its folder, when
  // created). The complete batches the file holds are read into Recovered;
  // until Reset, a journal that held any takes no new record.
  static Result<std::unique_ptr<TaskJournal>> Open(const std::string& path, size_t capacity = kDefaultCapacity,
                                                   int64_t keep_free = 0);
  ~TaskJournal();
  TaskJournal(const TaskJournal&) = delete;
  TaskJournal& operator=(const TaskJournal&) = delete;

  bool Writable() const { return writable_; }
  // The bytes records may take: the fill's size, which may be below the
  // capacity asked for (0: no journal to write).
  size_t Capacity() const { return capacity_; }
  // Why the fill was given back, when it was.
  const Error& FillError() const { return fill_error_; }
  // No record since the last reset (or in the file at open).
  bool Empty() const { return end_ == 0; }
  const std::string& Path() const { return path_; }

  // The records of every complete batch found at open, oldest first; taken
  // once.
  std::vector<JournalRecord> TakeRecovered();

  // Bytes `batch` takes in the file.
  static size_t EncodedSize(const std::vector<JournalRecord>& batch);
  // Whether `bytes` more fit behind the records there.
  bool Fits(size_t bytes) const { return end_ + bytes <= capacity_; }

  // Writes the batch behind the last one and syncs it: once this returns
  // Ok, all of it survives a crash. ErrJournalFull when it does not fit.
  // Refused after an open that found records, until Reset.
  // Any other failure leaves it unknown whether the batch will be read back:
  // the journal takes no record until the owner resets it.
  Status Append(const std::vector<JournalRecord>& batch);
  // Ends the records there: the first one is overwritten and synced, and a
  // new epoch starts at offset 0. Call only once what the records say is
  // durable elsewhere.
  Status Reset();

 private:
  TaskJournal(std::string path, int fd, size_t capacity, bool writable);
  // Reads the file's records; sets end_, epoch_ and seq_ after the last
  // complete batch, recovered_ and needs_reset_.
  Status scan(size_t file_size);
  // The capacity a fill of a `file_size` file may reach (Open).
  size_t fillTarget(size_t file_size, int64_t keep_free) const;
  // Extends the file with zeros to the capacity and syncs it; on failure
  // cuts it back to `file_size` and keeps that as the capacity.
  Status fillToCapacity(size_t file_size, bool created);
  // Reads bytes [from, to) of the file into data, which holds [0, from);
  // data ends where the file does.
  Status readAt(std::string& data, size_t from, size_t to);
  Status writeAll(const char* data, size_t size, size_t offset);

  // Set at open.
  const std::string path_;
  const int fd_;
  size_t capacity_;  // set by Open, before the journal is handed out
  const bool writable_;
  Error fill_error_;

  uint64_t epoch_ = 0;
  uint32_t seq_ = 0;         // of the next record
  size_t end_ = 0;           // offset behind the last complete batch
  bool needs_reset_ = false;  // records found at open are still the chain
  std::vector<JournalRecord> recovered_;
};

}  // namespace qorv::manager::detail
