#pragma once
// RunningTaskRecords: the tasks_updated payload kept from one round to the
// next. Each round hands in the snapshots of the running tasks; a task whose
// snapshot equals the one it had last round keeps its encoded record, one
// whose counters moved (downloaded bytes, speed, ETA, progress, status, a
// chunk's cursors) gets those members rewritten in place, and only a task
// that is new or changed in any other way is encoded whole. The payload is
// the same JSON that encoding every snapshot afresh would give, member for
// member and in the same order: the array follows the order of the
// snapshots handed in.
//
// Ownership: the manager owns one; it holds the last round's snapshots (to
// compare against) and records, and the payload, which it shares with the
// emitter for the length of one emit. Lock: mu_, a leaf; the emit runs
// without it. Threads: any (the monitor's thread and a bulk clean-up's).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "downloader/download_task.h"

namespace qorv::manager {

class RunningTaskRecords {
 public:
  RunningTaskRecords() = default;
  RunningTaskRecords(const RunningTaskRecords&) = delete;
  RunningTaskRecords& operator=(const RunningTaskRecords&) = delete;

  // What one round did: tasks encoded whole, tasks patched in place, tasks
  // whose record was kept as it was.
  struct RoundStats {
    size_t encoded = 0;
    size_t patched = 0;
    size_t kept = 0;
  };

  // The payload for these snapshots (private copies nobody else writes),
  // in their order: a JSON array of their records. Tasks not listed are
  // forgotten. The payload returned is never written again; the next round
  // writes a fresh one when this one is still held.
  std::shared_ptr<const Json> Update(const std::vector<downloader::TaskPtr>& snapshots);
  // Forgets every record (the next round encodes everything).
  void Clear();
  RoundStats LastRound() const;

 private:
  struct Cached {
    downloader::TaskPtr snapshot;  // what the record encodes
    size_t index = 0;              // the record's place in payload_
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Cached> by_id_;  // guarded by mu_
  // The last payload, which holds the records; the next round moves them
  // out of it unless an emit still holds it.
  std::shared_ptr<Json> payload_;  // guarded by mu_
  RoundStats last_;                // guarded by mu_
};

// Brings `record` (the encoding of `was`) to the encoding of `now`: false,
// with `record` untouched, when they differ in more than the members that
// change while a task runs, and the record must be encoded afresh. Sets
// *changed when it rewrote anything.
bool patchRunningRecord(const downloader::DownloadTask& was, const downloader::DownloadTask& now, Json& record,
                        bool* changed);

}  // namespace qorv::manager
