#include "manager/running_task_records.h"

#include <bit>
#include <cstdint>

namespace qorv::manager {

using downloader::Chunk;
using downloader::ChunkList;
using downloader::DownloadTask;
using downloader::TaskPtr;

namespace {

// Doubles compare by their bits: a NaN that stays a NaN is no change, and
// 0 and -0, which encode differently, are one.
bool sameDouble(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Members whose presence or text only a whole encoding gets right: a change
// of any of them (rare while a task runs) re-encodes the task.
bool sameFixedMembers(const DownloadTask& a, const DownloadTask& b) {
  if (a.ID != b.ID || a.URL != b.URL || a.Path != b.Path || a.FileName != b.FileName ||
      a.CategoryID != b.CategoryID || a.CategoryName != b.CategoryName ||
      a.PreferredThreadCount != b.PreferredThreadCount || a.Algorithm != b.Algorithm || a.FinalURL != b.FinalURL ||
      a.ETag != b.ETag || a.LastModified != b.LastModified || a.ContentEncoding != b.ContentEncoding ||
      a.CreatedTime != b.CreatedTime || a.FileCreated != b.FileCreated || a.ErrorMessage != b.ErrorMessage) {
    return false;
  }
  if (static_cast<bool>(a.Config) != static_cast<bool>(b.Config)) return false;
  return !a.Config || *a.Config == *b.Config;
}

bool sameChunk(const Chunk& a, const Chunk& b) {
  return a.ID == b.ID && a.Start == b.Start && a.End() == b.End() && a.Current() == b.Current() &&
         a.Status == b.Status && a.DownloadedBytes() == b.DownloadedBytes() && a.TotalBytes == b.TotalBytes &&
         a.WorkerID == b.WorkerID && a.Splittable == b.Splittable && a.RequiresReset() == b.RequiresReset() &&
         a.GetResolvedIP() == b.GetResolvedIP();
}

// The "chunks" member as the task's encoding writes it.
Json encodeChunks(const DownloadTask& t) {
  if (t.Chunks.empty() && t.ChunksNull) return Json(nullptr);
  Json list = Json::array();
  for (const auto& c : t.Chunks) list.push_back(c ? downloader::ToJson(*c) : Json(nullptr));
  return list;
}

bool sameChunkShape(const DownloadTask& a, const DownloadTask& b) {
  if (a.Chunks.size() != b.Chunks.size() || (a.Chunks.empty() && a.ChunksNull != b.ChunksNull)) return false;
  for (size_t i = 0; i < a.Chunks.size(); ++i) {
    if (static_cast<bool>(a.Chunks[i]) != static_cast<bool>(b.Chunks[i])) return false;
  }
  return true;
}

// Rewrites the chunks that changed; the whole member when their number or
// kind did. Gives whether anything was rewritten.
bool patchChunks(const DownloadTask& was, const DownloadTask& now, Json& record) {
  auto it = record.find("chunks");
  if (it == record.end()) return false;  // not a task record: never happens
  if (!sameChunkShape(was, now) || (!now.Chunks.empty() && !it->is_array())) {
    *it = encodeChunks(now);
    return true;
  }
  bool changed = false;
  for (size_t i = 0; i < now.Chunks.size(); ++i) {
    const auto& a = was.Chunks[i];
    const auto& b = now.Chunks[i];
    if (!b || sameChunk(*a, *b)) continue;
    (*it)[i] = downloader::ToJson(*b);
    changed = true;
  }
  return changed;
}

// Sets record[key] when the value differs from the last one.
template <class T>
void patchMember(Json& record, const char* key, bool differs, T&& value, bool& changed) {
  if (!differs) return;
  record[key] = std::forward<T>(value);
  changed = true;
}

}  // namespace

bool patchRunningRecord(const DownloadTask& was, const DownloadTask& now, Json& record, bool* changed) {
  if (!record.is_object() || !sameFixedMembers(was, now)) return false;
  bool any = false;
  patchMember(record, "total_size", was.TotalSize != now.TotalSize, now.TotalSize, any);
  patchMember(record, "status", was.Status != now.Status, downloader::ToString(now.Status), any);
  if (patchChunks(was, now, record)) any = true;
  patchMember(record, "file_missing", was.FileMissing != now.FileMissing, now.FileMissing, any);
  patchMember(record, "speed", !sameDouble(was.Speed, now.Speed), now.Speed, any);
  patchMember(record, "eta", was.ETA != now.ETA, static_cast<int64_t>(now.ETA.count()), any);
  patchMember(record, "progress", !sameDouble(was.Progress, now.Progress), now.Progress, any);
  const int64_t downloaded = now.Downloaded.load();
  patchMember(record, "downloaded", was.Downloaded.load() != downloaded, downloaded, any);
  if (changed) *changed = any;
  return true;
}

std::shared_ptr<const Json> RunningTaskRecords::Update(const std::vector<TaskPtr>& snapshots) {
  std::lock_guard lock(mu_);
  last_ = RoundStats{};
  // The records of the last round are moved out of its payload when no
  // emit holds it any more, else copied.
  const bool owned = payload_ && payload_.use_count() == 1;
  Json::array_t* previous = payload_ ? payload_->get_ptr<Json::array_t*>() : nullptr;
  Json::array_t records;
  records.reserve(snapshots.size());
  std::unordered_map<std::string, Cached> next;
  next.reserve(snapshots.size());
  for (const TaskPtr& snap : snapshots) {
    if (!snap) continue;
    Json record;
    bool fresh = true;
    if (auto it = by_id_.find(snap->ID); it != by_id_.end() && previous && it->second.index < previous->size()) {
      Json& old = (*previous)[it->second.index];
      record = owned ? std::move(old) : old;
      bool changed = false;
      if (patchRunningRecord(*it->second.snapshot, *snap, record, &changed)) {
        fresh = false;
        ++(changed ? last_.patched : last_.kept);
      }
    }
    if (fresh) {
      record = downloader::ToJson(*snap);
      ++last_.encoded;
    }
    next.insert_or_assign(snap->ID, Cached{snap, records.size()});
    records.push_back(std::move(record));
  }
  by_id_ = std::move(next);
  if (!owned) payload_ = std::make_shared<Json>(Json::array());
  *payload_->get_ptr<Json::array_t*>() = std::move(records);
  return payload_;
}

void RunningTaskRecords::Clear() {
  std::lock_guard lock(mu_);
  by_id_.clear();
  payload_.reset();
}

RunningTaskRecords::RoundStats RunningTaskRecords::LastRound() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace qorv::manager
