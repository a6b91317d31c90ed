// Queries: single tasks, the list, the paged details, the global totals,
// the magnet link of a task and the export of its stored metainfo.

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/quote.h"
#include "torrent/core/detail/bt_execution.h"
#include "torrent/core/magnet.h"
#include "torrent/core/paths.h"
#include "torrent/core/root_dir.h"
#include "torrent/core/trackers.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kDetailsOp = "get_bt_task_details";
constexpr std::string_view kExportOp = "export_bt_metainfo";
constexpr std::string_view kMagnetOp = "get_bt_task_magnet";
constexpr std::string_view kNoRuntimeReason = "任务当前没有活动运行时，节点与分片实时明细不可用";
constexpr mode_t kExportFileMode = 0644;
constexpr mode_t kExportDirMode = 0700;

// The JSON of a details view shows [] for every list, never null.
template <class T>
NullableList<T> present(NullableList<T> list) {
  list.MarkPresent();
  return list;
}

// Writes an exported copy: the chosen folder (links in it followed, as
// the user means them) is created and opened once, the file written there
// atomically.
Status writeExport(const std::string& path, std::string_view data) {
  const std::string dir = DirName(path);
  // realpath fails on a folder that does not exist, so the folder is made first. RootDir then
  // opens a path with its links already resolved.
  if (auto st = MakeDirs(dir, kExportDirMode); !st) return st;
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) return Fail(Error::FromErrno(errno, "realpath " + dir));
  auto root = RootDir::Open(real);
  if (!root) return Fail(root.error());
  return root->WriteFileAtomic(BaseName(path), data, kExportFileMode, kExportDirMode);
}

}  // namespace

// Returns the caller's own copy, made under the reader lock, so it can be used after the lock is
// gone without racing with later changes. An unknown id gives nullopt.
std::optional<Task> Manager::GetTask(const std::string& id) const {
  ReaderLock lock(mu_);
  const TaskRecord* r = findLocked(id);
  if (!r) return std::nullopt;
  return r->task.Clone();
}

std::vector<Task> Manager::Tasks() const {
  std::vector<Task> out;
  {
    ReaderLock lock(mu_);
    out.reserve(records_.size());
    for (const auto& [id, r] : records_) out.push_back(r.task.Clone());
  }
  // Oldest first, with the id deciding between equal creation times, so the order does not depend
  // on how records_ is iterated. Sorting works on the copies and needs no lock.
  std::stable_sort(out.begin(), out.end(), [](const Task& a, const Task& b) {
    if (a.CreatedTime != b.CreatedTime) return a.CreatedTime < b.CreatedTime;
    return a.ID < b.ID;
  });
  return out;
}

Result<TaskDetails> Manager::GetTaskDetails(const std::string& id, int piece_offset, int piece_limit) const {
  if (piece_offset < 0) return Fail(NewErrorText(kErrInvalidTask, kDetailsOp, id, "", "分片起始位置不能为负数"));
  // Pages hold 1 to 500 pieces; 0 and 501 are both refused rather than adjusted.
  if (piece_limit < 1 || piece_limit > kMaxDetailPieceLimit) {
    return Fail(NewErrorText(kErrInvalidTask, kDetailsOp, id, "",
                             fmt::format("分片每页数量必须在 1 到 {} 之间", kMaxDetailPieceLimit)));
  }
  std::vector<std::string> trackers;
  std::shared_ptr<EngineTorrent> torrent;
  std::optional<Task> copy;
  {
    ReaderLock lock(mu_);
    const TaskRecord* r = findLocked(id);
    if (!r) return Fail(NewErrorText(kErrTaskNotFound, kDetailsOp, id, "", "BT 任务不存在"));
    trackers = r->task.Trackers;
    // A running task answers from its torrent, whose shared pointer keeps it alive even if the
    // execution ends after the lock is released. Only a task at rest needs the record copied, for
    // reading its metainfo below.
    if (r->execution) {
      torrent = r->execution->torrent;
    } else {
      copy = r->task.Clone();
    }
  }
  TaskDetails d;
  d.TaskID = id;
  // Starting values for both cases: empty lists, tracker rows built from the stored trackers and
  // the requested page. A running torrent replaces them with its own.
  d.Peers = NullableList<PeerDetail>::Empty();
  d.RecentDisconnects = NullableList<PeerDetail>::Empty();
  d.Pieces = NullableList<PieceDetail>::Empty();
  d.WebSeedURLs = NullableList<std::string>::Empty();
  d.Trackers = NullableList<TrackerDetail>(TrackerDetailsFromTiers({trackers}, trackers));
  d.Trackers.MarkPresent();
  d.PieceOffset = piece_offset;
  d.PieceLimit = piece_limit;

  if (torrent) {
    // Asked without mu_, so a slow answer from the engine does not block changes to the records.
    EngineDetails live = torrent->Details(piece_offset, piece_limit);
    d.Active = true;
    d.Peers = present(std::move(live.Peers));
    d.RecentDisconnects = present(std::move(live.RecentDisconnects));
    d.Pieces = present(std::move(live.Pieces));
    d.Trackers = present(std::move(live.Trackers));
    for (auto& row : d.Trackers) {
      // A tracker the engine reports without a status is shown as pending.
      if (row.Status.empty()) row.Status = kTrackerPending;
    }
    d.WebSeedCount = live.WebSeedCount;
    d.WebSeedURLs = present(std::move(live.WebSeedURLs));
    d.WebSeedDownloaded = live.WebSeedDownloaded;
    d.WebSeedDownloadSpeed = live.WebSeedDownloadSpeed;
    d.PieceCount = live.PieceCount;
    d.CompletedPieceCount = live.CompletedPieceCount;
    d.HasMorePieces = live.HasMorePieces;
    // The page is reported as the engine gives it, which need not equal the one requested.
    d.PieceOffset = live.PieceOffset;
    d.PieceLimit = live.PieceLimit;
    return d;
  }
  // Without a runtime there are no live tracker results. Counts and times are unset rather than
  // zero, so that unknown is not mistaken for none.
  for (auto& row : d.Trackers) {
    row.Status = kTrackerInactive;
    row.Seeders.reset();
    row.Leechers.reset();
    row.PeersReturned.reset();
    row.LastResponseAt.reset();
    row.NextAnnounceAt.reset();
  }
  auto metainfo = files_.ReadMetainfo(&*copy);  // unreadable: the magnet link's sources only
  d.WebSeedURLs = NullableList<std::string>(
      WebSeedURLsFromTaskSources(metainfo ? std::string_view(*metainfo) : std::string_view(), copy->MagnetURI));
  d.WebSeedURLs.MarkPresent();
  d.WebSeedCount = static_cast<int>(d.WebSeedURLs.size());
  d.UnavailableReason = kNoRuntimeReason;
  return d;
}

