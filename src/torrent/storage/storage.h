#pragma once
// The BitTorrent task storage: each task's pieces kept in the task's real
// files, under ".part" names until a file is verified, confined below the
// task's save folder, with a resume checkpoint that lets a restarted task
// skip re-verification.
//
// - TaskStorage (task_storage.h): one task's storage for one execution. The
//   engine adapter builds it (New), opens it against the torrent's info
//   (Open, giving the SkipReason of the initial verification and the piece
//   store) and the task core closes it when the execution stops.
// - PieceStore (piece_store.h): what the engine's disk back-end calls for
//   every piece: shared reads, writes and hashing; exclusive marks, the
//   selection update, the end of the initial verification, release and
//   close; CompletedHint, a lock-free mirror of the completion flags for the
//   engine's network thread; CompletedPieces, the "have" set of a trusted
//   checkpoint.
// - FailureReporter / FailureChannel (failure_reporter.h): every storage
//   failure as one coded BT_STORAGE_ERROR, the first one kept and signalled
//   once to the task core.
// - Planning (storage_plan.h): PlanTaskStorageBytes gives the task core the
//   bytes a selection occupies; PreflightTaskStorage (preflight.h) checks a
//   save folder; TaskResumePath names a task's checkpoint.
//
// The storage links the task core and the transfer engine's disk-space
// check only; it never reaches the engine or the peer sources.
//
// Lock order inside one task's storage: TaskStorage's lock is never held
// while waiting for the piece store's lock (except inside Open, before the
// store is shared); then the piece store's lock, the handle cache's lock,
// one file's handle slot, another file's slot (eviction only); a boundary
// range's lock is innermost. The failure reporter's lock is taken alone.

#include "torrent/storage/failure_reporter.h"
#include "torrent/storage/io_result.h"
#include "torrent/storage/piece_store.h"
#include "torrent/storage/preflight.h"
#include "torrent/storage/storage_plan.h"
#include "torrent/storage/task_storage.h"
