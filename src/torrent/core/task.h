#pragma once
// The BitTorrent task record.
//
// One Task per BitTorrent download: held by the task manager under its own
// lock, saved through its store, sent to the UI and the extension API and
// reloaded at start-up. The record owns everything in it (lists, the seed
// start time); nothing points into another record, so a Clone is fully
// independent. Plain value with no lock of its own.
//
// The small vocabularies (statuses, priorities, source types, discovery
// modes) are texts, not enums: a stored record may hold a value this build
// does not know, which loading keeps and Validate refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "torrent/core/nullable_list.h"

namespace qorv::torrent {

// Task statuses. Stored and shown: never change a value.
inline constexpr std::string_view kStatusFetchingMetadata = "fetching_metadata";
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusChecking = "checking";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusSeeding = "seeding";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusDeleting = "deleting";
inline constexpr std::string_view kStatusDeleteFailed = "delete_failed";

// Counted as running: fetching_metadata, checking, downloading, seeding,
// stopping.
bool IsActiveStatus(std::string_view status);
// One of the eleven statuses above (exact, case-sensitive).
bool IsKnownStatus(std::string_view status);

inline constexpr std::string_view kPrioritySkip = "skip";
inline constexpr std::string_view kPriorityNormal = "normal";
inline constexpr std::string_view kPriorityHigh = "high";
// skip, normal or high.
bool IsKnownPriority(std::string_view priority);

inline constexpr std::string_view kSourceTorrent = "torrent";
inline constexpr std::string_view kSourceMagnet = "magnet";

inline constexpr std::string_view kDiscoveryBT = "bt";  // public discovery
inline constexpr std::string_view kDiscoveryPT = "pt";  // the torrent's own trackers only

inline constexpr std::string_view kTaskTypeBT = "bt";
inline constexpr int kTaskSchemaVersion = 1;
inline constexpr int kDeleteManifestVersion = 1;
inline constexpr std::string_view kPendingActionDelete = "delete";

// One entry of a task's file list (also the metadata's and the manifest's).
struct File {
  int Index = 0;             // position in the torrent's file list, pads counted
  std::string SourcePath{};    // the torrent's own path, "/"-joined
  std::string RelativePath{};  // sanitised, unique path below the content root
  int64_t Size = 0;
  int64_t Completed = 0;
  std::string Priority{};      // skip, normal or high
  bool Padding = false;

  bool Selected() const { return Priority != kPrioritySkip; }
};

struct SeedPolicy {
  bool Enabled = false;
  double MaxRatio = 0;       // 0 and -1: no ratio goal
  int64_t MaxDuration = 0;   // seconds; 0 and -1: no time goal
  int64_t SeededSeconds = 0; // seconds seeded in closed sessions
  std::optional<WallTime> StartedAt{};  // start of the open seeding session
};

// What a task owns on disk, for the deletion of its data.
struct DeleteManifest {
  int Version = 0;
  std::string DataRoot{};                // absolute, clean save folder
  NullableList<std::string> DataPaths{};  // the content root (and its ".part")
};

struct Task {
  int SchemaVersion = 0;
  std::string ID{};
  std::string TaskType{};
  std::string SourceType{};
  std::string DiscoveryMode{};
  std::string MagnetURI{};     // a magnet task's link, placeholder trackers removed
  std::string InfoHashV1{};    // 40 lower-case hex digits
  std::string InfoHashV2{};    // 64 lower-case hex digits
  std::string Name{};
  bool MultiFile = false;
  std::string SaveRoot{};
  std::string ContentRoot{};
  std::string MetainfoRef{};
  int64_t TorrentSize = 0;
  int64_t SelectedSize = 0;
  int64_t SelectedCompleted = 0;
  int CheckingProgress = 0;  // percent
  int64_t Uploaded = 0;
  double DownloadSpeed = 0;  // bytes per second
  double UploadSpeed = 0;
  int PeerCount = 0;
  int SeedCount = 0;
  std::string Status{};
  NullableList<File> Files{};
  std::vector<std::string> Trackers{};
  std::vector<std::string> TrackerHints{};  // "responsive_global_trackers"
  bool Private = false;
  bool Sequential = false;
  SeedPolicy Seed{};                        // "seed_policy"
  DeleteManifest Manifest{};                // "delete_manifest"
  std::string PendingAction{};
  bool DeleteData = false;
  std::string ErrorCode{};
  std::string ErrorMessage{};
  WallTime CreatedTime{};
  WallTime UpdatedTime{};

  // A deep, independent copy; empty lists copy as absent ones.
  Task Clone() const;
  // Percent of the selected data present, 0..100.
  double Progress() const;
  // Private flag set or discovery mode "pt".
  bool UsesPrivateDiscovery() const;
  // The full record check; a BT_INVALID_TASK "validate_task" error when a
  // rule is broken (the first one, in a fixed order).
  qorv::Status Validate() const;
  // Zeroes the four live counters (speeds, peer and seed counts).
  void ZeroCounters();
};

// The null-safe forms the task manager uses on optional records.
Status ValidateTask(const Task* task);
double TaskProgress(const Task* task);

// Load-time schema upgrade: version 0 -> 1, empty task type -> "bt", empty
// discovery mode -> "pt" when private else "bt". True when anything changed.
bool MigrateLoadedTaskSchema(Task& task);
// The repair of a record read back at start-up (`now` is the load time): no
// record is left running, counters and checking progress are cleared, an
// open seeding session is closed. True when the record changed (it must be
// saved then).
bool PrepareLoadedTask(Task& task, WallTime now);

// Seeding accounting.
// Seconds seeded so far: closed sessions plus the open one up to `now`.
double SeedElapsedSeconds(const Task& task, WallTime now);
// True when the seed policy is disabled or its ratio or time goal is met.
bool SeedPolicyReached(const Task& task, WallTime now);
// Folds the open session (rounded up to whole seconds, saturating) into
// SeededSeconds and clears StartedAt.
void FinishSeedSession(Task& task, WallTime now);

// JSON forms (keys in the record's order; omitted and null fields as the
// UI and stored records expect; times as RFC 3339 text).
Json ToJson(const File& f);
Json ToJson(const SeedPolicy& p);
Json ToJson(const DeleteManifest& m);
Json ToJson(const Task& t);
// Tolerant decoding (base/json.h): a field of the wrong kind keeps its
// value and is recorded in errs.
void DecodeValue(const Json& j, File& f, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, SeedPolicy& p, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, DeleteManifest& m, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, Task& t, DecodeErrors& errs, std::string_view key = {});
// Strict form for one stored record: the first decoding problem fails it.
Result<Task> TaskFromJson(const Json& j);

}  // namespace qorv::torrent
