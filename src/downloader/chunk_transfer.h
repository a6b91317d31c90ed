#pragma once
// Internals shared by the two kinds of chunk transfer (a worker's own
// ranged GET and a hedged duplicate of another worker's chunk): the claim,
// write and count of what a transfer read, the claim protocol's failure
// path, the closing of a range response, and the reading of one piece.
//
// Every byte a transfer writes is first claimed by moving the chunk's
// cursor from the transfer's local cursor to the end of what it read
// (Chunk::TryClaim); a transfer that loses the claim drops what it read and
// stops quietly. A write that fails after a claim rolls the claim back
// where the cursor allows, else marks the chunk for a full reset, and fails
// the transfer with ErrChunkWriteUnconfirmed. Called on the transfer's own
// (worker) thread; stateless.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "downloader/chunk.h"
#include "downloader/download_file.h"
#include "network/http_client.h"

namespace qorv::downloader {

// Bytes received for a progress report to the manager.
inline constexpr int64_t kProgressReportBytes = 512 * 1024;

// Moves the cursor back from claim_end to claim_start; false when another
// writer has moved it on since.
bool rollbackChunkClaim(Chunk& chunk, int64_t claim_start, int64_t claim_end);
// The error of a failed write of the claim [claim_start, claim_end):
// ErrChunkWriteUnconfirmed joined with `write_err`, after the rollback (or,
// when that fails, a reset mark and a critical log line).
Error chunkWriteFailure(Chunk& chunk, int64_t claim_start, int64_t claim_end, const Error& write_err);

class DownloadTask;
class WorkerCuller;

// Who takes the bytes of one transfer: its chunk, its task's counter and the
// worker's entry in the culler (may be null).
struct PieceOwner {
  Chunk& chunk;
  DownloadTask& task;
  WorkerCuller* culler;
  int worker;
};

// Writes `data` at `offset`: the file itself or a write buffer in front of it.
using PieceWriter = std::function<WriteResult(std::string_view data, int64_t offset)>;

// The step both transfers take for the bytes read at `cursor` (a hedge's
// piece, a holder's run of pieces): claims them on the chunk, writes what
// the claim granted (cut at the chunk's End) through `write`, and counts
// the bytes on the chunk, the task and the culler once they are in. Gives
// the claim; one that is not claimed() wrote and counted nothing. A failed
// write ("<what>失败: <cause>", a disk-full cause made a DiskSpaceError of
// `path`) or a short one ("<what>不完整: wrote=N expected=M") comes back as
// chunkWriteFailure's error.
Result<ClaimResult> claimWriteAndCount(const PieceOwner& owner, int64_t cursor, std::string_view data,
                                       const PieceWriter& write, std::string_view what, const std::string& path);

// Closes a range response's body. When the transfer left the body before
// its end (`early_stop`), an FTP server reporting that abort is no failure.
Status closeRangeResponseBody(network::BodyReader* body, bool early_stop);

// The host part of a connection's "ip:port" (the whole text without a port).
std::string remoteHostOf(std::string_view address);

// The read buffer of a transfer for a task's write cache of
// `disk_cache_size` bytes: 1/16 of it within 32 KiB..256 KiB.
int64_t transferReadBufferSize(int64_t disk_cache_size);

// Reads up to `want` bytes (at most buf.size()) of one piece: at least one
// read, more while the piece is still small, so a fast link costs few
// claims and writes and a slow one still reports bytes often. The error,
// if any, comes with the bytes read before it.
network::ReadResult readPiece(network::BodyReader& body, std::span<char> buf, int64_t want);

}  // namespace qorv::downloader
