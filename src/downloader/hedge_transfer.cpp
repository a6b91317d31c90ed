// A hedged request: a second ranged GET over the same remaining range of a
// slow chunk that another worker holds. Both transfers claim every piece
// from their own cursor; the first claim from the shared cursor wins and the
// loser drops what it read. The hedge checks the cursor more often than a
// holder does, so it leaves a lost race before reading more.

#include <algorithm>
#include <vector>

#include "base/logger.h"
#include "downloader/chunk_transfer.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/chunk_transfer_range.h"
#include "downloader/retry.h"
#include "downloader/retry_errors.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

namespace {
// Hedges race for the tail of a chunk: small reads keep the race fair.
constexpr int64_t kHedgeReadBuffer = 32 * 1024;

// True (and logged) when another writer has moved the chunk's cursor away
// from this transfer's.
bool cursorMoved(int worker, int64_t cursor, const Chunk& chunk, std::string_view stage,
                 std::string_view outcome = {}, int64_t read_bytes = -1) {
  const int64_t current = chunk.Current();
  if (current == cursor) return false;
  if (read_bytes < 0) {
    Debugf("[DEBUG][Worker {}] [{}] hedgedDownload localCursor 过时 - localCursor={}, chunk.Current={}, 差距={} 字节，{}",
           worker, stage, cursor, current, current - cursor, outcome);
  } else {
    Debugf(
        "[DEBUG][Worker {}] [{}] hedgedDownload localCursor 过时 - localCursor={}, chunk.Current={}, 差距={} 字节，"
        "已读取数据量={} 字节，丢弃数据并退出",
        worker, stage, cursor, current, current - cursor, read_bytes);
  }
  return true;
}
}  // namespace

Status Downloader::hedgedDownloadChunk(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file,
                                       const ChunkPtr& chunk, network::Client& client, int worker) {
  int64_t cursor = chunk->Current();
  const int64_t requested_end = chunk->End();
  if (requested_end < cursor) return Ok();

  const config::DownloadConfig cfg = taskConfigSnapshot(task);
  std::shared_ptr<network::SpeedLimiter> task_limiter;
  auto req = newChunkRequest(ctx, task, cfg, cursor, requested_end, &task_limiter);
  if (!req) return Fail(req.error());
  // Only this request's connection is blamed for its failure; the chunk's
  // resolved IP stays the holder's.
  auto remote_ip = std::make_shared<std::string>();
  auto trace = std::make_shared<network::ConnTrace>();
  trace->GotConn = [remote_ip](const network::GotConnInfo& info) { *remote_ip = remoteHostOf(info.RemoteAddress); };
  req->Trace = trace;

  auto resp = client.Do(std::move(*req));
  if (!resp) {
    std::string ip = network::RemoteIPFromError(resp.error());
    if (ip.empty()) ip = *remote_ip;
    if (!ip.empty()) blacklistRemoteIPOnFailure(ip, resp.error());
    return Fail(Wrapf("HTTP 请求失败 (hedged): {}", resp.error()));
  }

  bool early_stop = false;
  std::shared_ptr<WorkerCuller> culler = currentCuller();
  bool marked_active = false;

  auto transfer = [&]() -> Status {
    if (cursorMoved(worker, cursor, *chunk, "HTTP响应后检查", "立即退出")) {
      early_stop = true;
      return Ok();
    }
    if (Status st = range::validateRangeResponse(&*resp, task, cursor, requested_end); !st) return st;
    if (cursorMoved(worker, cursor, *chunk, "预检查", "立即退出")) {
      early_stop = true;
      return Ok();
    }
    if (culler) {
      culler->SetActive(worker, true);
      marked_active = true;
    }
    std::vector<char> read_buf(static_cast<size_t>(kHedgeReadBuffer));
    while (true) {
      if (ctx->Done()) return Fail(ctx->Err());
      const int64_t end = chunk->End();
      if (end < cursor) {
        early_stop = end < requested_end;
        return Ok();
      }
      if (cursorMoved(worker, cursor, *chunk, "读取前检查", "退出避免读取")) {
        early_stop = true;
        return Ok();
      }
      network::ReadResult r = readPiece(*resp->Body, read_buf, end - cursor + 1);
      if (r.n > 0) {
        const int64_t piece = std::min<int64_t>(static_cast<int64_t>(r.n), chunk->End() - cursor + 1);
        if (piece > 0) {
          if (Status st = network::WaitDual(ctx, GlobalLimiter, task_limiter, piece); !st) return st;
          if (Status st = file->ReserveSpace(piece); !st) return st;
          if (cursorMoved(worker, cursor, *chunk, "游标过时", {}, piece)) {
            early_stop = true;
            return Ok();
          }
          ClaimResult claim = chunk->TryClaim(cursor, piece);
          if (!claim.claimed()) {
            early_stop = true;
            if (claim.kind == ClaimResult::Kind::kLost) {
              Debugf(
                  "[DEBUG][Worker {}] [CAS失败] hedgedDownload 竞争失败 - localCursor={}, chunk.Current={}, "
                  "已读取数据量={} 字节，退出避让",
                  worker, cursor, chunk->Current(), piece);
            }
            return Ok();
          }
          const int64_t n = claim.bytes;
          WriteResult w = file->WriteAt(std::string_view(read_buf.data(), static_cast<size_t>(n)), cursor);
          if (!w.ok()) {
            return Fail(chunkWriteFailure(*chunk, cursor, cursor + n,
                                          Wrapf("对冲写入文件失败: {}", NormalizeDiskSpaceError(task->Path, w.err))));
          }
          if (w.n != n) {
            return Fail(chunkWriteFailure(*chunk, cursor, cursor + n,
                                          Errorf("对冲写入文件不完整: wrote={} expected={}", w.n, n)));
          }
          chunk->AddDownloadedBytes(n);
          task->Downloaded.fetch_add(n);
          if (culler) culler->AddBytes(worker, n);
          Debugf("[DEBUG][Worker {}] [对冲成功] 成功抢占并写入 {} 字节 (进度 {} -> {}, 分块 {})", worker, n, cursor,
                 cursor + n, chunk->ID);
          cursor += n;
          if (claim.reached_end) {
            early_stop = true;
            Debugf("[DEBUG][Worker {}] 对冲请求成功完成: 分块 {}", worker, chunk->ID);
            return Ok();
          }
        }
      }
      if (r.err) {
        if (r.err.Is(network::ErrEOF)) {
          if (chunk->End() >= cursor) {
            return Fail(Errorf("unexpected EOF in hedged request: downloaded to {}, expected > {}", cursor,
                               chunk->End()));
          }
          Debugf("[DEBUG][Worker {}] 对冲请求成功完成: 分块 {}", worker, chunk->ID);
          return Ok();
        }
        return Fail(Wrapf("读取响应失败 (hedged): {}", r.err));
      }
    }
  };

  Status st = transfer();
  Error result = st ? Error() : st.error();
  if (Status closed = closeRangeResponseBody(resp->Body.get(), early_stop);
      !closed && !result && !closeCutByRunEnd(*ctx)) {
    chunk->MarkResetRequired();
    result = Error::Join({ErrChunkWriteUnconfirmed, Wrapf("关闭响应流失败 (hedged): {}", closed.error())});
  }
  if (marked_active && culler) culler->SetActive(worker, false);
  if (result) return Fail(result);
  return Ok();
}

}  // namespace qorv::downloader
