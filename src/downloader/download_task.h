#pragma once
// One HTTP, HTTPS or FTP download: the record the download task manager
// creates, keeps in its task map, saves in the task database, sends to the
// UI and the browser extension, and hands to a Downloader for each run.
//
// Ownership: tasks are shared (TaskPtr) between the manager and a running
// Downloader; the task owns its configuration and its chunk records, whose
// objects a running ChunkScheduler shares until the run ends.
//
// Thread contract:
// - The state lock guards the plain fields (status, error message,
//   configuration, validators, the chunk list reference, speed, ETA,
//   progress, the monitor's samples, TaskLimiter) of a shared task. It is
//   private: the task takes it itself, in its Current*/Set* methods and
//   around the functions given to Read (shared) and Update (exclusive).
//   A task that is not shared yet (being built or decoded) and a snapshot
//   are written and read directly.
// - Downloaded, ActiveWorkers and ContinuousFatalCount are atomics that
//   chunk workers change without the state lock.
// Lock order: a downloader's scheduler lock, then the task's state lock,
// then the scheduler's own lock, then a chunk's locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "config/download_config.h"
#include "downloader/chunk.h"

namespace qorv::network {
class SpeedLimiter;
}

namespace qorv::downloader {

enum class TaskStatus {
  kPaused,       // "paused": every new task; a stopped task
  kQueued,       // "queued": waiting for a slot under the concurrency limit
  kDownloading,  // "downloading"
  kCompleted,    // "completed"
  kFailed,       // "failed"
  kProbing,      // "probing": read only, never set; a task in progress
  kMerging,      // "merging": read only, never set; a task in progress
};

std::string_view ToString(TaskStatus s);
bool ParseTaskStatus(std::string_view text, TaskStatus* out);

class DownloadTask {
 public:
  DownloadTask() = default;
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  std::string ID;
  std::string URL;
  std::string Path;
  std::string FileName;
  std::string CategoryID;
  std::string CategoryName;
  int64_t TotalSize = 0;  // 0 or less: unknown
  TaskStatus Status = TaskStatus::kPaused;
  // The thread count asked for at creation (readers clamp it to 64).
  int PreferredThreadCount = 0;
  std::string Algorithm;  // carried for the checksum; the engine neither sets nor reads it
  std::string FinalURL;   // when set, every request of a run goes here instead of URL
  std::string ETag;
  std::string LastModified;
  std::string ContentEncoding;  // normal form of the response's Content-Encoding
  ChunkList Chunks;
  // JSON form only: an empty Chunks list is written as null instead of []
  // (snapshots of tasks that have no chunks). Both load back as no chunks.
  bool ChunksNull = false;
  std::unique_ptr<config::DownloadConfig> Config;  // may be null
  WallTime CreatedTime{};
  bool FileMissing = false;
  // Set once a run of this task has created its file at Path (and kept
  // across resets): only such a file may be opened for writing without
  // O_EXCL, so a file that appears at Path before the first run is never
  // written over. JSON "file_created", omitted when false.
  bool FileCreated = false;
  double Speed = 0;  // bytes per second, smoothed by the monitor
  Duration ETA{0};
  double Progress = 0;                // percent, Downloaded / TotalSize * 100
  std::atomic<int64_t> Downloaded{0};  // bytes written and confirmed
  std::string ErrorMessage;

  // Not serialised.
  // A sample of the debug switch: its path is only a name in the temporary
  // folder, where an unrelated file may have that name, so deleting the
  // task "with files" removes nothing.
  bool OwnsNoFile = false;
  std::atomic<int32_t> ActiveWorkers{0};
  std::atomic<int32_t> ContinuousFatalCount{0};
  int64_t LastDownloaded = 0;
  WallTime LastSpeedCheck{};  // zero: no sample yet
  std::shared_ptr<network::SpeedLimiter> TaskLimiter;

  // ---- the plain fields under the state lock, which is taken only here ----
  // Runs `fn(const DownloadTask&)` with the lock held shared; gives its
  // result. `fn` must not call back into this task's locked methods.
  template <class Fn>
  decltype(auto) Read(Fn&& fn) const {
    std::shared_lock lock(state_mu_);
    return std::forward<Fn>(fn)(*this);
  }
  // Runs `fn(DownloadTask&)` with the lock held exclusively; gives its
  // result. The same rule for `fn`.
  template <class Fn>
  decltype(auto) Update(Fn&& fn) {
    std::unique_lock lock(state_mu_);
    return std::forward<Fn>(fn)(*this);
  }

  // One field or a few, each read or change under the lock.
  TaskStatus CurrentStatus() const;
  void SetStatus(TaskStatus status);
  void SetStatusAndError(TaskStatus status, std::string message);
  void ClearError();
  std::string CurrentPath() const;
  int64_t CurrentTotalSize() const;
  // Where a run's requests go: FinalURL when set, else URL.
  std::string RequestURL() const;
  std::shared_ptr<network::SpeedLimiter> CurrentTaskLimiter() const;
  void SetTaskLimiter(std::shared_ptr<network::SpeedLimiter> limiter);

 private:
  mutable std::shared_mutex state_mu_;
};

using TaskPtr = std::shared_ptr<DownloadTask>;

// The progress callback: called with the live task (never a copy) from the
// chunk workers' threads and at the end of a run, never while the engine
// holds the task's state lock; it takes its own snapshot.
using ProgressSaver = std::function<void(const TaskPtr& task)>;

// A new "paused" task with a fresh copy of the default configuration, the
// preferred thread count of that configuration, the given creation time and
// an empty (non-null) chunk list.
TaskPtr NewDownloadTask(std::string id, std::string url, std::string path,
                        WallTime created = RealClock()->Now());

// A deep copy for persistence and events; null for null. Every record that
// leaves the engine is such a copy, so the copy states what the record
// means at this moment: `Progress` is worked out from `Downloaded` when the
// size is known (the live field is written only at resume and at the end),
// and a task that is not downloading has no speed or ETA (the monitor
// clears them only at its next pass).
TaskPtr SnapshotTask(const TaskPtr& task);

// Downloaded / total × 100, within 0..100; 0 when the size is unknown.
double ProgressPercent(int64_t downloaded, int64_t total);

// Engine-internal pieces of the snapshots.
// Everything but the chunks; called inside the task's Read (or on a task
// nobody shares). The monitor's samples and TaskLimiter are not copied.
TaskPtr snapshotTaskBaseLocked(const DownloadTask& task);
// Copies of the non-null chunks, order kept.
ChunkList snapshotTaskChunks(const ChunkList& chunks);

// JSON form shared by the task database, the UI events and the extension
// API. ToJson reads plain fields: call it on a snapshot or inside Read.
Json ToJson(const Chunk& c);
Json ToJson(const DownloadTask& t);
// Tolerant decoding (base/json.h): a field of the wrong kind keeps its value
// and is reported in errs. The task must not be shared yet.
void DecodeValue(const Json& j, Chunk& c, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, DownloadTask& t, DecodeErrors& errs, std::string_view key = {});
TaskPtr DownloadTaskFromJson(const Json& j, DecodeErrors& errs);

}  // namespace qorv::downloader
