#include "remote/ext_bt_records.h"

#include <algorithm>
#include <cmath>

#include "base/time_format.h"

namespace qorv::remote {
namespace {

double finiteRate(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

}  // namespace

Json ExtBTTaskSummary(const torrent::Task& t) {
  const int64_t completed = std::max<int64_t>(t.SelectedCompleted, 0);
  const int64_t size = std::max<int64_t>(t.SelectedSize, 0);
  double progress = 0;
  if (size > 0) progress = static_cast<double>(std::min(completed, size)) * 100.0 / static_cast<double>(size);
  if (!std::isfinite(progress) || progress < 0) progress = 0;

  Json j = Json::object();
  j["id"] = t.ID;
  j["task_type"] = t.TaskType;
  j["source_type"] = t.SourceType;
  j["discovery_mode"] = t.DiscoveryMode;
  j["name"] = t.Name;
  j["status"] = t.Status;
  j["selected_completed"] = completed;
  j["selected_size"] = size;
  j["progress"] = progress;
  j["checking_progress"] = std::clamp(t.CheckingProgress, 0, 100);
  j["download_speed"] = finiteRate(t.DownloadSpeed);
  j["upload_speed"] = finiteRate(t.UploadSpeed);
  j["uploaded"] = std::max<int64_t>(t.Uploaded, 0);
  j["peer_count"] = std::max(t.PeerCount, 0);
  j["seed_count"] = std::max(t.SeedCount, 0);
  j["private"] = t.Private;
  j["sequential"] = t.Sequential;
  if (!t.ErrorCode.empty()) j["error_code"] = t.ErrorCode;
  if (!t.ErrorMessage.empty()) j["error_message"] = t.ErrorMessage;
  j["created_time"] = FormatRFC3339Nano(t.CreatedTime);
  j["updated_time"] = FormatRFC3339Nano(t.UpdatedTime);
  return j;
}

Json ExtBTPreviewRecord(const ExtBTPreview& preview) {
  Json p = Json::object();
  p["token"] = preview.Token;
  p["expires_at"] = FormatRFC3339Nano(preview.ExpiresAt);
  p["metadata"] = torrent::ToJson(preview.Meta);
  Json body = Json::object();
  body["preview"] = std::move(p);
  return body;
}

}  // namespace qorv::remote
