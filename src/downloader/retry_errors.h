#pragma once
// ErrChunkWriteUnconfirmed: the sentinel of every failure after which the
// bytes a chunk transfer claimed can no longer be trusted; the worker that
// meets it stops and the run ends with it. The retry classification never
// retries it. Tested by identity (Error::Is); immutable, safe from any
// thread. (The range-validation errors it is classified with live in
// network/transfer_errors.h.)

#include "base/error.h"

namespace qorv::downloader {

// "分块写入未确认，必须停止当前 worker".
extern const Error ErrChunkWriteUnconfirmed;

}  // namespace qorv::downloader
