#include "remote/aria2_bt_status.h"

#include <algorithm>
#include <map>
#include <string>

#include "remote/aria2_status.h"

namespace qorv::remote {
namespace {

namespace bt = torrent;

// aria2 records come from maps: keys in byte order.
using SortedRecord = std::map<std::string, Json>;

Json btToObject(const SortedRecord& fields) {
  Json out = Json::object();
  for (const auto& [k, v] : fields) out[k] = v;
  return out;
}

std::string nonNegative(int64_t v) { return std::to_string(std::max<int64_t>(v, 0)); }

// The file's place on disk: below the content root for a multi-file
// torrent, the content root itself for a single file.
std::string filePath(const bt::Task& task, const bt::File& file) {
  if (!task.MultiFile) return task.ContentRoot;
  if (task.ContentRoot.empty()) return CleanPath(file.RelativePath);
  return CleanPath(task.ContentRoot + "/" + file.RelativePath);
}

Json fileRecord(const bt::Task& task, const bt::File& file, size_t position) {
  int64_t length = std::max<int64_t>(file.Size, 0);
  int64_t done = std::clamp<int64_t>(file.Completed, 0, length);
  bool selected = file.Priority != bt::kPrioritySkip && !file.Padding;
  return btToObject(SortedRecord{
      {"index", std::to_string(position)},
      {"path", filePath(task, file)},
      {"length", std::to_string(length)},
      {"completedLength", std::to_string(done)},
      {"selected", selected ? "true" : "false"},
      {"uris", Json::array()},
  });
}

Json bittorrentRecord(const bt::Task& task) {
  SortedRecord out{{"info", btToObject(SortedRecord{{"name", task.Name}})}};
  if (!task.Trackers.empty()) {
    Json tiers = Json::array();
    for (const auto& url : task.Trackers) tiers.push_back(Json::array({url}));
    out["announceList"] = std::move(tiers);
  }
  return btToObject(out);
}

}  // namespace

std::string_view aria2BTStatusName(std::string_view s) {
  if (s == bt::kStatusFetchingMetadata || s == bt::kStatusChecking || s == bt::kStatusDownloading ||
      s == bt::kStatusSeeding || s == bt::kStatusStopping) {
    return "active";
  }
  if (s == bt::kStatusQueued) return "waiting";
  if (s == bt::kStatusPaused) return "paused";
  if (s == bt::kStatusCompleted) return "complete";
  if (s == bt::kStatusDeleting) return "removed";
  return "error";
}

Json aria2BTStatus(const bt::Task& task) {
  int64_t total = std::max<int64_t>(task.SelectedSize, 0);
  int64_t done = std::clamp<int64_t>(task.SelectedCompleted, 0, total);
  Json files = Json::array();
  for (size_t i = 0; i < task.Files.size(); ++i) files.push_back(fileRecord(task, task.Files[i], i + 1));

  SortedRecord record{
      {"gid", task.ID},
      {"status", std::string(aria2BTStatusName(task.Status))},
      {"totalLength", std::to_string(total)},
      {"completedLength", std::to_string(done)},
      {"uploadLength", nonNegative(task.Uploaded)},
      {"downloadSpeed", aria2Speed(task.DownloadSpeed)},
      {"uploadSpeed", aria2Speed(task.UploadSpeed)},
      {"connections", nonNegative(task.PeerCount)},
      {"numSeeders", nonNegative(task.SeedCount)},
      {"seeder", task.Status == bt::kStatusSeeding ? "true" : "false"},
      {"dir", task.SaveRoot},
      {"files", std::move(files)},
      {"bittorrent", bittorrentRecord(task)},
  };
  if (!task.InfoHashV1.empty()) {
    record["infoHash"] = task.InfoHashV1;
  } else if (!task.InfoHashV2.empty()) {
    record["infoHash"] = task.InfoHashV2;
  }
  if (task.Status == bt::kStatusFailed || task.Status == bt::kStatusDeleteFailed) {
    record["errorCode"] = "1";
    record["errorMessage"] = task.ErrorMessage;
    if (!task.ErrorCode.empty()) record["qorvErrorCode"] = task.ErrorCode;
  }
  return btToObject(record);
}

}  // namespace qorv::remote
