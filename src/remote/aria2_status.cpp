#include "remote/aria2_status.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <span>
#include <utility>

#include "remote/aria2_bt_status.h"
#include "remote/aria2_params.h"

namespace qorv::remote {
namespace {

using downloader::TaskStatus;

// All but the last element of a path, cleaned; "." for an empty path.
std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view head = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return CleanPath(head);
}

Aria2RPCCallError callError(int64_t code, const Error& err) {
  return Aria2RPCCallError{code, err.Message()};
}

bool statusInKind(std::string_view status, Aria2ListKind kind) {
  switch (kind) {
    case Aria2ListKind::kActive:
      return status == "active";
    case Aria2ListKind::kWaiting:
      return status == "waiting" || status == "paused";
    case Aria2ListKind::kStopped:
      return status == "complete" || status == "error" || status == "removed";
  }
  return false;
}

}  // namespace

std::string aria2Speed(double bytes_per_second) {
  // 2^63 as a double; anything at or above it is reported as the largest
  // signed 64-bit value.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(bytes_per_second > 0)) return "0";
  if (bytes_per_second >= kLimit) return std::to_string(std::numeric_limits<int64_t>::max());
  return std::to_string(static_cast<int64_t>(std::trunc(bytes_per_second)));
}

std::string_view aria2DownloadStatusName(TaskStatus status) {
  switch (status) {
    case TaskStatus::kDownloading:
    case TaskStatus::kProbing:
    case TaskStatus::kMerging:
      return "active";
    case TaskStatus::kQueued:
      return "waiting";
    case TaskStatus::kPaused:
      return "paused";
    case TaskStatus::kCompleted:
      return "complete";
    case TaskStatus::kFailed:
      return "error";
  }
  return "error";
}

namespace {

// The record with `speed` as the task's speed.
Json downloadStatusRecord(const downloader::DownloadTask& task, const std::vector<std::string>& keys, double speed) {
  auto want = [&](std::string_view key) {
    return keys.empty() || std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  int64_t total = std::max<int64_t>(task.TotalSize, 0);
  int64_t done = std::max<int64_t>(task.Downloaded.load(), 0);
  if (total > 0) done = std::min(done, total);

  // Keys go in in byte order (aria2 records come from maps).
  Json record = Json::object();
  if (want("completedLength")) record["completedLength"] = std::to_string(done);
  if (want("dir")) record["dir"] = dirOf(task.Path);
  if (want("downloadSpeed")) record["downloadSpeed"] = aria2Speed(speed);
  const bool failed = task.Status == TaskStatus::kFailed;
  if (failed && want("errorCode")) record["errorCode"] = "1";
  if (failed && want("errorMessage")) record["errorMessage"] = task.ErrorMessage;
  if (want("files")) {
    // Written straight in byte order of the keys.
    Json uri = Json::object();
    uri["status"] = "used";
    uri["uri"] = task.URL;
    Json file = Json::object();
    file["completedLength"] = std::to_string(done);
    file["index"] = "1";
    file["length"] = std::to_string(total);
    file["path"] = task.Path;
    file["selected"] = "true";
    file["uris"] = Json::array();
    file["uris"].push_back(std::move(uri));
    record["files"] = Json::array();
    record["files"].push_back(std::move(file));
  }
  if (want("gid")) record["gid"] = task.ID;
  if (want("status")) record["status"] = std::string(aria2DownloadStatusName(task.Status));
  if (want("totalLength")) record["totalLength"] = std::to_string(total);
  if (want("uploadLength")) record["uploadLength"] = "0";
  if (want("uploadSpeed")) record["uploadSpeed"] = "0";
  return record;
}

// The record of a live task read under its state lock, as its snapshot
// would give it: a copy of a task that is not downloading has no speed,
// while the live task keeps the last one until the monitor's next pass.
Json liveDownloadStatus(const downloader::DownloadTask& task, const std::vector<std::string>& keys) {
  return downloadStatusRecord(task, keys, task.Status == TaskStatus::kDownloading ? task.Speed : 0);
}

}  // namespace

Json aria2DownloadStatus(const downloader::DownloadTask& task) { return downloadStatusRecord(task, {}, task.Speed); }

Json aria2DownloadStatus(const downloader::DownloadTask& task, const std::vector<std::string>& keys) {
  return downloadStatusRecord(task, keys, task.Speed);
}

std::vector<std::string> aria2KeysParam(const std::vector<Json>& params, size_t index) {
  std::vector<std::string> keys;
  if (index >= params.size() || !params[index].is_array()) return keys;
  for (const auto& e : params[index]) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) keys.push_back(e.get<std::string>());
  }
  return keys;
}

Json aria2FilterKeys(const Json& record, const std::vector<std::string>& keys) {
  if (keys.empty()) return record;
  // Walk the record, not the list, so that the byte order of the keys stays
  // and a key listed twice appears once.
  Json out = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) out[it.key()] = it.value();
  }
  return out;
}

