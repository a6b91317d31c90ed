// One attempt of a chunk worker over the rest of a chunk it holds: ranged
// GETs from the chunk's cursor to its end, one request window at a time,
// every piece claimed before it is written and counted only once it is in
// the file. Claimed pieces that follow each other are written together
// (a run of up to kRunBytes), so that the workers of a run do not take the
// file's write lock for every piece.

#include "downloader/chunk_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/logger.h"
#include "base/quote.h"
#include "downloader/chunk_transfer_range.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/grace_context.h"
#include "downloader/request_window.h"
#include "downloader/retry.h"
#include "downloader/retry_errors.h"
#include "network/ftp_response_body.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

namespace {
// A piece grows over several reads up to this before it is claimed.
constexpr int64_t kMinPieceBytes = 64 * 1024;
// Claimed pieces are written in runs of about this many bytes: sixteen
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

bool isFTPURL(std::string_view url) {
  return url.size() >= 4 && ToLowerASCII(url.substr(0, 4)) == "ftp:";
}

// One downloadChunk: the rest of a chunk the worker holds, over one window
// request after another on the worker's client. Lives on the worker's
// thread for one attempt.
class OwnChunkTransfer {
 public:
  OwnChunkTransfer(Downloader& d, const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file,
                   const ChunkPtr& chunk, network::Client& client, const WriteBufferPtr& buffer, int worker)
      : d_(d), ctx_(ctx), task_(task), file_(file), chunk_(chunk), client_(client), wbuf_(buffer),
        worker_(worker), cfg_(taskConfigSnapshot(task)), culler_(d.currentCuller()), cursor_(chunk->Current()),
        window_(windowedTransfer(), d.windowHistory(worker, &client)), io_(ctx, d.cancelGrace()),
        flush_at_end_(buffer != nullptr) {
    io_.SetGraceEnabled(window_.windowed());
  }

