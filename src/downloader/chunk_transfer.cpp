// One attempt of a chunk worker over the rest of a chunk it holds: a ranged
// GET from the chunk's cursor to its end, every piece claimed before it is
// written and counted only once it is in the file.

#include "downloader/chunk_transfer.h"

#include <algorithm>
#include <vector>

#include "base/logger.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/chunk_transfer_range.h"
#include "downloader/retry.h"
#include "downloader/retry_errors.h"
#include "network/ftp_response_body.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

namespace {
// A piece grows over several reads up to this before it is claimed.
constexpr int64_t kMinPieceBytes = 64 * 1024;
}  // namespace

bool rollbackChunkClaim(Chunk& chunk, int64_t claim_start, int64_t claim_end) {
  return chunk.RollbackClaim(claim_start, claim_end);
}

Error chunkWriteFailure(Chunk& chunk, int64_t claim_start, int64_t claim_end, const Error& write_err) {
  if (!rollbackChunkClaim(chunk, claim_start, claim_end)) {
    chunk.MarkResetRequired();
    Logf("[Critical] 分块 {} 写入失败后游标已被其他 worker 推进: claim=[{},{}) current={}；该分块将整块重下", chunk.ID,
         claim_start, claim_end, chunk.Current());
  }
  return Error::Join({ErrChunkWriteUnconfirmed, write_err});
}

Status closeRangeResponseBody(network::BodyReader* body, bool early_stop) {
  if (!body) return Ok();
  Status st = body->Close();
  if (st) return st;
  if (early_stop && network::IsOnlyFTPTransferAborted(st.error())) return Ok();
  return st;
}

std::string remoteHostOf(std::string_view address) {
  auto split = network::SplitHostPort(address);
  if (!split) return std::string(address);
  return split->first;
}

network::ReadResult readPiece(network::BodyReader& body, std::span<char> buf, int64_t want) {
  const size_t limit = static_cast<size_t>(std::clamp<int64_t>(want, 1, static_cast<int64_t>(buf.size())));
  const size_t enough = std::min<size_t>(limit, kMinPieceBytes);
  network::ReadResult total;
  do {
    network::ReadResult r = body.Read(buf.subspan(total.n, limit - total.n));
    total.n += r.n;
    if (r.err) {
      total.err = r.err;
      break;
    }
  } while (total.n < enough);
  return total;
}

Result<network::Request> Downloader::newChunkRequest(
    const ContextPtr& ctx, const TaskPtr& task, const config::DownloadConfig& cfg, int64_t cursor,
    int64_t end, std::shared_ptr<network::SpeedLimiter>* task_limiter) const {
  std::string url;
  {
    std::shared_lock lock(task->StateMutex());
    url = task->FinalURL.empty() ? task->URL : task->FinalURL;
    *task_limiter = task->TaskLimiter;
  }
  auto req = network::NewRequest(ctx, "GET", url);
  if (!req) return Fail(Wrapf("创建请求失败: {}", req.error()));
  setDownloadHeaders(*req, cfg);
  range::setRangeRequestHeaders(*req, task, cursor, end);
  return req;
}

