/*
 * Answers questions about a task record and checks it, without touching disk or network. Validate
 * runs a fixed sequence of checks and returns at the first broken rule, building its error through
 * one helper; the vocabulary tests and the seed limit test feed it. ValidateTask and TaskProgress
 * accept a null pointer and otherwise forward to the member functions. Nothing here takes a lock,
 * so the caller must keep the record from changing during a call.
 */
#include "torrent/core/task.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/error.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kValidateOperation = "validate_task";

// IsKnownStatus searches this table, so a new status constant must be added here too, or Validate
// refuses the records that use it.
constexpr std::string_view kKnownStatuses[] = {
    kStatusFetchingMetadata, kStatusQueued, kStatusChecking, kStatusDownloading,
    kStatusSeeding,          kStatusPaused, kStatusCompleted, kStatusFailed,
    kStatusStopping,         kStatusDeleting, kStatusDeleteFailed,
};

Status invalid(const std::string& task_id, std::string_view path, std::string text) {
  return Fail(NewErrorText(kErrInvalidTask, kValidateOperation, task_id, path, std::move(text)));
}

// An empty list copies as an absent one.
template <class T>
NullableList<T> cloneList(const NullableList<T>& list) {
  if (list.empty()) return {};
  return NullableList<T>(std::vector<T>(list.begin(), list.end()));
}

// NaN needs its own test because its comparisons are false and would slip past the range check.
// For the ratio, -1, 0 and 1.5 pass while -0.5 fails.
bool seedLimitsValid(const SeedPolicy& p) {
  if (std::isnan(p.MaxRatio) || std::isinf(p.MaxRatio)) return false;
  if (p.MaxRatio < 0 && p.MaxRatio != -1) return false;
  return p.MaxDuration >= -1 && p.SeededSeconds >= 0;
}

}  // namespace

bool IsActiveStatus(std::string_view status) {
  return status == kStatusFetchingMetadata || status == kStatusChecking ||
         status == kStatusDownloading || status == kStatusSeeding || status == kStatusStopping;
}

bool IsKnownStatus(std::string_view status) {
  return std::find(std::begin(kKnownStatuses), std::end(kKnownStatuses), status) !=
         std::end(kKnownStatuses);
}

bool IsKnownPriority(std::string_view priority) {
  return priority == kPrioritySkip || priority == kPriorityNormal || priority == kPriorityHigh;
}

// The whole-record copy comes first, so a newly added field is carried over without a change here;
// the lists are then rebuilt from their elements.
Task Task::Clone() const {
  Task out = *this;
  out.Files = cloneList(Files);
  out.Manifest.DataPaths = cloneList(Manifest.DataPaths);
  // std::vector copies are already independent; empty ones stay empty.
  out.Trackers = std::vector<std::string>(Trackers.begin(), Trackers.end());
  out.TrackerHints = std::vector<std::string>(TrackerHints.begin(), TrackerHints.end());
  return out;
}

double Task::Progress() const {
  if (SelectedSize <= 0) return 0;
  // The size test above keeps the clamp's bounds in order. With 1000 bytes selected, 250 completed
  // gives 25, and 1500 is cut to 1000 and gives 100.
  int64_t done = std::clamp<int64_t>(SelectedCompleted, 0, SelectedSize);
  return static_cast<double>(done) * 100 / static_cast<double>(SelectedSize);
}

// Both tests are needed: Validate accepts a private task whose discovery mode is empty.
bool Task::UsesPrivateDiscovery() const { return Private || DiscoveryMode == kDiscoveryPT; }

void Task::ZeroCounters() {
  DownloadSpeed = 0;
  UploadSpeed = 0;
  PeerCount = 0;
  SeedCount = 0;
}

// The ID is checked first because the later errors carry it. Inside the body, Status means the
// record's text field, not the result type.
Status Task::Validate() const {
  if (TrimSpace(ID).empty()) return invalid("", "", "任务 ID 不能为空");
  if (SchemaVersion != kTaskSchemaVersion) {
    return invalid(ID, "", fmt::format("不支持的任务 schema 版本 {}", SchemaVersion));
  }
  if (TaskType != kTaskTypeBT) return invalid(ID, "", fmt::format("未知任务类型 {}", Quote(TaskType)));
  if (SourceType != kSourceTorrent && SourceType != kSourceMagnet) {
    return invalid(ID, "", fmt::format("未知来源类型 {}", Quote(SourceType)));
  }
  if (!DiscoveryMode.empty() && DiscoveryMode != kDiscoveryBT && DiscoveryMode != kDiscoveryPT) {
    return invalid(ID, "", fmt::format("未知发现模式 {}", Quote(DiscoveryMode)));
  }
  if (Private && DiscoveryMode == kDiscoveryBT) return invalid(ID, "", "private torrent 必须使用 PT 发现模式");
  if (!IsKnownStatus(Status)) return invalid(ID, "", fmt::format("未知任务状态 {}", Quote(Status)));
  if (TrimSpace(InfoHashV1).empty() && TrimSpace(InfoHashV2).empty()) {
    return invalid(ID, "", "至少需要一个 InfoHash");
  }
  if (TorrentSize < 0 || SelectedSize < 0 || SelectedCompleted < 0 || Uploaded < 0 ||
      DownloadSpeed < 0 || UploadSpeed < 0 || PeerCount < 0 || SeedCount < 0) {
    return invalid(ID, "", "大小与进度不能为负数");
  }
  // Negatives are already refused, so this completes the chain 0 <= completed <= selected <=
  // torrent size.
  if (SelectedSize > TorrentSize || SelectedCompleted > SelectedSize) {
    return invalid(ID, "", "选中进度超出任务大小");
  }
  if (CheckingProgress < 0 || CheckingProgress > 100) {
    return invalid(ID, "", "分片校验进度必须在 0 到 100 之间");
  }
  if (!seedLimitsValid(Seed)) {
    return invalid(ID, "", "做种比例和时长只能为 -1 或非负数，已做种时间不能为负数");
  }
  // Each file is checked on its own and named in its error; the sums are not compared with the
  // task's totals.
  for (const auto& f : Files) {
    if (f.Size < 0 || f.Completed < 0 || f.Completed > f.Size) {
      return invalid(ID, f.RelativePath, "文件进度超出范围");
    }
    if (!IsKnownPriority(f.Priority)) {
      return invalid(ID, f.RelativePath, fmt::format("未知文件优先级 {}", Quote(f.Priority)));
    }
  }
  return Ok();
}

Status ValidateTask(const Task* task) {
  if (!task) return invalid("", "", "任务不能为空");
  return task->Validate();
}

double TaskProgress(const Task* task) { return task ? task->Progress() : 0; }

}  // namespace qorv::torrent
