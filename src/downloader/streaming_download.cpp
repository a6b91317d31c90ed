// The streaming road: one GET without Range, read from the first byte to
// the end on the caller's thread, decompressed on the fly when the server
// sent gzip or deflate although we asked for identity, and written
// sequentially into a truncated file. It cannot resume: every run starts
// again from the first byte.

#include <algorithm>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "base/quote.h"
#include "downloader/chunk_transfer.h"
#include "downloader/content_encoding.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/memory_release.h"
#include "downloader/preallocate.h"
#include "downloader/resume.h"
#include "downloader/retry.h"
#include "downloader/run_task_state.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

namespace {
constexpr const char* kStreamPausedMessage = "流式下载已暂停，需重新开始下载";

// The stream's target: created or truncated, then written at its end.
class StreamFile final : public DownloadFile {
 public:
  static Result<std::shared_ptr<DownloadFile>> Create(const std::string& path, FileClaim claim, std::string_view owner) {
    auto fd = CreateTargetFile(path, claim, owner);
    if (!fd) return Fail(fd.error());
    return std::shared_ptr<DownloadFile>(new StreamFile(*fd, path));
  }

 private:
  StreamFile(int fd, std::string path) : DownloadFile(fd, std::move(path)) {}
};

// Closes each of the stream's resources once, on every way out.
struct StreamResources {
  const Downloader* d = nullptr;
  FilePtr file;
  bool file_closed = false;
  std::unique_ptr<network::BodyReader> body;
  bool body_closed = false;
  std::unique_ptr<network::BodyReader> decoder;
  bool decoder_closed = false;

  Status closeDecoderAndBody() {
    std::vector<Error> failures;
    if (decoder && !decoder_closed) {
      decoder_closed = true;
      if (Status st = decoder->Close(); !st) failures.push_back(st.error());
    }
    if (body && !body_closed) {
      body_closed = true;
      if (Status st = body->Close(); !st) failures.push_back(st.error());
    }
    if (failures.empty()) return Ok();
    return Fail(failures.size() == 1 ? failures.front() : Error::Join(std::move(failures)));
  }
  ~StreamResources() {
    (void)closeDecoderAndBody();
    if (file && !file_closed && !file->IsClosed()) (void)d->closeDownloadFile(file.get());
  }
};

void pauseStream(const Downloader& d, const TaskPtr& task) {
  setTaskStatusAndError(task, TaskStatus::kPaused, kStreamPausedMessage);
  d.saveProgress(task);
}

// One streaming run, step by step, on the caller's thread.
class StreamRun {
 public:
  StreamRun(Downloader& d, const ContextPtr& ctx, const TaskPtr& task)
      : d_(d), ctx_(ctx), task_(task), cfg_(taskConfigSnapshot(task)), path_(task->Path) {
    res_.d = &d;
  }

  // The task's own limiter and the truncated file.
  Status Open() {
    task_->ClearError();
    if (cfg_.SpeedLimit > 0) {
      task_limiter_ = network::NewSpeedLimiter(cfg_.SpeedLimit);
      task_->SetTaskLimiter(task_limiter_);
      Debugf("[DEBUG][StartStreaming] 任务 {} 单任务限速: {} bytes/s", task_->ID, cfg_.SpeedLimit);
    }
    const FileClaim claim = targetFileClaim(task_);
    auto created = StreamFile::Create(path_, claim, task_->ID);
    if (!created) return Fail(Wrapf("创建文件失败: {}", NormalizeDiskSpaceError(path_, created.error())));
    res_.file = *created;
    if (claim == FileClaim::kNew) d_.markTargetFileCreated(task_);
    return Ok();
  }

  // The GET and its answer: a 200 whose coding the run can take.
  Status Request() {
    auto client = d_.newDownloadClient(&cfg_, cfg_.TargetIP);
    const std::string stored_coding = task_->Read([](const DownloadTask& t) { return t.ContentEncoding; });
    auto req = network::NewRequest(ctx_, "GET", task_->RequestURL());
    if (!req) return Fail(Wrapf("创建请求失败: {}", req.error()));
    d_.setDownloadHeaders(*req, cfg_);
    auto remote_ip = std::make_shared<std::string>();
    auto trace = std::make_shared<network::ConnTrace>();
    trace->GotConn = [remote_ip](const network::GotConnInfo& info) { *remote_ip = remoteHostOf(info.RemoteAddress); };
    req->Trace = trace;
    const std::string request_url = req->Url.Redacted();

    auto resp = client->Do(std::move(*req));
    if (!resp) {
      std::string ip = network::RemoteIPFromError(resp.error());
      if (ip.empty()) ip = *remote_ip;
      blacklistRemoteIPOnFailure(ip, resp.error());
      return Fail(Wrapf("HTTP 请求失败: {}", resp.error()));
    }
    res_.body = std::move(resp->Body);
    if (resp->StatusCode != 200) return Fail(Errorf("流式下载要求 200 OK，服务器返回: {}", resp->Status));
    std::string coding = NormalizeContentEncoding(resp->Headers.Get("Content-Encoding"));
    if (coding.empty()) coding = NormalizeContentEncoding(stored_coding);
    if (Status st = takeCoding(coding, resp->ContentLength, request_url); !st) return st;
    Logf("[StartStreaming] 任务 {}: 开始流式下载, RemoteIP={}, Status={}", task_->ID, *remote_ip, resp->Status);
    return Ok();
  }

