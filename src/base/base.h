#pragma once
// Qorv's core runtime, used by every subsystem.
//
// - Error / Result / Status: error values with causes, sentinels and typed
//   payloads (error.h); the conditions they name, ErrorCode
//   (error_code.h). Nothing throws across subsystem boundaries.
// - Context: cancellation with causes, deadlines and callbacks (context.h);
//   WakeOnCancel wakes a condition-variable wait on cancellation
//   (cancel_wake.h).
// - Clock: injectable time source; FakeClock for tests (clock.h).
// - Logger: the one process logger with component prefixes (logger.h).
// - RunSafe: panic-safe work (panic_safe.h);
//   ThreadSet: the owned, joined background threads of one owner
//   (thread_set.h).
// - Json: ordered records with tolerant per-field decoding (json.h).
// - RFC 3339 time stamps (time_format.h), duration texts for logs
//   (duration_text.h), file helpers (file_util.h), Go-style quoting
//   (quote.h).
//
// Everything here is thread-safe unless its header says otherwise; the
// logger and the deadline timer are the only process-wide objects. The
// timer's thread runs only while a context with a deadline lives, and is
// joined at exit (context.cpp); base starts no other thread of its own.

#include "base/cancel_wake.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration_text.h"
#include "base/error.h"
#include "base/error_code.h"
#include "base/file_util.h"
#include "base/panic_safe.h"
#include "base/thread_set.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/quote.h"
#include "base/time_format.h"