Result<Aria2Page> aria2PaginationParams(const std::vector<Json>& params) {
  Aria2Page page;
  if (params.empty()) return page;
  auto offset = aria2Integer(params[0], "offset");
  if (!offset) return Fail(offset.error());
  page.offset = *offset;
  if (params.size() < 2) return page;
  auto num = aria2Integer(params[1], "num");
  if (!num) return Fail(num.error());
  if (*num < 0) return Fail(Error::New("num 不能为负数"));
  page.num = *num;
  return page;
}

std::vector<aria2TaskRecord> aria2TaskRecords(const Aria2Backend& backend) {
  std::vector<aria2TaskRecord> rows;
  for (const auto& task : backend.TaskSnapshots()) {
    if (!task) continue;
    // A snapshot: nobody else holds it.
    rows.push_back(aria2TaskRecord{task->ID, task->CreatedTime, std::string(aria2DownloadStatusName(task->Status)),
                                   aria2DownloadStatus(*task)});
  }
  // Read after the HTTP/FTP tasks, so a listing is not one instant across
  // both kinds.
  for (const auto& task : backend.BTTasks()) {
    rows.push_back(aria2TaskRecord{task.ID, task.CreatedTime, std::string(aria2BTStatusName(task.Status)),
                                   aria2BTStatus(task)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const aria2TaskRecord& a, const aria2TaskRecord& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.gid < b.gid;
  });
  return rows;
}

Aria2TaskKind aria2TaskKind(const Aria2Backend& backend, const std::string& gid) {
  if (backend.TaskSnapshot(gid)) return Aria2TaskKind::kDownload;
  if (backend.BTTask(gid)) return Aria2TaskKind::kBitTorrent;
  return Aria2TaskKind::kNone;
}

Aria2CallResult tellAria2Status(const Aria2Backend& backend, const std::vector<Json>& params) {
  auto gid = aria2StringParam(params, 0, "GID");
  if (!gid) return std::unexpected(callError(kAria2InvalidParams, gid.error()));
  Json record;
  if (auto task = backend.TaskSnapshot(*gid)) {
    record = aria2DownloadStatus(*task);
  } else if (auto bt_task = backend.BTTask(*gid)) {
    record = aria2BTStatus(*bt_task);
  } else {
    return std::unexpected(callError(kAria2ErrorCode, Errorf("GID 不存在: {}", *gid)));
  }
  return aria2FilterKeys(record, aria2KeysParam(params, 1));
}

namespace {

std::span<const TaskStatus> kindStatuses(Aria2ListKind kind) {
  static constexpr TaskStatus kActive[] = {TaskStatus::kDownloading, TaskStatus::kProbing, TaskStatus::kMerging};
  static constexpr TaskStatus kWaiting[] = {TaskStatus::kQueued, TaskStatus::kPaused};
  static constexpr TaskStatus kStopped[] = {TaskStatus::kCompleted, TaskStatus::kFailed};
  switch (kind) {
    case Aria2ListKind::kActive:
      return kActive;
    case Aria2ListKind::kWaiting:
      return kWaiting;
    case Aria2ListKind::kStopped:
      return kStopped;
  }
  return {};
}

// A listing of at least this many rows leaves megabytes of freed records
// and text behind it; the backend is asked to hand them back.
constexpr size_t kReleaseAfterRows = 1000;

// Positions offset .. offset+num-1 of n rows (num < 0: to the end; a
// negative offset counts back from the end): [first, last).
std::pair<size_t, size_t> pageRange(size_t n, int64_t offset, int64_t num) {
  const auto count = static_cast<int64_t>(n);
  int64_t start = offset >= 0 ? offset : count + std::max(offset, -count);
  if (start >= count || num == 0) return {0, 0};
  int64_t end = num < 0 || num >= count - start ? count : start + num;
  return {static_cast<size_t>(start), static_cast<size_t>(end)};
}

}  // namespace

std::vector<downloader::TaskPtr> Aria2Backend::TaskPage(std::span<const TaskStatus> statuses, int64_t offset,
                                                        int64_t num) const {
  std::vector<downloader::TaskPtr> listed;
  for (auto& task : TaskSnapshots()) {
    if (!task) continue;
    if (statuses.empty() || std::find(statuses.begin(), statuses.end(), task->Status) != statuses.end()) {
      listed.push_back(std::move(task));
    }
  }
  std::stable_sort(listed.begin(), listed.end(), [](const downloader::TaskPtr& a, const downloader::TaskPtr& b) {
    if (a->CreatedTime != b->CreatedTime) return a->CreatedTime < b->CreatedTime;
    return a->ID < b->ID;
  });
  auto [first, last] = pageRange(listed.size(), offset, num);
  return std::vector<downloader::TaskPtr>(listed.begin() + static_cast<std::ptrdiff_t>(first),
                                          listed.begin() + static_cast<std::ptrdiff_t>(last));
}

void Aria2Backend::VisitTaskPage(std::span<const TaskStatus> statuses, int64_t offset, int64_t num,
                                 const std::function<void(const downloader::DownloadTask&)>& fn) const {
  for (const auto& task : TaskPage(statuses, offset, num)) {
    if (task) fn(*task);
  }
}

std::vector<std::pair<WallTime, std::string>> Aria2Backend::TaskOrder(std::span<const TaskStatus> statuses) const {
  std::vector<std::pair<WallTime, std::string>> out;
  for (const auto& task : TaskPage(statuses, 0, -1)) out.emplace_back(task->CreatedTime, task->ID);
  return out;
}

Aria2CallResult listAria2Tasks(const Aria2Backend& backend, Aria2ListKind kind,
                               const std::vector<Json>& params) {
  Aria2Page page;
  size_t keys_index = 0;
  if (kind != Aria2ListKind::kActive) {
    auto parsed = aria2PaginationParams(params);
    if (!parsed) return std::unexpected(callError(kAria2InvalidParams, parsed.error()));
    page = *parsed;
    keys_index = 2;
  }
  const auto keys = aria2KeysParam(params, keys_index);
  const auto statuses = kindStatuses(kind);
  Json out = Json::array();
  if (page.num == 0) return out;

  std::vector<torrent::Task> bt_rows;
  for (auto& task : backend.BTTasks()) {
    if (statusInKind(aria2BTStatusName(task.Status), kind)) bt_rows.push_back(std::move(task));
  }
  if (bt_rows.empty()) {
    // Only HTTP/FTP tasks: the backend finds the page itself and lets each
    // record be made from the task in place.
    auto& rows = out.get_ref<Json::array_t&>();
    backend.VisitTaskPage(statuses, page.offset, page.num, [&](const downloader::DownloadTask& task) {
      rows.push_back(liveDownloadStatus(task, keys));
    });
    if (rows.size() >= kReleaseAfterRows) backend.ReleaseMemorySoon();
    return out;
  }

  // Both kinds: merge the HTTP/FTP order (ids only) with the BitTorrent
  // rows, then copy and convert just the page. The BitTorrent tasks are
  // read after the HTTP/FTP ones, so a listing is not one instant across
  // both kinds.
  struct Row {
    WallTime created;
    const std::string* gid;
    const torrent::Task* bt;  // null: an HTTP/FTP task
  };
  auto http = backend.TaskOrder(statuses);
  std::vector<Row> rows;
  rows.reserve(http.size() + bt_rows.size());
  for (const auto& [created, id] : http) rows.push_back(Row{created, &id, nullptr});
  for (const auto& task : bt_rows) rows.push_back(Row{task.CreatedTime, &task.ID, &task});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.created != b.created) return a.created < b.created;
    return *a.gid < *b.gid;
  });
  auto [first, last] = pageRange(rows.size(), page.offset, page.num);
  for (size_t i = first; i < last; ++i) {
    if (rows[i].bt) {
      out.push_back(aria2FilterKeys(aria2BTStatus(*rows[i].bt), keys));
      continue;
    }
    // Gone or changed since the order was read: left out of this page.
    auto task = backend.TaskSnapshot(*rows[i].gid);
    if (!task || std::find(statuses.begin(), statuses.end(), task->Status) == statuses.end()) continue;
    out.push_back(aria2DownloadStatus(*task, keys));
  }
  if (out.size() >= kReleaseAfterRows) backend.ReleaseMemorySoon();
  return out;
}

Aria2CallResult controlAria2Task(Aria2Backend& backend, std::string_view method,
                                 const std::vector<Json>& params) {
  auto gid = aria2StringParam(params, 0, "GID");
  if (!gid) return std::unexpected(callError(kAria2InvalidParams, gid.error()));
  auto kind = aria2TaskKind(backend, *gid);
  if (kind == Aria2TaskKind::kNone) {
    return std::unexpected(callError(kAria2ErrorCode, Errorf("GID 不存在: {}", *gid)));
  }
  const bool bittorrent = kind == Aria2TaskKind::kBitTorrent;
  Status st;
  if (method == "aria2.pause") {
    if (bittorrent) {
      st = backend.PauseBTTask(*gid);
    } else {
      backend.PauseTask(*gid);
    }
  } else if (method == "aria2.unpause") {
    st = bittorrent ? backend.StartBTTask(*gid) : backend.StartTask(*gid);
  } else {
    // remove and forceRemove alike: the downloaded data always stays.
    st = bittorrent ? backend.DeleteBTTask(*gid, false) : backend.DeleteTask(*gid, false);
  }
  if (!st) return std::unexpected(callError(kAria2ErrorCode, st.error()));
  return Json(*gid);
}

}  // namespace qorv::remote