::qorv::torrent::GlobalDownloadStatus Manager::GlobalDownloadStatus() const {
  ::qorv::torrent::GlobalDownloadStatus g;
  ReaderLock lock(mu_);
  for (const auto& [id, r] : records_) {
    const Task& t = r.task;
    // Only checking and downloading tasks enter the totals; seeding and queued ones add neither
    // sizes nor speed.
    if (t.Status != kStatusChecking && t.Status != kStatusDownloading) continue;
    ++g.ActiveCount;
    const int64_t size = std::max<int64_t>(t.SelectedSize, 0);
    g.SelectedSize += size;
    // Progress is held between 0 and the task's own size, so one odd record cannot push the total
    // past its sum. With a size of 100 and 120 completed, 100 is added; a negative size counts as
    // 0.
    g.SelectedCompleted += std::clamp<int64_t>(t.SelectedCompleted, 0, size);
    if (t.DownloadSpeed > 0) g.DownloadSpeed += t.DownloadSpeed;
  }
  return g;
}

// Holds operations_ for the whole export, so commands that take the same lock, such as DeleteTask,
// wait until the file is written. The metainfo is read before the target is touched: a failed read
// creates no folder.
Status Manager::ExportTaskMetainfo(const std::string& id, const std::string& path) {
  MutexLock ops(operations_);
  if (auto st = ensureOpen(); !st) return st;
  const std::string target(TrimSpace(path));
  if (target.empty()) return Fail(NewErrorText(kErrInvalidPath, kExportOp, id, "", "导出路径不能为空"));
  auto not_found = [&] { return Fail(NewErrorText(kErrTaskNotFound, kExportOp, id, target, "BT 任务不存在")); };
  auto copy = GetTask(id);
  if (!copy) return not_found();
  auto data = files_.ReadMetainfo(&*copy);
  if (!data) {
    // A task that vanished, or whose deletion has already removed the
    // file, is not found rather than broken.
    auto now_task = GetTask(id);
    if (!now_task || detail::statusIn(now_task->Status, {kStatusDeleting, kStatusDeleteFailed})) {
      return not_found();
    }
    return Fail(data.error());
  }
  // A relative target is made absolute first, so the folder and the file name are split from a
  // full path and later errors name that path.
  auto abs = AbsPath(target);
  if (!abs) return Fail(NewError(kErrInvalidPath, kExportOp, id, "", abs.error()));
  if (auto st = writeExport(*abs, *data); !st) return Fail(NewError(kErrPersistence, kExportOp, id, *abs, st.error()));
  return Ok();
}

// A task added by magnet returns its stored link, trimmed but otherwise unchanged. For other
// tasks, and for a magnet task whose link is blank, the link is built from the stored metainfo, so
// it then depends on that file being readable.
Result<std::string> Manager::GetTaskMagnetURI(const std::string& id) const {
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty()) return Fail(NewErrorText(kErrInvalidTask, kMagnetOp, "", "", "BT 任务 ID 不能为空"));
  auto copy = GetTask(trimmed);
  if (!copy) return Fail(NewErrorText(kErrTaskNotFound, kMagnetOp, trimmed, "", "BT 任务不存在"));
  if (copy->SourceType == kSourceMagnet && !TrimSpace(copy->MagnetURI).empty()) {
    return std::string(TrimSpace(copy->MagnetURI));
  }
  auto metainfo = files_.ReadMetainfo(&*copy);
  if (!metainfo) return Fail(metainfo.error());
  auto uri = BuildMagnetURI(*metainfo);
  // The metainfo was read but no link could be built from it, so the error is coded as invalid
  // metainfo and names the stored reference.
  if (!uri) return Fail(NewError(kErrInvalidMetainfo, kMagnetOp, trimmed, copy->MetainfoRef, uri.error()));
  return std::move(*uri);
}

}  // namespace qorv::torrent
