#pragma once
// The BitTorrent error reply of the extension API and its status rule.
//
// Status, first match wins: the server's body-size error anywhere in the
// error's chain → 413; no coded BitTorrent error in the chain → 500;
// otherwise by the code of the first coded record (503 for BitTorrent off
// or closed, 409 for conflicts, 404 for unknown ids, ...; 400 for the rest,
// unknown codes included). The reply names the coded record's cause text as
// "error" and "message", with its code, operation, task id, path and
// details. Stateless; callable from any thread.

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "remote/http_types.h"

namespace qorv::remote {

http::status ExtBTErrorStatus(const Error& err);
// The reply body: {error, code?, operation?, task_id?, path?, message, details?}.
Json ExtBTErrorRecord(const Error& err);
// The reply with the rule's status, or `fixed` when given.
Response ExtBTErrorReply(const Error& err, std::optional<http::status> fixed = std::nullopt);

}  // namespace qorv::remote
