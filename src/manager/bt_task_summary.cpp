// The short form of a BitTorrent task.

#include "manager/bt_task_summary.h"

#include <algorithm>
#include <cmath>

#include "base/time_format.h"

namespace qorv::manager {

namespace {
int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }
// NaN fails isfinite and becomes 0, as do infinities and negative speeds; JSON has no number form
// for NaN or infinity.
double finiteSpeed(double v) { return std::isfinite(v) && v > 0 ? v : 0; }
}  // namespace

Json BTTaskSummaryJson(const torrent::Task& t) {
  const int64_t completed = nonNegative(t.SelectedCompleted);
  const int64_t size = nonNegative(t.SelectedSize);
  double progress = 0;
  // Capping at size keeps the result within 100: 50 of 200 bytes gives 25, and 150 of 100 gives
  // 100. A size of 0 skips the division and leaves progress at 0.
  if (size > 0) progress = static_cast<double>(std::min(completed, size)) * 100.0 / static_cast<double>(size);
  if (!std::isfinite(progress) || progress < 0) progress = 0;

  Json j = Json::object();
  j["id"] = t.ID;
  j["task_type"] = t.TaskType;
  j["source_type"] = t.SourceType;
  j["discovery_mode"] = t.DiscoveryMode;
  j["name"] = t.Name;
  j["status"] = t.Status;
  // This is the uncapped count, so it can exceed selected_size while progress stays at 100.
  j["selected_completed"] = completed;
  j["selected_size"] = size;
  j["progress"] = progress;
  j["checking_progress"] = std::clamp(t.CheckingProgress, 0, 100);
  j["download_speed"] = finiteSpeed(t.DownloadSpeed);
  j["upload_speed"] = finiteSpeed(t.UploadSpeed);
  j["uploaded"] = nonNegative(t.Uploaded);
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

}  // namespace qorv::manager