  Status Run() {
    Status st = transferWindows();
    // Whatever ended the transfer, the pieces it claimed are written and
    // counted (or given back) before it reports.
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
  // Windows only for HTTP(S) and never for a request of the whole file.
  bool windowedTransfer() const {
    return task_->Read([&](const DownloadTask& t) {
      const std::string& url = t.FinalURL.empty() ? t.URL : t.FinalURL;
      return !isFTPURL(url) && !(cursor_ == 0 && chunk_->End() >= t.TotalSize - 1);
    });
  }

  Status transferWindows() {
    while (true) {
      if (ctx_->Done()) return contextEnded();
      const int64_t end = chunk_->End();
      if (end < cursor_) return Ok();
      if (Status st = sendWindow(window_.NextEnd(cursor_, end)); !st) return st;
      // What the answer covers (a restart from byte 0 widens it).
      const int64_t window_start = cursor_;
      const int64_t window_end = response_end_;
      const SteadyTime body_start = d_.clock()->Mono();
      bool window_done = false;
      if (Status st = readWindow(window_end, &window_done); !st || !window_done) return st;
      window_.Measured(window_wait_, window_end - window_start + 1, d_.clock()->Mono() - body_start);
      d_.saveWindowHistory(worker_, &client_, window_.history());
      if (Status st = closeResponse(/*judge=*/true); !st) return st;
    }
  }

  // Sends the GET of [cursor_, window_end] and accepts its answer.
  Status sendWindow(int64_t window_end) {
    // A new answer may start the file over (restartFromZero): what an
    // earlier one brought is written first.
    if (Status st = commitRun(true); !st) return st;
    auto req = d_.newChunkRequest(io_.Get(), task_, cfg_, cursor_, window_end, &task_limiter_);
    if (!req) return Fail(req.error());
    // The wait for the answer counts from the moment a connection was
    // obtained, so dialling a new one is not taken for a round trip.
    auto sent = std::make_shared<SteadyTime>(d_.clock()->Mono());
    auto trace = std::make_shared<network::ConnTrace>();
    trace->GotConn = [chunk = chunk_, sent, clock = d_.clock()](const network::GotConnInfo& info) {
      chunk->SetResolvedIP(remoteHostOf(info.RemoteAddress));
      *sent = clock->Mono();
    };
    req->Trace = trace;
    auto resp = client_.Do(std::move(*req));
    if (!resp) {
      std::string ip = network::RemoteIPFromError(resp.error());
      if (ip.empty()) ip = chunk_->GetResolvedIP();
      blacklistRemoteIPOnFailure(ip, resp.error());
      return Fail(Wrapf("HTTP 请求失败: {}", resp.error()));
    }
    window_wait_ = d_.clock()->Mono() - *sent;
    resp_ = std::move(*resp);
    response_end_ = window_end;
    early_stop_ = false;
    if (Status st = range::validateRangeResponse(&*resp_, task_, cursor_, window_end); !st) {
      if (!mayRestartFromZero() || !range::isWholeFileIgnoringRange(*resp_, task_)) return st;
      if (Status restarted = restartFromZero(); !restarted) return restarted;
    }
    task_->ContinuousFatalCount.store(0);
    if (!counted_active_) {
      task_->ActiveWorkers.fetch_add(1);
      counted_active_ = true;
      if (culler_) culler_->SetActive(worker_, true);
    }
    if (!read_buf_) {
      read_buf_size_ = static_cast<size_t>(transferReadBufferSize(cfg_.DiskCacheSize));
      const int64_t threads = std::max<int64_t>(cfg_.ThreadCount, 1);
      run_cap_ = std::clamp<int64_t>(kRunBudgetBytes / threads, static_cast<int64_t>(read_buf_size_), kRunBytes);
      read_buf_.reset(new char[static_cast<size_t>(run_cap_)]);
    }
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
    // The answer runs to the end of the file: a pause must not wait for it.
    io_.SetGraceEnabled(false);
    return Ok();
  }

  // Reads the current window's pieces; `window_done` when all of it was
  // written and the chunk goes on after it.
  Status readWindow(int64_t window_end, bool* window_done) {
    while (true) {
      // A cancelled transfer keeps what was already sent: it reads on until
      // the window ends or the grace runs out, then reports and stops.
      if (!draining_ && ctx_->Done()) draining_ = true;
      const int64_t end = chunk_->End();
      if (end < cursor_) {
        early_stop_ = end < response_end_;
        return draining_ ? progressReported() : Ok();
      }
      if (cursor_ > window_end) {
        if (draining_) return contextEnded();
        *window_done = true;
        return Ok();
      }
      // The piece is read behind the run's bytes, at most a read buffer.
      const size_t room = std::min(read_buf_size_, static_cast<size_t>(run_cap_ - run_len_));
      network::ReadResult r = readPiece(*resp_->Body, std::span<char>(read_buf_.get() + run_len_, room),
                                        std::min(end, window_end) - cursor_ + 1);
      if (r.n > 0) {
        const int64_t piece = std::min<int64_t>(static_cast<int64_t>(r.n), chunk_->End() - cursor_ + 1);
        if (piece > 0) {
          bool stop = false;
          if (Status st = takePiece(piece, &stop); !st || stop) return st;
        }
      }
      if (r.err) return readFailed(r.err);
    }
  }

  Status readFailed(const Error& err) {
    if (draining_ || ctx_->Done()) return contextEnded();
    if (err.Is(network::ErrEOF)) {
      if (chunk_->End() >= cursor_) {
        return Fail(Errorf(ErrorCode::kUnexpectedEnd, "unexpected EOF: downloaded to {}, expected > {}", cursor_,
                           chunk_->End()));
      }
      return progressReported();
    }
    return Fail(Wrapf("读取响应失败: {}", err));
  }

  // Limiters, disk space, claim and write of one piece read at cursor_;
  // `stop` when the transfer ends after it without error.
  Status takePiece(int64_t piece, bool* stop) {
    // Bytes that already arrived are kept even when the wait was cancelled.
    if (!draining_ && !network::WaitDual(ctx_, d_.GlobalLimiter, task_limiter_, piece)) draining_ = true;
    if (Status st = file_->ReserveSpace(piece); !st) return st;
    // A hedged chunk races another transfer: its bytes go out piece by
    // piece from now on.
    if (run_cap_ > static_cast<int64_t>(read_buf_size_) && chunk_->isHedged()) {
      const int64_t behind = run_len_;
      if (Status st = commitRun(true); !st) return st;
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
    ClaimResult claim = chunk_->TryClaim(cursor_, piece);
    if (!claim.claimed()) {
      *stop = true;
      early_stop_ = true;
      // The run's pieces were claimed before: they are still ours.
      if (Status st = commitRun(true); !st) return st;
      return claimLost(claim, piece);
    }
    const int64_t n = claim.bytes;
    if (run_len_ == 0) {
      run_start_ = cursor_;
      run_since_ = d_.clock()->Mono();
    }
    run_len_ += n;
    cursor_ += n;
    if (claim.reached_end) {
      *stop = true;
      early_stop_ = true;
      // The piece that finishes the chunk brings no report of its own.
      if (Status st = commitRun(false); !st) return st;
      return draining_ ? progressReported() : Ok();
    }
    // Written when the next piece might not fit, or when it waited long.
    if (run_len_ + static_cast<int64_t>(read_buf_size_) > run_cap_ || d_.clock()->Mono() - run_since_ >= kRunMaxAge) {
      return commitRun(true);
    }
    return Ok();
  }

  // Writes the run [run_start_, run_start_ + run_len_) from the buffer and
  // counts it; a failed write gives the run's claims back (or marks the
  // chunk for a reset). `report` lets the bytes bring a progress report.
  Status commitRun(bool report) {
    if (run_len_ == 0) return Ok();
    const int64_t n = run_len_;
    run_len_ = 0;
    if (Status st = writeClaimed(std::string_view(read_buf_.get(), static_cast<size_t>(n)), run_start_, n); !st) {
      return st;
    }
    chunk_->AddDownloadedBytes(n);
    task_->Downloaded.fetch_add(n);
    if (culler_) culler_->AddBytes(worker_, n);
    const int64_t written_to = run_start_ + n;
    if (written_to - writeback_from_ >= kWritebackBytes) {
      file_->StartWriteback(writeback_from_, written_to - writeback_from_);
      writeback_from_ = written_to;
    }
    since_report_ += n;
    if (report && since_report_ >= kProgressReportBytes) {
      d_.saveProgress(task_);
      since_report_ = 0;
    }
    return Ok();
  }

  Status claimLost(const ClaimResult& claim, int64_t piece) {
    if (wbuf_) {
      if (Status st = wbuf_->Flush(); !st) {
        return Fail(Wrapf("CAS 失败后 flush 写缓存失败: {}", NormalizeDiskSpaceError(task_->Path, st.error())));
      }
    }
    if (claim.kind == ClaimResult::Kind::kLost) {
      Debugf(
          "[DEBUG][Worker {}] [CAS失败] downloadChunk 竞争失败 - localCursor={}, chunk.Current={}, "
          "已读取数据量={} 字节，退出避让",
          worker_, cursor_, chunk_->Current(), piece);
    }
    flush_at_end_ = false;
    return Ok();
  }

  // Writes the claims [at, at + n) from the buffer. They must be in the
  // file before they are counted, so they never wait in the write buffer:
  // whatever the buffer holds goes first, then the claims straight.
  Status writeClaimed(std::string_view data, int64_t at, int64_t n) {
    const std::string& path = task_->Path;
    if (wbuf_) {
      WriteResult w = wbuf_->WriteNow(data, at);
      if (!w.ok()) return claimFailed(at, n, Wrapf("写入缓存失败: {}", NormalizeDiskSpaceError(path, w.err)));
      if (w.n != n) return claimFailed(at, n, Errorf("写入缓存不完整: wrote={} expected={}", w.n, n));
      return Ok();
    }
    WriteResult w = file_->WriteAt(data, at);
    if (!w.ok()) return claimFailed(at, n, Wrapf("写入文件失败: {}", NormalizeDiskSpaceError(path, w.err)));
    if (w.n != n) return claimFailed(at, n, Errorf("写入文件不完整: wrote={} expected={}", w.n, n));
    return Ok();
  }

  Status claimFailed(int64_t at, int64_t n, const Error& err) {
    return Fail(chunkWriteFailure(*chunk_, at, at + n, err));
  }

  // The reports and the end of the transfer come after the run is written,
  // so they count every byte already claimed.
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

  int64_t cursor_;  // the local cursor: the next byte this transfer writes
  int64_t writeback_from_ = cursor_;  // first written byte whose writeback was not started
  RequestWindow window_;
  GraceContext io_;  // what the requests are bound to
  std::shared_ptr<network::SpeedLimiter> task_limiter_;
  std::optional<network::Response> resp_;  // the open window's answer
  int64_t response_end_ = 0;               // the last byte resp_ was asked for
  Duration window_wait_{0};
  int64_t since_report_ = 0;  // bytes written since the last progress report
  // One per transfer, allocated with the first answer and never cleared:
  // every byte of it is written by a read before it is used. It holds the
  // run (run_cap_ bytes); each read takes at most read_buf_size_ of it.
  std::unique_ptr<char[]> read_buf_;
  size_t read_buf_size_ = 0;
  int64_t run_cap_ = 0;
  // The run: claimed, not yet written pieces at read_buf_[0 .. run_len_),
  // for the file from run_start_.
  int64_t run_start_ = 0;
  int64_t run_len_ = 0;
  SteadyTime run_since_{};  // when its first piece was claimed
  bool counted_active_ = false;
  bool flush_at_end_;
  bool early_stop_ = false;  // resp_ is being left before its end
  bool draining_ = false;    // the attempt ended; only bytes already sent are taken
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
