#pragma once
// The status side of the aria2 server: tasks in aria2's record form
// ("gid", "status", "totalLength", ... every scalar a decimal text or
// "true"/"false", keys in byte order), the listing and paging of
// tellActive/tellWaiting/tellStopped, and the four control methods.
//
// Stateless: every call reads the live tasks through the backend. A
// listing converts only its page, and only the keys asked for, reading the
// HTTP/FTP tasks in place rather than copying them; after a listing of
// 1,000 rows or more the backend is asked to give the freed memory back.
// Callable from any request thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"
#include "base/json.h"
#include "downloader/download_task.h"
#include "remote/aria2_backend.h"

namespace qorv::remote {

// A failure that dispatch hands back: its two fields become the error
// object's "code" and "message".
struct Aria2RPCCallError {
  int64_t Code = 1;
  std::string Message;
};
using Aria2CallResult = std::expected<Json, Aria2RPCCallError>;

// Error codes of the error object.
inline constexpr int64_t kAria2ErrorCode = 1;
inline constexpr int64_t kAria2InvalidParams = -32602;
inline constexpr int64_t kAria2MethodNotFound = -32601;

enum class Aria2ListKind { kActive, kWaiting, kStopped };

// One row of a listing.
struct aria2TaskRecord {
  std::string gid;
  WallTime createdAt{};
  std::string status;
  Json result;
};

// The speed text of a bytes-per-second value.
std::string aria2Speed(double bytes_per_second);
// The aria2 status of an HTTP/FTP task status.
std::string_view aria2DownloadStatusName(downloader::TaskStatus status);
// The record of an HTTP/FTP task snapshot.
Json aria2DownloadStatus(const downloader::DownloadTask& task);
// The same with only the listed keys (all for an empty list): the same as
// filtering the whole record, without building what is left out.
Json aria2DownloadStatus(const downloader::DownloadTask& task, const std::vector<std::string>& keys);
// The key list at params[index]; empty means no filtering.
std::vector<std::string> aria2KeysParam(const std::vector<Json>& params, size_t index);
// Keeps only the listed keys that the record has.
Json aria2FilterKeys(const Json& record, const std::vector<std::string>& keys);

struct Aria2Page {
  int64_t offset = 0;
  int64_t num = -1;  // -1: all
};
Result<Aria2Page> aria2PaginationParams(const std::vector<Json>& params);

// Which kind of task a GID names: the HTTP/FTP tasks are searched first.
enum class Aria2TaskKind { kNone, kDownload, kBitTorrent };
Aria2TaskKind aria2TaskKind(const Aria2Backend& backend, const std::string& gid);

// Every task as a row, sorted by creation time, then GID.
std::vector<aria2TaskRecord> aria2TaskRecords(const Aria2Backend& backend);

Aria2CallResult tellAria2Status(const Aria2Backend& backend, const std::vector<Json>& params);
Aria2CallResult listAria2Tasks(const Aria2Backend& backend, Aria2ListKind kind,
                               const std::vector<Json>& params);
Aria2CallResult controlAria2Task(Aria2Backend& backend, std::string_view method,
                                 const std::vector<Json>& params);

}  // namespace qorv::remote
