#include "remote/aria2_status.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <shared_mutex>

#include "remote/aria2_bt_status.h"
#include "remote/aria2_params.h"

namespace qorv::remote {
namespace {

using downloader::TaskStatus;

// aria2 records come from maps: keys in byte order.
using SortedRecord = std::map<std::string, Json>;

Json toObject(const SortedRecord& fields) {
  Json out = Json::object();
  for (const auto& [k, v] : fields) out[k] = v;
  return out;
}

}  // namespace

namespace {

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

Json aria2DownloadStatus(const downloader::DownloadTask& task) {
  int64_t total = std::max<int64_t>(task.TotalSize, 0);
  int64_t done = std::max<int64_t>(task.Downloaded.load(), 0);
  if (total > 0) done = std::min(done, total);
  std::string total_text = std::to_string(total);
  std::string done_text = std::to_string(done);

  SortedRecord uri{{"status", "used"}, {"uri", task.URL}};
  SortedRecord file{
      {"index", "1"},
      {"path", task.Path},
      {"length", total_text},
      {"completedLength", done_text},
      {"selected", "true"},
      {"uris", Json::array({toObject(uri)})},
  };
  SortedRecord record{
      {"gid", task.ID},
      {"status", std::string(aria2DownloadStatusName(task.Status))},
      {"totalLength", total_text},
      {"completedLength", done_text},
      {"uploadLength", "0"},
      {"downloadSpeed", aria2Speed(task.Speed)},
      {"uploadSpeed", "0"},
      {"dir", dirOf(task.Path)},
      {"files", Json::array({toObject(file)})},
  };
  if (task.Status == TaskStatus::kFailed) {
    record["errorCode"] = "1";
    record["errorMessage"] = task.ErrorMessage;
  }
  return toObject(record);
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
  auto keys = aria2KeysParam(params, keys_index);
  std::vector<aria2TaskRecord> kept;
  for (auto& row : aria2TaskRecords(backend)) {
    if (statusInKind(row.status, kind)) kept.push_back(std::move(row));
  }
  auto n = static_cast<int64_t>(kept.size());
  int64_t start = page.offset;
  if (start < 0) start = n + start;
  if (start < 0) start = 0;
  Json out = Json::array();
  if (start >= n || page.num == 0) return out;
  int64_t end = n;
  if (page.num > 0 && page.num < n - start) end = start + page.num;
  for (int64_t i = start; i < end; ++i) out.push_back(aria2FilterKeys(kept[i].result, keys));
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
