// One attempt of a chunk worker over the rest of a chunk it holds: one
// ranged GET from the chunk's cursor to its end, read into a run of up to
// kRunBytes that is claimed, written and counted at once (the claim
// protocol of claimWriteAndCount over the whole run), so that the workers
// of a run neither take the file's write lock nor make a request for every
// piece.

#include "downloader/chunk_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "base/logger.h"
#include "base/quote.h"
#include "downloader/chunk_transfer_range.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/retry.h"
#include "downloader/retry_errors.h"
#include "downloader/run_task_state.h"
#include "network/ftp_response_body.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

namespace {
// A piece grows over several reads up to this before it is taken.
constexpr int64_t kMinPieceBytes = 64 * 1024;
// Read buffer of one transfer: large enough that a fast link costs few
// claims and writes, small enough that a steal (which leaves at least
// 256 KiB before the new end) never strands a piece sized before it.
constexpr int64_t kMinReadBuffer = 32 * 1024;
constexpr int64_t kMaxReadBuffer = 256 * 1024;
// Pieces that follow each other are claimed and written in runs of about
// this many bytes: sixteen
// workers writing 64 KiB pieces into one file spent a third of the
// download's CPU waiting for each other on the file's write lock.
constexpr int64_t kRunBytes = 1024 * 1024;
// The run buffers of one transfer's workers together stay within this, so
// that many connections do not multiply the memory: 16 connections get
// whole runs, 64 get a quarter each (the read buffer at least).
constexpr int64_t kRunBudgetBytes = 16 * kRunBytes;
// A run is written at the latest this long after its first piece, so that
// a slow connection's bytes are counted (progress, culling) as they come.
constexpr Duration kRunMaxAge = std::chrono::milliseconds(50);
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

Result<ClaimResult> claimWriteAndCount(const PieceOwner& owner, int64_t cursor, std::string_view data,
                                       const PieceWriter& write, std::string_view what, const std::string& path) {
  ClaimResult claim = owner.chunk.TryClaim(cursor, static_cast<int64_t>(data.size()));
  if (!claim.claimed()) return claim;
  const int64_t n = claim.bytes;
  WriteResult w = write(data.substr(0, static_cast<size_t>(n)), cursor);
  if (!w.ok()) {
    return Fail(chunkWriteFailure(owner.chunk, cursor, cursor + n,
                                  Wrapf("{}失败: {}", what, NormalizeDiskSpaceError(path, w.err))));
  }
  if (w.n != n) {
    return Fail(chunkWriteFailure(owner.chunk, cursor, cursor + n,
                                  Errorf("{}不完整: wrote={} expected={}", what, w.n, n)));
  }
  owner.chunk.AddDownloadedBytes(n);
  owner.task.Downloaded.fetch_add(n);
  if (owner.culler) owner.culler->AddBytes(owner.worker, n);
  return claim;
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

int64_t transferReadBufferSize(int64_t disk_cache_size) {
  if (disk_cache_size <= 0) return kMinReadBuffer;
  return std::clamp<int64_t>(disk_cache_size / 16, kMinReadBuffer, kMaxReadBuffer);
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
  std::string url = task->Read([&](const DownloadTask& t) {
    *task_limiter = t.TaskLimiter;
    return t.FinalURL.empty() ? t.URL : t.FinalURL;
  });
  auto req = network::NewRequest(ctx, "GET", url);
  if (!req) return Fail(Wrapf("创建请求失败: {}", req.error()));
  setDownloadHeaders(*req, cfg);
  range::setRangeRequestHeaders(*req, task, cursor, end);
  return req;
}

namespace {

// A transfer asks the system to start writing its bytes to the disk every
// this many, so that the run's final sync does not have to write the whole
// file at the end while nothing else happens.
constexpr int64_t kWritebackBytes = 8 * 1024 * 1024;

// One downloadChunk: the rest of a chunk the worker holds, over one ranged
// GET on the worker's client. Lives on the worker's thread for one attempt.
class OwnChunkTransfer {
 public:
  OwnChunkTransfer(Downloader& d, const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file,
                   const ChunkPtr& chunk, network::Client& client, const WriteBufferPtr& buffer, int worker)
      : d_(d), ctx_(ctx), task_(task), file_(file), chunk_(chunk), client_(client), wbuf_(buffer),
        worker_(worker), cfg_(taskConfigSnapshot(task)), culler_(d.currentCuller()), cursor_(chunk->Current()),
        flush_at_end_(buffer != nullptr) {}

  Status Run() {
    Status st = transfer();
    // Whatever ended the transfer, the run it read is claimed, written and
    // counted (or dropped, when its claim is lost) before it reports.
    if (Status committed = commitRun(false); !committed) st = committed;
    Error result = st ? Error() : st.error();
    if (Status closed = closeResponse(/*judge=*/!result); !closed) result = closed.error();
    if (counted_active_) task_->ActiveWorkers.fetch_sub(1);
    if (culler_) culler_->SetActive(worker_, false);
    if (wbuf_ && flush_at_end_) {
      if (Status flushed = wbuf_->Flush(); !flushed) {
        Debugf("[DEBUG][Worker] flush 写缓存失败: {}", flushed.error());
        if (!result) result = flushed.error();
      }
    }
    if (result) return Fail(result);
    return Ok();
  }

 private:
  Status transfer() {
    if (ctx_->Done()) return contextEnded();
    const int64_t end = chunk_->End();
    if (end < cursor_) return Ok();
    if (Status st = sendRequest(end); !st) return st;
    return readBody();
  }

  // Sends the GET of [cursor_, end] (the whole rest of the chunk: a steal
  // lowers the chunk's End under the transfer, which then stops there) and
  // accepts its answer.
  Status sendRequest(int64_t end) {
    auto req = d_.newChunkRequest(ctx_, task_, cfg_, cursor_, end, &task_limiter_);
    if (!req) return Fail(req.error());
    auto trace = std::make_shared<network::ConnTrace>();
    trace->GotConn = [chunk = chunk_](const network::GotConnInfo& info) {
      chunk->SetResolvedIP(remoteHostOf(info.RemoteAddress));
    };
    req->Trace = trace;
    auto resp = client_.Do(std::move(*req));
    if (!resp) {
      std::string ip = network::RemoteIPFromError(resp.error());
      if (ip.empty()) ip = chunk_->GetResolvedIP();
      blacklistRemoteIPOnFailure(ip, resp.error());
      return Fail(Wrapf("HTTP 请求失败: {}", resp.error()));
    }
    resp_ = std::move(*resp);
    response_end_ = end;
    if (Status st = range::validateRangeResponse(&*resp_, task_, cursor_, end); !st) {
      if (!mayRestartFromZero() || !range::isWholeFileIgnoringRange(*resp_, task_)) return st;
      if (Status restarted = restartFromZero(); !restarted) return restarted;
    }
    task_->ContinuousFatalCount.store(0);
    task_->ActiveWorkers.fetch_add(1);
    counted_active_ = true;
    if (culler_) culler_->SetActive(worker_, true);
    read_buf_size_ = static_cast<size_t>(transferReadBufferSize(cfg_.DiskCacheSize));
    const int64_t threads = std::max<int64_t>(cfg_.ThreadCount, 1);
    run_cap_ = std::clamp<int64_t>(kRunBudgetBytes / threads, static_cast<int64_t>(read_buf_size_), kRunBytes);
    read_buf_.reset(new char[static_cast<size_t>(run_cap_)]);
    return Ok();
  }

  // A server that cannot resume answers a ranged retry with the whole file.
  // Its body can be taken from byte 0 only when this transfer is the file's
  // one writer: a single worker (no steal, no hedge) on the one chunk that
  // covers the file.
  bool mayRestartFromZero() const {
    if (cursor_ == 0 || chunk_->Start != 0 || cfg_.ThreadCount > 1) return false;
    return chunk_->End() >= task_->CurrentTotalSize() - 1;
  }

  // Drops the chunk's progress and the file's old bytes and takes the
  // current answer from its first byte.
  Status restartFromZero() {
    const int64_t dropped = chunk_->DownloadedBytes();
    Logf("[Warn] 任务 {} 的服务器忽略 Range 返回整个文件，从第 0 字节重新下载（丢弃已下载的 {} 字节）", task_->ID,
         dropped);
    chunk_->StoreCurrent(0);
    chunk_->StoreDownloadedBytes(0);
    task_->Downloaded.fetch_sub(dropped);
    cursor_ = 0;
    writeback_from_ = 0;
    since_report_ = 0;
    response_end_ = chunk_->End();
    // The stored progress forgets the old bytes before the file loses them,
    // so a crash in between never pairs confirmed bytes with a cut file.
    d_.saveProgress(task_);
    Status cut = file_->Truncate(0);
    if (cut) cut = file_->Truncate(chunk_->End() + 1);
    if (!cut) return Fail(Wrapf("截断文件失败: {}", NormalizeDiskSpaceError(task_->Path, cut.error())));
    return Ok();
  }

  // Reads the answer's pieces into the run until the chunk ends (maybe at a
  // End a steal lowered), the claim is lost, the body fails or the attempt
  // ends.
  Status readBody() {
    while (true) {
      if (ctx_->Done()) return contextEnded();
      // The next read lands behind the run.
      const int64_t at = cursor_ + run_len_;
      const int64_t end = chunk_->End();
      if (end < at) {
        // The run's claim is cut at End; what lies beyond is another chunk's.
        early_stop_ = end < response_end_;
        return commitRun(false);
      }
      const size_t room = std::min(read_buf_size_, static_cast<size_t>(run_cap_ - run_len_));
      network::ReadResult r =
          readPiece(*resp_->Body, std::span<char>(read_buf_.get() + run_len_, room), end - at + 1);
      if (r.n > 0) {
        const int64_t piece = std::min<int64_t>(static_cast<int64_t>(r.n), chunk_->End() - at + 1);
        if (piece > 0) {
          if (Status st = takePiece(piece); !st || stopped_) return st;
        }
      }
      if (r.err) return readFailed(r.err);
    }
  }

  Status readFailed(const Error& err) {
    if (ctx_->Done()) return contextEnded();
    // Bytes read before the end or the failure are still good.
    if (Status st = commitRun(false); !st || stopped_) return st;
    if (err.Is(network::ErrEOF)) {
      if (chunk_->End() >= cursor_) {
        return Fail(Errorf(ErrorCode::kUnexpectedEnd, "unexpected EOF: downloaded to {}, expected > {}", cursor_,
                           chunk_->End()));
      }
      return progressReported();
    }
    return Fail(Wrapf("读取响应失败: {}", err));
  }

  // Limiters and disk space of one piece read behind the run, which it
  // joins; the run is committed when it is full, old, or reaches the
  // chunk's end.
  Status takePiece(int64_t piece) {
    // Bytes that already arrived are kept even when the wait was cancelled:
    // the context check of the next round commits them and stops.
    bool cancelled = !network::WaitDual(ctx_, d_.GlobalLimiter, task_limiter_, piece);
    if (Status st = file_->ReserveSpace(piece); !st) return st;
    // A hedged chunk races another transfer: its bytes go out piece by
    // piece from now on, so the race is decided by what each has read.
    if (run_cap_ > static_cast<int64_t>(read_buf_size_) && chunk_->isHedged()) {
      const int64_t behind = run_len_;
      if (Status st = commitRun(true); !st || stopped_) return st;
      // The piece read behind the run goes to the buffer's start.
      if (behind > 0) std::memmove(read_buf_.get(), read_buf_.get() + behind, static_cast<size_t>(piece));
      run_cap_ = static_cast<int64_t>(read_buf_size_);
    }
    if (wbuf_ && chunk_->isHedged()) {
      Debugf("[DEBUG][Worker {}] [对冲检测] 分块 {} 被标记为对冲，立即 flush WriteBuffer", worker_, chunk_->ID);
      if (Status st = wbuf_->Flush(); !st) {
        return Fail(Wrapf("flush 缓存失败: {}", NormalizeDiskSpaceError(task_->Path, st.error())));
      }
      wbuf_ = nullptr;
      flush_at_end_ = false;
    }
    if (run_len_ == 0) run_since_ = d_.clock()->Mono();
    run_len_ += piece;
    if (cursor_ + run_len_ > chunk_->End()) {
      // The piece that finishes the chunk brings no report of its own.
      return commitRun(false);
    }
    // Written when the next piece might not fit, when it waited long, or
    // when the attempt is ending.
    if (cancelled || run_len_ + static_cast<int64_t>(read_buf_size_) > run_cap_ ||
        d_.clock()->Mono() - run_since_ >= kRunMaxAge) {
      return commitRun(true);
    }
    return Ok();
  }

  // Claims the run [cursor_, cursor_ + run_len_) on the chunk, writes what
  // the claim granted and counts it (claimWriteAndCount). A lost or
  // finished claim drops the run and stops the transfer quietly; a failed
  // write gives the claim back (or marks the chunk for a reset). `report`
  // lets the bytes bring a progress report.
  Status commitRun(bool report) {
    if (run_len_ == 0) return Ok();
    const std::string_view run(read_buf_.get(), static_cast<size_t>(run_len_));
    run_len_ = 0;
    const bool buffered = wbuf_ != nullptr;
    PieceWriter write = [this, buffered](std::string_view data, int64_t offset) {
      // Claimed bytes must be in the file before they are counted, so they
      // never wait in the write buffer: whatever it holds goes first, then
      // the run straight.
      return buffered ? wbuf_->WriteNow(data, offset) : file_->WriteAt(data, offset);
    };
    auto claimed = claimWriteAndCount(PieceOwner{*chunk_, *task_, culler_.get(), worker_}, cursor_, run, write,
                                      buffered ? "写入缓存" : "写入文件", task_->Path);
    if (!claimed) return Fail(claimed.error());
    const ClaimResult& claim = *claimed;
    if (!claim.claimed()) {
      stopped_ = true;
      early_stop_ = true;
      if (claim.kind == ClaimResult::Kind::kLost) return claimLost(static_cast<int64_t>(run.size()));
      return Ok();
    }
    cursor_ += claim.bytes;
    if (cursor_ - writeback_from_ >= kWritebackBytes) {
      file_->StartWriteback(writeback_from_, cursor_ - writeback_from_);
      writeback_from_ = cursor_;
    }
    if (claim.reached_end) {
      stopped_ = true;
      early_stop_ = true;
      return Ok();
    }
    since_report_ += claim.bytes;
    if (report && since_report_ >= kProgressReportBytes) {
      d_.saveProgress(task_);
      since_report_ = 0;
    }
    return Ok();
  }

  Status claimLost(int64_t read) {
    flush_at_end_ = false;
    if (wbuf_) {
      if (Status st = wbuf_->Flush(); !st) {
        return Fail(Wrapf("CAS 失败后 flush 写缓存失败: {}", NormalizeDiskSpaceError(task_->Path, st.error())));
      }
    }
    Debugf(
        "[DEBUG][Worker {}] [CAS失败] downloadChunk 竞争失败 - localCursor={}, chunk.Current={}, "
        "已读取数据量={} 字节，退出避让",
        worker_, cursor_, chunk_->Current(), read);
    return Ok();
  }

  // The reports and the end of the transfer come after the run is written,
  // so they count every byte already read.
  Status progressReported() {
    if (Status st = commitRun(false); !st) return st;
    d_.saveProgress(task_);
    return Ok();
  }

  Status contextEnded() {
    if (Status st = commitRun(false); !st) return st;
    d_.saveProgress(task_);
    return Fail(ctx_->Err());
  }

  // Closes the current response. When `judge`, the transfer ended without
  // error and a failed close means the written bytes cannot be trusted,
  // unless the run ended meanwhile because every byte was confirmed: the
  // close was then cut short (an FTP final reply never read), not refused.
  // After a failed or cancelled transfer the close only releases the
  // connection: what it reports says nothing about the bytes confirmed
  // before (an FTP server always reports the abort of a transfer left in
  // the middle), and those bytes are kept.
  Status closeResponse(bool judge) {
    if (!resp_) return Ok();
    Status closed = closeRangeResponseBody(resp_->Body.get(), early_stop_);
    resp_.reset();
    if (closed || !judge || closeCutByRunEnd(*ctx_)) return Ok();
    chunk_->MarkResetRequired();
    return Fail(Error::Join({ErrChunkWriteUnconfirmed, Wrapf("关闭响应流失败: {}", closed.error())}));
  }

  // Set at construction.
  Downloader& d_;
  const ContextPtr& ctx_;
  const TaskPtr& task_;
  const FilePtr& file_;
  const ChunkPtr& chunk_;
  network::Client& client_;
  WriteBufferPtr wbuf_;  // dropped when the chunk becomes hedged
  const int worker_;
  const config::DownloadConfig cfg_;
  const std::shared_ptr<WorkerCuller> culler_;

  // The local cursor: the next byte this transfer claims. The run's bytes
  // follow it unclaimed.
  int64_t cursor_;
  int64_t writeback_from_ = cursor_;  // first written byte whose writeback was not started
  std::shared_ptr<network::SpeedLimiter> task_limiter_;
  std::optional<network::Response> resp_;  // the answer being read
  int64_t response_end_ = 0;               // the last byte resp_ was asked for
  int64_t since_report_ = 0;               // bytes written since the last progress report
  // Allocated with the answer: every byte of it is written by a read before
  // it is used. It holds the run (run_cap_ bytes); each read takes at most
  // read_buf_size_ of it.
  std::unique_ptr<char[]> read_buf_;
  size_t read_buf_size_ = 0;
  int64_t run_cap_ = 0;
  // The run: pieces read for [cursor_, cursor_ + run_len_), at
  // read_buf_[0 .. run_len_), neither claimed nor written yet, so that
  // nothing of them is confirmed or owned until the one claim and write
  // that commit them.
  int64_t run_len_ = 0;
  SteadyTime run_since_{};  // when its first piece arrived
  bool counted_active_ = false;
  bool flush_at_end_;
  bool early_stop_ = false;  // resp_ is being left before its end
  bool stopped_ = false;     // the chunk is finished or its claim was lost: nothing more to write
};

}  // namespace

Status Downloader::downloadChunk(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file,
                                 const ChunkPtr& chunk, network::Client& client, const WriteBufferPtr& buffer,
                                 int worker) {
  if (chunk->End() < chunk->Current()) return Ok();
  OwnChunkTransfer transfer(*this, ctx, task, file, chunk, client, buffer, worker);
  return transfer.Run();
}

}  // namespace qorv::downloader
