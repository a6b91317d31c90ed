#pragma once
// Request and detail records of the BitTorrent task manager.
//
// The requests arrive as JSON from the UI and the extension API (create,
// update, delete a task); the results and detail views go back as JSON.
// Plain values that own their lists. List fields that are always written
// are NullableLists: an absent list is null, a present empty one []. The
// task manager's rules for them live with the manager.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "torrent/core/nullable_list.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// One entry of a file choice.
struct FileSelection {
  int Index = 0;         // the file's Index in the task's or preview's list
  std::string Priority{};  // skip, normal or high
};

// Create a task from a metadata preview.
struct AddTaskRequest {
  std::string PreviewToken{};
  std::string SaveRoot{};
  NullableList<FileSelection> Files{};
  bool Start = false;
  std::string DiscoveryMode{};       // "" means "bt"; a private torrent gets "pt"
  bool Sequential = false;
  std::optional<SeedPolicy> Seed{};  // "seed_policy"; absent: the configured default
};

// Change a stored task.
struct UpdateTaskRequest {
  std::string ID{};
  NullableList<FileSelection> Files{};
  bool Sequential = false;
  std::optional<SeedPolicy> Seed{};  // "seed_policy"; absent: keep the task's
};

struct DeleteTaskRequest {
  std::string ID{};
  bool DeleteData = false;  // remove the task's data files too
};

struct DeleteTaskResult {
  std::string ID{};
  bool RecordDeleted = false;
  bool DataDeleted = false;
  std::vector<std::string> DeletedPaths{};  // omitted when empty
};

inline constexpr std::string_view kPeerStateReceiving = "receiving";
inline constexpr std::string_view kPeerStateChoked = "choked";
inline constexpr std::string_view kPeerStateRequesting = "requesting";
inline constexpr std::string_view kPeerStateUploading = "uploading";
inline constexpr std::string_view kPeerStateIdle = "idle";
inline constexpr std::string_view kPeerStateUnknown = "unknown";
inline constexpr std::string_view kPeerStateDisconnected = "disconnected";

struct PeerDetail {
  std::string Address{};  // address and port
  std::string Client{};
  std::string Source{};   // as the engine names it
  std::string Network{};  // as the engine names it
  int64_t Downloaded = 0;
  int64_t Uploaded = 0;
  double DownloadSpeed = 0;
  double UploadSpeed = 0;
  int RemotePieceCount = 0;
  bool RemoteProgressKnown = false;
  bool Seeder = false;
  std::string State{};
  bool PeerChoking = false;
  bool PeerInterested = false;
  int PendingRequests = 0;
  int64_t ConnectedSeconds = 0;
  int64_t LastUsefulAgoSeconds = 0;  // -1: never
  std::string DisconnectReason{};      // omitted when empty
  std::string DisconnectedAt{};        // omitted when empty
};

inline constexpr std::string_view kPieceChecking = "checking";
inline constexpr std::string_view kPieceComplete = "complete";
inline constexpr std::string_view kPieceMissingHash = "missing_hash";
inline constexpr std::string_view kPiecePartial = "partial";
inline constexpr std::string_view kPiecePending = "pending";
inline constexpr std::string_view kPieceUnknown = "unknown";

struct PieceDetail {
  int Index = 0;
  std::string Status{};    // checking, complete, missing_hash, partial, pending, unknown
  std::string Priority{};  // none, normal, high, readahead, next, now
};

inline constexpr std::string_view kTrackerSourceTorrent = "torrent";
inline constexpr std::string_view kTrackerSourceGlobal = "global";
inline constexpr std::string_view kTrackerPending = "pending";
inline constexpr std::string_view kTrackerAnnouncing = "announcing";
inline constexpr std::string_view kTrackerSuccess = "success";
inline constexpr std::string_view kTrackerError = "error";
inline constexpr std::string_view kTrackerInactive = "inactive";

struct TrackerDetail {
  std::string URL{};
  std::string Source{};  // torrent or global
  std::string Status{};  // pending, announcing, success, error, inactive
  std::optional<int64_t> Seeders{};
  std::optional<int64_t> Leechers{};
  std::optional<int> PeersReturned{};
  std::optional<WallTime> LastResponseAt{};
  std::optional<WallTime> NextAnnounceAt{};
  // Why the last announce failed, in the tracker's own words when it gave
  // some; empty (left out of the JSON) after a success or before any.
  std::string Message{};
};

// The detail view of one task; the pieces are paged.
struct TaskDetails {
  std::string TaskID{};
  bool Active = false;
  std::string UnavailableReason{};  // omitted when empty
  NullableList<PeerDetail> Peers{};
  NullableList<PeerDetail> RecentDisconnects{};
  NullableList<PieceDetail> Pieces{};
  NullableList<TrackerDetail> Trackers{};
  int WebSeedCount = 0;
  NullableList<std::string> WebSeedURLs{};
  int64_t WebSeedDownloaded = 0;
  double WebSeedDownloadSpeed = 0;
  int PieceCount = 0;
  int CompletedPieceCount = 0;
  int PieceOffset = 0;
  int PieceLimit = 0;  // 1..500
  bool HasMorePieces = false;
};

// Totals over the "checking" and "downloading" tasks (not serialised).
struct GlobalDownloadStatus {
  int ActiveCount = 0;
  double DownloadSpeed = 0;
  int64_t SelectedCompleted = 0;
  int64_t SelectedSize = 0;
};

Json ToJson(const FileSelection& s);
Json ToJson(const AddTaskRequest& r);
Json ToJson(const UpdateTaskRequest& r);
Json ToJson(const DeleteTaskRequest& r);
Json ToJson(const DeleteTaskResult& r);
Json ToJson(const PeerDetail& p);
Json ToJson(const PieceDetail& p);
Json ToJson(const TrackerDetail& t);
Json ToJson(const TaskDetails& d);

// Tolerant decoding (base/json.h).
void DecodeValue(const Json& j, FileSelection& s, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, AddTaskRequest& r, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, UpdateTaskRequest& r, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, DeleteTaskRequest& r, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, DeleteTaskResult& r, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, PeerDetail& p, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, PieceDetail& p, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, TrackerDetail& t, DecodeErrors& errs, std::string_view key = {});
void DecodeValue(const Json& j, TaskDetails& d, DecodeErrors& errs, std::string_view key = {});

}  // namespace qorv::torrent
