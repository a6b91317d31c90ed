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
#include "downloader/run_task_state.h"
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

// The reading of one hedged answer, on the hedging worker's thread.
class HedgeRead {
 public:
  HedgeRead(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file, const ChunkPtr& chunk, int worker,
            int64_t cursor, int64_t requested_end, std::shared_ptr<network::SpeedLimiter> global_limiter,
            std::shared_ptr<network::SpeedLimiter> task_limiter, std::shared_ptr<WorkerCuller> culler)
      : ctx_(ctx), task_(task), file_(file), chunk_(chunk), worker_(worker), cursor_(cursor),
        requested_end_(requested_end), global_limiter_(std::move(global_limiter)),
        task_limiter_(std::move(task_limiter)), culler_(std::move(culler)) {}

  // Checks the answer, then reads and writes its pieces until the chunk
  // ends, the race is lost or the body fails.
  Status Run(network::Response& resp) {
    if (cursorMoved(worker_, cursor_, *chunk_, "HTTP响应后检查", "立即退出")) return stopEarly();
    if (Status st = range::validateRangeResponse(&resp, task_, cursor_, requested_end_); !st) return st;
    if (cursorMoved(worker_, cursor_, *chunk_, "预检查", "立即退出")) return stopEarly();
    if (culler_) {
      culler_->SetActive(worker_, true);
      marked_active_ = true;
    }
    std::vector<char> read_buf(static_cast<size_t>(kHedgeReadBuffer));
    while (true) {
      if (ctx_->Done()) return Fail(ctx_->Err());
      const int64_t end = chunk_->End();
      if (end < cursor_) {
        early_stop_ = end < requested_end_;
        return Ok();
      }
      if (cursorMoved(worker_, cursor_, *chunk_, "读取前检查", "退出避免读取")) return stopEarly();
      network::ReadResult r = readPiece(*resp.Body, read_buf, end - cursor_ + 1);
      if (r.n > 0) {
        const int64_t piece = std::min<int64_t>(static_cast<int64_t>(r.n), chunk_->End() - cursor_ + 1);
        if (piece > 0) {
          bool stop = false;
          if (Status st = takePiece(std::string_view(read_buf.data(), static_cast<size_t>(piece)), &stop);
              !st || stop) {
            return st;
          }
        }
      }
      if (r.err) return readEnded(r.err);
    }
  }

  bool early_stop() const { return early_stop_; }
  bool marked_active() const { return marked_active_; }

 private:
  Status stopEarly() {
    early_stop_ = true;
    return Ok();
  }

  // Limiters, disk space, claim and write of one piece read at cursor_;
  // `stop` when the hedge ends after it without error.
  Status takePiece(std::string_view data, bool* stop) {
    const auto piece = static_cast<int64_t>(data.size());
    if (Status st = network::WaitDual(ctx_, global_limiter_, task_limiter_, piece); !st) return st;
    if (Status st = file_->ReserveSpace(piece); !st) return st;
    *stop = true;
    if (cursorMoved(worker_, cursor_, *chunk_, "游标过时", {}, piece)) return stopEarly();
    auto claimed = claimWriteAndCount(
        PieceOwner{*chunk_, *task_, culler_.get(), worker_}, cursor_, data,
        [f = file_.get()](std::string_view bytes, int64_t offset) { return f->WriteAt(bytes, offset); },
        "对冲写入文件", task_->Path);
    if (!claimed) return Fail(claimed.error());
    const ClaimResult& claim = *claimed;
    if (!claim.claimed()) {
      if (claim.kind == ClaimResult::Kind::kLost) {
        Debugf(
            "[DEBUG][Worker {}] [CAS失败] hedgedDownload 竞争失败 - localCursor={}, chunk.Current={}, "
            "已读取数据量={} 字节，退出避让",
            worker_, cursor_, chunk_->Current(), piece);
      }
      return stopEarly();
    }
    const int64_t n = claim.bytes;
    Debugf("[DEBUG][Worker {}] [对冲成功] 成功抢占并写入 {} 字节 (进度 {} -> {}, 分块 {})", worker_, n, cursor_,
           cursor_ + n, chunk_->ID);
    cursor_ += n;
    if (claim.reached_end) {
      Debugf("[DEBUG][Worker {}] 对冲请求成功完成: 分块 {}", worker_, chunk_->ID);
      return stopEarly();
    }
    *stop = false;
    return Ok();
  }

  Status readEnded(const Error& err) {
    if (!err.Is(network::ErrEOF)) return Fail(Wrapf("读取响应失败 (hedged): {}", err));
    if (chunk_->End() >= cursor_) {
      return Fail(Errorf(ErrorCode::kUnexpectedEnd, "unexpected EOF in hedged request: downloaded to {}, expected > {}",
                         cursor_, chunk_->End()));
    }
    Debugf("[DEBUG][Worker {}] 对冲请求成功完成: 分块 {}", worker_, chunk_->ID);
    return Ok();
  }

  const ContextPtr& ctx_;
  const TaskPtr& task_;
  const FilePtr& file_;
  const ChunkPtr& chunk_;
  const int worker_;
  int64_t cursor_;  // the next byte this hedge writes
  const int64_t requested_end_;
  const std::shared_ptr<network::SpeedLimiter> global_limiter_;
  const std::shared_ptr<network::SpeedLimiter> task_limiter_;
  const std::shared_ptr<WorkerCuller> culler_;
  bool early_stop_ = false;  // the body is left before its end
  bool marked_active_ = false;
};
}  // namespace

Status Downloader::hedgedDownloadChunk(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file,
                                       const ChunkPtr& chunk, network::Client& client, int worker) {
  const int64_t cursor = chunk->Current();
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

  std::shared_ptr<WorkerCuller> culler = currentCuller();
  HedgeRead read(ctx, task, file, chunk, worker, cursor, requested_end, GlobalLimiter, task_limiter, culler);
  Status st = read.Run(*resp);
  Error result = st ? Error() : st.error();
  if (Status closed = closeRangeResponseBody(resp->Body.get(), read.early_stop());
      !closed && !result && !closeCutByRunEnd(*ctx)) {
    chunk->MarkResetRequired();
    result = Error::Join({ErrChunkWriteUnconfirmed, Wrapf("关闭响应流失败 (hedged): {}", closed.error())});
  }
  if (read.marked_active() && culler) culler->SetActive(worker, false);
  if (result) return Fail(result);
  return Ok();
}

}  // namespace qorv::downloader
