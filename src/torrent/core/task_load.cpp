// Seeding accounting and the repair of records loaded at start-up.

#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include "torrent/core/error.h"
#include "torrent/core/task.h"
#include "torrent/core/task_data.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kInterruptedRunning = "应用退出时任务仍在运行，已安全恢复为暂停状态";
constexpr std::string_view kInterruptedSeeding = "应用退出时做种数据未完整，已安全恢复为暂停状态";

// Progress and the seed policy stay as they are; only the status, live counters and error fields
// change.
void pauseInterrupted(Task& task, std::string_view message) {
  task.Status = kStatusPaused;
  task.ZeroCounters();
  task.ErrorCode = kErrInterrupted;
  task.ErrorMessage = message;
}

void clearError(Task& task) {
  task.ErrorCode.clear();
  task.ErrorMessage.clear();
}

// Picks one of three outcomes for a queued task. With 1000 bytes selected, 400 completed is paused
// as interrupted; 1000 completed stays queued if an enabled seed policy still has a goal to reach,
// and otherwise becomes completed. A task with nothing selected is paused.
void prepareQueued(Task& task, WallTime now) {
  const bool complete = task.SelectedSize > 0 && task.SelectedCompleted >= task.SelectedSize;
  task.ZeroCounters();
  if (complete && task.Seed.Enabled && !SeedPolicyReached(task, now)) {
    clearError(task);  // resumes seeding at start-up
  } else if (task.SelectedSize < 1 || task.SelectedCompleted < task.SelectedSize) {
    pauseInterrupted(task, kInterruptedRunning);
  } else {
    task.Status = kStatusCompleted;
    clearError(task);
  }
}

void prepareSeeding(Task& task, WallTime now) {
  // The session ended when the record was last written, if that is known.
  WallTime end = task.UpdatedTime != WallTime{} && task.UpdatedTime <= now ? task.UpdatedTime : now;
  // The session must be closed before the policy is tested, or the time the application was not
  // running would count as seeding. A session started at 10:00 in a record last written at 10:30
  // and loaded at 12:00 adds 1800 seconds, not 7200.
  FinishSeedSession(task, end);
  task.SelectedCompleted = task.SelectedSize;
  task.ZeroCounters();
  if (task.SelectedSize < 1) {
    pauseInterrupted(task, kInterruptedSeeding);
    return;
  }
  task.Status = SeedPolicyReached(task, now) ? kStatusCompleted : kStatusSeeding;
  clearError(task);
}

}  // namespace

double SeedElapsedSeconds(const Task& task, WallTime now) {
  const auto& p = task.Seed;
  double seeded = static_cast<double>(p.SeededSeconds);
  // A clock set back before the session's start adds nothing rather than a negative time.
  if (!p.StartedAt || now <= *p.StartedAt) return seeded;
  return seeded + std::chrono::duration<double>(now - *p.StartedAt).count();
}

// Either goal is enough. With a ratio goal of 1.5 and 1000 bytes selected, 1500 uploaded bytes
// reach it. An enabled policy with no goals is not reached, so seeding has no end of its own.
bool SeedPolicyReached(const Task& task, WallTime now) {
  const auto& p = task.Seed;
  if (!p.Enabled) return true;
  if (p.MaxRatio > 0 && task.SelectedSize > 0 &&
      static_cast<double>(task.Uploaded) / static_cast<double>(task.SelectedSize) >= p.MaxRatio) {
    return true;
  }
  if (p.MaxDuration <= 0) return false;
  return SeedElapsedSeconds(task, now) >= static_cast<double>(p.MaxDuration);
}

void FinishSeedSession(Task& task, WallTime now) {
  auto& p = task.Seed;
  if (!p.StartedAt) return;
  if (now > *p.StartedAt) {
    using std::chrono::nanoseconds;
    const int64_t ns = std::chrono::duration_cast<nanoseconds>(now - *p.StartedAt).count();
    // A started second counts in full: 90.2 seconds become 90 + 1 = 91.
    const int64_t secs = ns / 1'000'000'000 + (ns % 1'000'000'000 != 0 ? 1 : 0);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Comparing with the room left avoids the overflow that adding first could cause.
    p.SeededSeconds = p.SeededSeconds > kMax - secs ? kMax : p.SeededSeconds + secs;
  }
  p.StartedAt.reset();
}

// Only version 0 is raised; another unsupported version stays and is left for Validate to refuse.
bool MigrateLoadedTaskSchema(Task& task) {
  bool changed = false;
  if (task.SchemaVersion == 0) {
    task.SchemaVersion = kTaskSchemaVersion;
    changed = true;
  }
  if (task.TaskType.empty()) {
    task.TaskType = kTaskTypeBT;
    changed = true;
  }
  if (task.DiscoveryMode.empty()) {
    task.DiscoveryMode = task.Private ? kDiscoveryPT : kDiscoveryBT;
    changed = true;
  }
  return changed;
}

bool PrepareLoadedTask(Task& task, WallTime now) {
  bool changed = MigrateLoadedTaskSchema(task);
  if (task.CheckingProgress != 0) {
    task.CheckingProgress = 0;
    changed = true;
  }
  // This refers to the live status, which the branches overwrite; the chain is safe to read
  // because just one branch runs. Statuses not named here, such as paused or failed, stay as they
  // are.
  const std::string& s = task.Status;
  if (s == kStatusQueued) {
    prepareQueued(task, now);
    changed = true;
  } else if (s == kStatusSeeding) {
    prepareSeeding(task, now);
    changed = true;
  } else if (s == kStatusChecking || s == kStatusStopping || s == kStatusDownloading ||
             s == kStatusFetchingMetadata) {
    pauseInterrupted(task, kInterruptedRunning);
    changed = true;
  }
  // Must stay last: the seeding repair reads the old update time as the session's end.
  if (changed) task.UpdatedTime = now;
  return changed;
}

bool SelectedDataOnDisk(const Task& task) {
  if (task.SaveRoot.empty() || task.ContentRoot.empty()) return true;  // nothing to look at
  const std::string& root = task.ContentRoot;
  // Without a slash the search yields npos, and adding 1 wraps to 0, so the whole text is the
  // name.
  const std::string content_name = root.substr(root.find_last_of('/') + 1);
  for (const File& f : task.Files) {
    // Skipped, padding and empty files are not required to exist.
    if (!f.Selected() || f.Padding || f.Size <= 0) continue;
    // The storage's layout: a single file lies in the save root under the
    // content root's last element, a folder's files below it.
    const std::string name = task.MultiFile ? content_name + "/" + f.RelativePath : content_name;
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::path(task.SaveRoot) / name;
    // The link itself is examined, so a symbolic link in the file's place counts as missing data.
    const auto st = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return false;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || static_cast<int64_t>(size) != f.Size) return false;
  }
  return true;
}

}  // namespace qorv::torrent
