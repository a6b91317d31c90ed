#pragma once
// ErrChunkWriteUnconfirmed: the sentinel of every failure after which the
// bytes a chunk transfer claimed can no longer be trusted; the worker that
// meets it stops and the run ends with it. The retry classification never
// retries it. Tested by identity (Error::Is); immutable, safe from any
// thread. (The range-validation errors it is classified with live in
// network/transfer_errors.h.)

#include "base/context.h"
#include "base/error.h"

namespace qorv::downloader {

// "分块写入未确认，必须停止当前 worker".
extern const Error ErrChunkWriteUnconfirmed;

// "所有分块的字节均已确认": the cause with which a segmented run's work
// context ends once every byte is confirmed, cancelling the attempts that
// still wait (a stalled holder whose chunk a hedge or a steal finished).
extern const Error ErrAllBytesConfirmed;

// True when `ctx` ended because every byte of the run was confirmed. A
// transfer that read and wrote all its bytes without error and whose close
// failed then was only cut short: its bytes stay confirmed.
inline bool closeCutByRunEnd(const Context& ctx) { return ctx.Done() && ctx.Cause().Is(ErrAllBytesConfirmed); }

}  // namespace qorv::downloader
