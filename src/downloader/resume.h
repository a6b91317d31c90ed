#pragma once
// Resume preparation: bringing a task's stored chunks back to a consistent
// starting point, and refusing to resume when the partly written file and
// the chunk list no longer fit each other.
//
// None of these run while chunk workers of the same task are active. They
// take the task's state lock themselves, except prepareForResumeLocked,
// whose caller holds it for writing.

#include <cstdint>

#include "base/error.h"
#include "downloader/download_task.h"
#include "downloader/preallocate.h"

namespace qorv::downloader {

// Normalises every chunk (statuses, claim cursors, confirmed bytes) and
// recomputes Downloaded and Progress; null is ignored.
void PrepareForResume(const TaskPtr& task);
void prepareForResumeLocked(DownloadTask& task);

// Downloaded = the sum of the chunks' confirmed bytes, and Progress from it
// when the size is known; null is ignored.
void rebuildTaskDownloaded(const TaskPtr& task, const ChunkList& chunks);

// Checks the file at task->Path against the stored chunks; the message of a
// failure tells the user to reset the task. Never changes the task.
Status validateResumeFile(const TaskPtr& task);

// kOwn when the file at task->Path is the task's own: an earlier run made
// it (FileCreated), or the task holds chunk records, which only a run that
// opened its file writes (records stored before FileCreated existed).
// Otherwise kNew: whatever stands at the path belongs to someone else.
FileClaim targetFileClaim(const TaskPtr& task);

// The ids are 0..n-1 without repeats and the ranges tile [0, total) without
// gap or overlap.
Status validateChunkCoverage(const ChunkList& chunks, int64_t total);

}  // namespace qorv::downloader
