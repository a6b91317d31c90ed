// One sample of a running execution: the engine's counters become the
// record's progress, speeds and peer counts; a finished download turns to
// seeding or completes; a reached seeding goal completes. Decides when the
// running record is saved.

#include <algorithm>
#include <chrono>
#include <limits>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {

// Saved at once on a status change or when forced (completion), else at
// most once per spacing.
bool shouldPersistExecutionProgress(WallTime last, WallTime now, Duration spacing, bool status_changed,
                                    bool forced) {
  return status_changed || forced || last == WallTime{} || spacing <= Duration::zero() || now - last >= spacing;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

// Updates the files' completed counts and the selected sum; true when
// every selected file is complete in verified pieces.
bool updateProgress(Task& t, const std::vector<EngineFile*>& files) {
  int64_t sum = 0;
  bool any_selected = false;
  bool all_full = true;
  for (size_t i = 0; i < t.Files.size(); ++i) {
    File& f = t.Files[i];
    f.Completed = std::clamp<int64_t>(files[i]->BytesCompleted(), 0, f.Size);
    if (f.Padding || f.Priority == kPrioritySkip) continue;
    any_selected = true;
    sum += f.Completed;
    if (f.Completed < f.Size) all_full = false;
  }
  bool complete = false;
  if (any_selected && all_full) {
    // Held bytes are not enough: only verified pieces complete a file.
    complete = true;
    sum = 0;
    for (size_t i = 0; i < t.Files.size(); ++i) {
      File& f = t.Files[i];
      if (f.Padding || f.Priority == kPrioritySkip) continue;
      f.Completed = std::clamp<int64_t>(files[i]->VerifiedBytesCompleted(), 0, f.Size);
      sum += f.Completed;
      if (f.Completed < f.Size) complete = false;
    }
  }
  if (!complete && t.SelectedSize > 0 && sum >= t.SelectedSize) sum = t.SelectedSize - 1;
  t.SelectedCompleted = sum;
  return complete;
}

}  // namespace

Result<bool> Manager::sampleExecution(const ExecutionPtr& exec, const std::string& id,
                                      const std::vector<EngineFile*>& files, const EngineStats& prev,
                                      const EngineStats& cur, WallTime prev_at, WallTime cur_at) {
  Task copy;
  bool completed = false;
  {
    MutexLock lock(mu_);
    if (!isCurrentLocked(id, exec->generation)) {
      return Fail(NewErrorText(kErrInvalidTransition, "sample_bt_task", id, "", "运行代次已过期"));
    }
    TaskRecord& r = *findForWriteLocked(id);
    Task& t = r.task;
    const std::string entry = t.Status;
    if (!detail::statusIn(entry, {kStatusChecking, kStatusDownloading, kStatusSeeding})) {
      return Fail(NewErrorText(kErrInvalidTransition, "sample_bt_task", id, "", "运行代次已过期"));
    }
    if (files.size() != t.Files.size()) {
      return Fail(NewErrorText(kErrInvalidMetainfo, "sample_bt_task", "", "", "引擎文件数与任务不一致"));
    }
    // While verifying, the counters move but nothing completes or is saved.
    const bool hold_back = entry == kStatusChecking && !exec->direct_seeding_resume;
    bool data_complete = false;
    if (entry == kStatusChecking || entry == kStatusDownloading) data_complete = updateProgress(t, files);

    const double elapsed = std::chrono::duration<double>(cur_at - prev_at).count();
    if (elapsed > 0) {
      t.DownloadSpeed = static_cast<double>(std::max<int64_t>(0, cur.BytesReadData - prev.BytesReadData)) / elapsed;
      const int64_t sent = std::max<int64_t>(0, cur.BytesWrittenData - prev.BytesWrittenData);
      t.UploadSpeed = static_cast<double>(sent) / elapsed;
      t.Uploaded = saturatingAdd(t.Uploaded, sent);
    }
    t.PeerCount = std::max(0, cur.ActivePeers);
    t.SeedCount = std::max(0, cur.ConnectedSeeders);

    if (data_complete && !hold_back) {
      t.SelectedCompleted = t.SelectedSize;
      if (t.Seed.Enabled) {
        t.Status = kStatusSeeding;
        if (!t.Seed.StartedAt) t.Seed.StartedAt = cur_at;
        exec->torrent->SetTrackerSeeding(true);
      } else {
        completed = true;
      }
    }
    if (t.Status == kStatusSeeding && SeedPolicyReached(t, cur_at)) {
      FinishSeedSession(t, cur_at);
      completed = true;  // the awaiter writes "completed"
    }
    t.UpdatedTime = cur_at;
    copy = t.Clone();
    if (hold_back) {
      completed = false;
    } else if (shouldPersistExecutionProgress(r.progress_persisted_at, cur_at, progress_persist_interval_,
                                              t.Status != entry, completed)) {
      if (auto st = store_->SaveBTTask(copy); !st) {
        return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_bt_progress", id));
      }
      r.progress_persisted_at = cur_at;
    }
  }
  notifyTask(copy);
  return completed;
}

}  // namespace qorv::torrent
