/*
 * Turns an error from a BitTorrent operation into the HTTP reply the extension receives. The
 * status and the JSON body are worked out separately from the same error, each looking up the
 * coded record in its chain, and ExtBTErrorReply joins them through ExtJSON. A caller may fix the
 * status, which leaves the body unchanged. Nothing is stored between calls.
 */
#include "remote/ext_bt_errors.h"

#include <string_view>
#include <utility>

#include "remote/ext_api_server.h"
#include "torrent/core/error.h"

namespace qorv::remote {
namespace {

using namespace torrent;

struct CodeStatus {
  std::string_view code;
  http::status status;
};

// Searched from the top, first match wins. A code without a row falls to 400, so a new code that
// is not the client's fault needs a row here.
constexpr CodeStatus kCodeStatuses[] = {
    {kErrDisabled, http::status::service_unavailable},
    {kErrManagerClosed, http::status::service_unavailable},
    {kErrMetadataServiceClosed, http::status::service_unavailable},
    {kErrEngine, http::status::internal_server_error},
    {kErrDeleteFailed, http::status::internal_server_error},
    {kErrStorage, http::status::internal_server_error},
    {kErrPersistence, http::status::internal_server_error},
    {kErrIPBlocklist, http::status::internal_server_error},
    {kErrPathConflict, http::status::conflict},
    {kErrDuplicateInfoHash, http::status::conflict},
    {kErrInvalidTransition, http::status::conflict},
    {kErrInspectionCancelled, http::status::conflict},
    {kErrPublicDiscoveryRequired, http::status::conflict},
    {kErrMetadataLimit, http::status::payload_too_large},
    {kErrMetainfoTooLarge, http::status::payload_too_large},
    {kErrTaskNotFound, http::status::not_found},
    {kErrPreviewNotFound, http::status::not_found},
    {kErrInspectionNotFound, http::status::not_found},
    {kErrInspectionBusy, http::status::too_many_requests},
    {kErrPreviewExpired, http::status::gone},
    {kErrMetadataTimeout, http::status::gateway_timeout},
};

}  // namespace

http::status ExtBTErrorStatus(const Error& err) {
  // Tested before the code lookup: a coded error wrapped around the body-size error would
  // otherwise get its own code's status instead of 413.
  if (err && err.Is(ErrRequestBodyTooLarge)) return http::status::payload_too_large;
  const CodedError* coded = err ? CodedErrorOf(err) : nullptr;
  if (!coded) return http::status::internal_server_error;
  for (const auto& row : kCodeStatuses) {
    if (row.code == coded->code) return row.status;
  }
  return http::status::bad_request;
}

Json ExtBTErrorRecord(const Error& err) {
  Json j = Json::object();
  const CodedError* coded = err ? CodedErrorOf(err) : nullptr;
  // An empty error gets the fixed no-cause text. With a coded record its own message is used
  // rather than the outer error's.
  std::string message = !err ? std::string(kNoCauseText) : coded ? coded->Message() : err.Message();
  j["error"] = message;
  if (coded) {
    if (!coded->code.empty()) j["code"] = coded->code;
    if (!coded->operation.empty()) j["operation"] = coded->operation;
    if (!coded->task_id.empty()) j["task_id"] = coded->task_id;
    if (!coded->path.empty()) j["path"] = coded->path;
  }
  // The text may be moved only here, since "error" took its copy above; swapping the two would
  // leave "error" without its text.
  j["message"] = std::move(message);
  if (coded && !coded->details.empty()) {
    Json details = Json::object();
    for (const auto& [k, v] : coded->details) details[k] = v;
    j["details"] = std::move(details);
  }
  return j;
}

Response ExtBTErrorReply(const Error& err, std::optional<http::status> fixed) {
  return ExtJSON(fixed.value_or(ExtBTErrorStatus(err)), ExtBTErrorRecord(err));
}

}  // namespace qorv::remote