  // Copies the body into the file; gives the bytes written.
  Result<int64_t> Copy() {
    std::vector<char> buf(static_cast<size_t>(transferReadBufferSize(cfg_.DiskCacheSize)));
    network::BodyReader* reader = res_.decoder ? res_.decoder.get() : res_.body.get();
    int64_t written = 0;
    int64_t since_report = 0;
    while (true) {
      if (ctx_->Done()) return paused(ctx_->Err());
      network::ReadResult r = reader->Read(buf);
      if (r.n > 0) {
        const int64_t n = static_cast<int64_t>(r.n);
        if (Status st = network::WaitDual(ctx_, d_.GlobalLimiter, task_limiter_, n); !st) return paused(st.error());
        if (Status st = res_.file->ReserveSpace(n); !st) return Fail(st.error());
        WriteResult w = res_.file->WriteAt(std::string_view(buf.data(), r.n), written);
        if (!w.ok()) return Fail(Wrapf("写入文件失败: {}", NormalizeDiskSpaceError(path_, w.err)));
        if (w.n != n) return Fail(Errorf("写入文件不完整: wrote={} expected={}", w.n, n));
        written += n;
        task_->Downloaded.fetch_add(n);
        since_report += n;
        if (since_report >= kProgressReportBytes) {
          d_.saveProgress(task_);
          since_report = 0;
        }
      }
      if (!r.err) continue;
      if (r.err.Is(network::ErrEOF)) return written;
      if (ctx_->Done()) return paused(ctx_->Err());
      return Fail(Wrapf("读取响应失败: {}", r.err));
    }
  }

  // The answer's stream, then the file: synced and closed.
  Status Close() {
    if (Status closed = res_.closeDecoderAndBody(); !closed) {
      return Fail(Wrapf("关闭响应流失败: {}", closed.error()));
    }
    if (Status st = d_.syncDownloadFile(res_.file.get()); !st) {
      return Fail(Wrapf("同步文件失败: {}", NormalizeDiskSpaceError(path_, st.error())));
    }
    res_.file_closed = true;
    if (Status st = d_.closeDownloadFile(res_.file.get()); !st) {
      return Fail(Wrapf("关闭文件失败: {}", NormalizeDiskSpaceError(path_, st.error())));
    }
    return Ok();
  }

 private:
  // A compressed answer is decoded on the fly and its size is unknown; a
  // plain one restarts the count (the file was truncated) at its length.
  Status takeCoding(const std::string& coding, int64_t content_length, const std::string& request_url) {
    const bool compressed = !coding.empty() && IsForcedCompressedEncoding(coding);
    if (!compressed && !coding.empty()) return Fail(Errorf("服务端返回暂不支持的 Content-Encoding: {}", coding));
    if (!compressed) {
      task_->Update([&](DownloadTask& t) {
        t.ContentEncoding.clear();
        // Count from zero so progress never shows the bytes of an earlier
        // attempt.
        t.Downloaded.store(0);
        if (content_length > 0) t.TotalSize = content_length;
      });
      if (content_length > 0) {
        Debugf("[DEBUG][StartStreaming] 任务 {}: 服务器返回 Content-Length={}", task_->ID, content_length);
      }
      return Ok();
    }
    task_->Update([&](DownloadTask& t) {
      t.ContentEncoding = coding;
      t.TotalSize = 0;
      t.Downloaded.store(0);
      t.Progress = 0;
    });
    Logf("[Warn] 触发服务端强制压缩，启动透明解压/降级逻辑: encoding={}, url={}", coding, LogURL(request_url));
    auto decoder = WrapDecompressionReader(res_.body.get(), coding);
    if (!decoder) return Fail(Wrapf("初始化响应解压失败: {}", decoder.error()));
    res_.decoder = std::move(*decoder);
    return Ok();
  }

  std::unexpected<Error> paused(const Error& err) {
    pauseStream(d_, task_);
    return Fail(err);
  }

  Downloader& d_;
  const ContextPtr& ctx_;
  const TaskPtr& task_;
  const config::DownloadConfig cfg_;
  const std::string path_;
  std::shared_ptr<network::SpeedLimiter> task_limiter_;
  StreamResources res_;  // closed on every way out
};
}  // namespace

Status Downloader::StartStreaming(const ContextPtr& ctx, const TaskPtr& task) {
  if (Status st = ensureDownloadTaskConfig(task); !st) return st;
  StreamRun run(*this, ctx, task);
  if (Status st = run.Open(); !st) return st;
  if (Status st = run.Request(); !st) return st;
  Result<int64_t> written = run.Copy();
  if (!written) return Fail(written.error());
  if (Status st = run.Close(); !st) return st;
  task->Update([n = *written](DownloadTask& t) {
    t.TotalSize = n;
    t.Downloaded.store(n);
    t.Progress = 100;
    t.Status = TaskStatus::kCompleted;
    t.ErrorMessage.clear();
  });
  saveProgress(task);
  Logf("[StartStreaming] 任务 {} 流式下载完成: 实际大小={} bytes", task->ID, *written);
  memory_release_.AfterStream(task->ID);
  return Ok();
}

}  // namespace qorv::downloader
