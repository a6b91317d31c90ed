#pragma once
// Coded BitTorrent errors.
//
// Every failure of the BitTorrent code reaches its callers as a qorv::Error
// whose typed payload is a CodedError: a stable upper-case code that the UI,
// the extension API and the aria2 layer act on, the failing operation, the
// task and the path concerned, the underlying cause and optional details.
// The Error's text is "CODE (operation): cause" ("CODE: cause" without an
// operation) and its only cause is the record's cause, so Is/HasCode/As see
// through it. Plain values; safe to share between threads.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qorv::torrent {

// The codes. They are stored in task records ("error_code") and read by the
// UI and the extension API: never change a value.
inline constexpr std::string_view kErrEngine = "BT_ENGINE_ERROR";
inline constexpr std::string_view kErrInvalidMetainfo = "BT_INVALID_METAINFO";
inline constexpr std::string_view kErrInvalidTask = "BT_INVALID_TASK";
inline constexpr std::string_view kErrInvalidPath = "BT_INVALID_PATH";
inline constexpr std::string_view kErrPersistence = "BT_PERSISTENCE_ERROR";
inline constexpr std::string_view kErrStorage = "BT_STORAGE_ERROR";
inline constexpr std::string_view kErrMetadataServiceClosed = "BT_METADATA_SERVICE_CLOSED";
inline constexpr std::string_view kErrInspectionClient = "BT_INSPECTION_CLIENT_ERROR";
inline constexpr std::string_view kErrTaskNotFound = "BT_TASK_NOT_FOUND";
inline constexpr std::string_view kErrInvalidTransition = "BT_INVALID_TRANSITION";
inline constexpr std::string_view kErrPathEscape = "BT_PATH_ESCAPE";
inline constexpr std::string_view kErrIPBlocklist = "BT_IP_BLOCKLIST_ERROR";
inline constexpr std::string_view kErrMetainfoTooLarge = "BT_METAINFO_TOO_LARGE";
inline constexpr std::string_view kErrDuplicateInfoHash = "BT_DUPLICATE_INFOHASH";
inline constexpr std::string_view kErrDeleteFailed = "BT_DELETE_FAILED";
inline constexpr std::string_view kErrPreviewNotFound = "BT_PREVIEW_NOT_FOUND";
inline constexpr std::string_view kErrInvalidMagnet = "BT_INVALID_MAGNET";
inline constexpr std::string_view kErrMetadataLimit = "BT_METADATA_LIMIT";
inline constexpr std::string_view kErrManagerClosed = "BT_MANAGER_CLOSED";
inline constexpr std::string_view kErrInterrupted = "BT_INTERRUPTED";
inline constexpr std::string_view kErrInspectionCancelled = "BT_INSPECTION_CANCELLED";
inline constexpr std::string_view kErrPreviewExpired = "BT_PREVIEW_EXPIRED";
inline constexpr std::string_view kErrInspectionNotFound = "BT_INSPECTION_NOT_FOUND";
inline constexpr std::string_view kErrStopTimeout = "BT_STOP_TIMEOUT";
inline constexpr std::string_view kErrPublicDiscoveryRequired = "BT_PUBLIC_DISCOVERY_REQUIRED";
inline constexpr std::string_view kErrPathConflict = "BT_PATH_CONFLICT";
inline constexpr std::string_view kErrMetadataTimeout = "BT_METADATA_TIMEOUT";
inline constexpr std::string_view kErrInspectionBusy = "BT_INSPECTION_BUSY";
inline constexpr std::string_view kErrDisabled = "BT_DISABLED";
inline constexpr std::string_view kErrRuntimeStopping = "BT_RUNTIME_STOPPING";

// Every code above, in table order.
inline constexpr std::string_view kAllErrorCodes[] = {
    kErrEngine, kErrInvalidMetainfo, kErrInvalidTask, kErrInvalidPath, kErrPersistence,
    kErrStorage, kErrMetadataServiceClosed, kErrInspectionClient, kErrTaskNotFound,
    kErrInvalidTransition, kErrPathEscape, kErrIPBlocklist, kErrMetainfoTooLarge,
    kErrDuplicateInfoHash, kErrDeleteFailed, kErrPreviewNotFound, kErrInvalidMagnet,
    kErrMetadataLimit, kErrManagerClosed, kErrInterrupted, kErrInspectionCancelled,
    kErrPreviewExpired, kErrInspectionNotFound, kErrStopTimeout, kErrPublicDiscoveryRequired,
    kErrPathConflict, kErrMetadataTimeout, kErrInspectionBusy, kErrDisabled, kErrRuntimeStopping,
};

// Detail keys and the values they take.
inline constexpr std::string_view kDetailExistingTaskID = "existing_task_id";
inline constexpr std::string_view kDetailExistingInspectionID = "existing_inspection_id";
inline constexpr std::string_view kDetailRetryOption = "retry_option";
inline constexpr std::string_view kRetryAllowPublicDiscovery = "allow_public_discovery";
inline constexpr std::string_view kDetailTaskCreated = "task_created";

// The text that stands for an absent cause.
inline constexpr std::string_view kNoCauseText = "BT 操作失败";

using ErrorDetails = std::map<std::string, std::string>;

// The payload of a coded error. Read it with CodedErrorOf.
struct CodedError {
  std::string code;
  std::string operation;  // snake_case step name; may be empty
  std::string task_id;    // may be empty
  std::string path;       // may be empty
  Error cause;            // may be empty
  ErrorDetails details;   // may be empty

  // The cause's text, or kNoCauseText without one.
  std::string Message() const;
};

// A coded error with the five fields and no details.
Error NewError(std::string_view code, std::string_view operation, std::string_view task_id,
               std::string_view path, Error cause);
// The same with details.
Error NewError(std::string_view code, std::string_view operation, std::string_view task_id,
               std::string_view path, Error cause, ErrorDetails details);
// The same with a plain cause of the given text (the common case).
Error NewErrorText(std::string_view code, std::string_view operation, std::string_view task_id,
                   std::string_view path, std::string cause_text);
// A copy of `err`'s outermost coded record with `key` = `value` added to its
// details; `err` itself when it holds no coded record.
Error WithDetail(const Error& err, std::string_view key, std::string_view value);

// The first coded record in err's tree (err itself first, then its causes,
// depth first), or nullptr.
const CodedError* CodedErrorOf(const Error& err);

// True when err, or any error it wraps (single causes and joined errors,
// followed recursively), is a coded error with exactly this code.
bool HasErrorCode(const Error& err, std::string_view code);

// The code of CodedErrorOf(err), or "" when there is none.
std::string ErrorCodeOf(const Error& err);

// The boundary rule for errors coming back from the store or the engine: an
// error that already holds a coded record is returned unchanged; any other
// becomes a coded error with `code`, the operation, the task id and err as
// cause. An empty err stays empty.
Error EnsureCoded(const Error& err, std::string_view code, std::string_view operation,
                  std::string_view task_id);

// The JSON form: {"code", "operation"?, "task_id"?, "path"?, "message",
// "details"?} with the empty fields left out; null when err holds no coded
// record.
Json ErrorToJson(const Error& err);
Json ToJson(const CodedError& e);

}  // namespace qorv::torrent