Status Downloader::downloadChunk(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file,
                                 const ChunkPtr& chunk, network::Client& client, const WriteBufferPtr& buffer,
                                 int worker) {
  int64_t cursor = chunk->Current();
  const int64_t requested_end = chunk->End();
  if (requested_end < cursor) return Ok();

  const config::DownloadConfig cfg = taskConfigSnapshot(task);
  std::shared_ptr<network::SpeedLimiter> task_limiter;
  auto req = newChunkRequest(ctx, task, cfg, cursor, requested_end, &task_limiter);
  if (!req) return Fail(req.error());
  auto trace = std::make_shared<network::ConnTrace>();
  trace->GotConn = [chunk](const network::GotConnInfo& info) { chunk->SetResolvedIP(remoteHostOf(info.RemoteAddress)); };
  req->Trace = trace;

  auto resp = client.Do(std::move(*req));
  if (!resp) {
    std::string ip = network::RemoteIPFromError(resp.error());
    if (ip.empty()) ip = chunk->GetResolvedIP();
    blacklistRemoteIPOnFailure(ip, resp.error());
    return Fail(Wrapf("HTTP 请求失败: {}", resp.error()));
  }

  bool counted_active = false;
  bool flush_at_end = buffer != nullptr;
  bool early_stop = false;
  WriteBufferPtr wbuf = buffer;
  std::shared_ptr<WorkerCuller> culler = currentCuller();
  Error result;

  // Runs the transfer; the end steps below always follow.
  auto transfer = [&]() -> Status {
    if (Status st = range::validateRangeResponse(&*resp, task, cursor, requested_end); !st) return st;
    task->ContinuousFatalCount.store(0);
    task->ActiveWorkers.fetch_add(1);
    counted_active = true;
    if (culler) culler->SetActive(worker, true);

    std::vector<char> read_buf(static_cast<size_t>(transferReadBufferSize(cfg.DiskCacheSize)));
    int64_t since_report = 0;
    while (true) {
      if (ctx->Done()) {
        saveProgress(task);
        return Fail(ctx->Err());
      }
      const int64_t end = chunk->End();
      if (end < cursor) {
        early_stop = end < requested_end;
        return Ok();
      }
      network::ReadResult r = readPiece(*resp->Body, read_buf, end - cursor + 1);
      if (r.n > 0) {
        const int64_t piece = std::min<int64_t>(static_cast<int64_t>(r.n), chunk->End() - cursor + 1);
        if (piece > 0) {
          if (Status st = network::WaitDual(ctx, GlobalLimiter, task_limiter, piece); !st) {
            saveProgress(task);
            return st;
          }
          if (Status st = EnsureAvailableDiskSpace(task->Path, piece); !st) return st;
          if (wbuf && chunk->isHedged()) {
            Debugf("[DEBUG][Worker {}] [对冲检测] 分块 {} 被标记为对冲，立即 flush WriteBuffer", worker, chunk->ID);
            if (Status st = wbuf->Flush(); !st) {
              return Fail(Wrapf("flush 缓存失败: {}", NormalizeDiskSpaceError(task->Path, st.error())));
            }
            wbuf = nullptr;
            flush_at_end = false;
          }
          ClaimResult claim = chunk->TryClaim(cursor, piece);
          if (!claim.claimed()) {
            early_stop = true;
            if (wbuf) {
              if (Status st = wbuf->Flush(); !st) {
                return Fail(
                    Wrapf("CAS 失败后 flush 写缓存失败: {}", NormalizeDiskSpaceError(task->Path, st.error())));
              }
            }
            if (claim.kind == ClaimResult::Kind::kLost) {
              Debugf(
                  "[DEBUG][Worker {}] [CAS失败] downloadChunk 竞争失败 - localCursor={}, chunk.Current={}, "
                  "已读取数据量={} 字节，退出避让",
                  worker, cursor, chunk->Current(), piece);
            }
            flush_at_end = false;
            return Ok();
          }
          const int64_t n = claim.bytes;
          std::string_view data(read_buf.data(), static_cast<size_t>(n));
          if (wbuf) {
            WriteResult w = wbuf->WriteAt(data, cursor);
            if (!w.ok()) {
              return Fail(chunkWriteFailure(*chunk, cursor, cursor + n,
                                            Wrapf("写入缓存失败: {}", NormalizeDiskSpaceError(task->Path, w.err))));
            }
            if (w.n != n) {
              return Fail(chunkWriteFailure(*chunk, cursor, cursor + n,
                                            Errorf("写入缓存不完整: wrote={} expected={}", w.n, n)));
            }
            if (Status st = wbuf->Flush(); !st) {
              return Fail(chunkWriteFailure(
                  *chunk, cursor, cursor + n,
                  Wrapf("flush 缓存失败: {}", NormalizeDiskSpaceError(task->Path, st.error()))));
            }
          } else {
            WriteResult w = file->WriteAt(data, cursor);
            if (!w.ok()) {
              return Fail(chunkWriteFailure(*chunk, cursor, cursor + n,
                                            Wrapf("写入文件失败: {}", NormalizeDiskSpaceError(task->Path, w.err))));
            }
            if (w.n != n) {
              return Fail(chunkWriteFailure(*chunk, cursor, cursor + n,
                                            Errorf("写入文件不完整: wrote={} expected={}", w.n, n)));
            }
          }
          chunk->AddDownloadedBytes(n);
          task->Downloaded.fetch_add(n);
          if (culler) culler->AddBytes(worker, n);
          cursor += n;
          if (claim.reached_end) {
            early_stop = true;
            return Ok();
          }
          since_report += n;
          if (since_report >= kProgressReportBytes) {
            saveProgress(task);
            since_report = 0;
          }
        }
      }
      if (r.err) {
        if (r.err.Is(network::ErrEOF)) {
          if (chunk->End() >= cursor) {
            return Fail(Errorf("unexpected EOF: downloaded to {}, expected > {}", cursor, chunk->End()));
          }
          saveProgress(task);
          return Ok();
        }
        return Fail(Wrapf("读取响应失败: {}", r.err));
      }
    }
  };

  Status st = transfer();
  if (!st) result = st.error();
  if (Status closed = closeRangeResponseBody(resp->Body.get(), early_stop); !closed && !result) {
    chunk->MarkResetRequired();
    result = Error::Join({ErrChunkWriteUnconfirmed, Wrapf("关闭响应流失败: {}", closed.error())});
  }
  if (counted_active) task->ActiveWorkers.fetch_sub(1);
  if (culler) culler->SetActive(worker, false);
  if (wbuf && flush_at_end) {
    if (Status flushed = wbuf->Flush(); !flushed) {
      Debugf("[DEBUG][Worker] flush 写缓存失败: {}", flushed.error());
      if (!result) result = flushed.error();
    }
  }
  if (result) return Fail(result);
  return Ok();
}

}  // namespace qorv::downloader
