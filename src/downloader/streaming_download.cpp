// The streaming road: one GET without Range, read from the first byte to
// the end on the caller's thread, decompressed on the fly when the server
// sent gzip or deflate although we asked for identity, and written
// sequentially into a truncated file. It cannot resume: every run starts
// again from the first byte.

#include <fcntl.h>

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
#include "downloader/retry.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

namespace {
constexpr const char* kStreamPausedMessage = "流式下载已暂停，需重新开始下载";

// The stream's target: created or truncated, then written at its end.
class StreamFile final : public DownloadFile {
 public:
  static Result<std::shared_ptr<DownloadFile>> Create(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
    return std::shared_ptr<DownloadFile>(new StreamFile(fd, path));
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

  Error closeDecoderAndBody() {
    std::vector<Error> failures;
    if (decoder && !decoder_closed) {
      decoder_closed = true;
      if (Status st = decoder->Close(); !st) failures.push_back(st.error());
    }
    if (body && !body_closed) {
      body_closed = true;
      if (Status st = body->Close(); !st) failures.push_back(st.error());
    }
    if (failures.empty()) return Error();
    return failures.size() == 1 ? failures.front() : Error::Join(std::move(failures));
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
}  // namespace

Status Downloader::StartStreaming(const ContextPtr& ctx, const TaskPtr& task) {
  if (Status st = ensureDownloadTaskConfig(task); !st) return st;
  const config::DownloadConfig cfg = taskConfigSnapshot(task);
  {
    std::unique_lock lock(task->StateMutex());
    task->ErrorMessage.clear();
  }
  std::shared_ptr<network::SpeedLimiter> task_limiter;
  if (cfg.SpeedLimit > 0) {
    task_limiter = network::NewSpeedLimiter(cfg.SpeedLimit);
    {
      std::unique_lock lock(task->StateMutex());
      task->TaskLimiter = task_limiter;
    }
    Debugf("[DEBUG][StartStreaming] 任务 {} 单任务限速: {} bytes/s", task->ID, cfg.SpeedLimit);
  }

  const std::string path = task->Path;
  StreamResources res;
  res.d = this;
  auto created = StreamFile::Create(path);
  if (!created) return Fail(Wrapf("创建文件失败: {}", NormalizeDiskSpaceError(path, created.error())));
  res.file = *created;

  auto client = newDownloadClient(&cfg, cfg.TargetIP);
  std::string url;
  std::string stored_coding;
  {
    std::shared_lock lock(task->StateMutex());
    url = task->FinalURL.empty() ? task->URL : task->FinalURL;
    stored_coding = task->ContentEncoding;
  }
  auto req = network::NewRequest(ctx, "GET", url);
  if (!req) return Fail(Wrapf("创建请求失败: {}", req.error()));
  setDownloadHeaders(*req, cfg);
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
  res.body = std::move(resp->Body);
  if (resp->StatusCode != 200) return Fail(Errorf("流式下载要求 200 OK，服务器返回: {}", resp->Status));

  std::string coding = NormalizeContentEncoding(resp->Headers.Get("Content-Encoding"));
  if (coding.empty()) coding = NormalizeContentEncoding(stored_coding);
  const bool compressed = !coding.empty() && IsForcedCompressedEncoding(coding);
  if (compressed) {
    {
      std::unique_lock lock(task->StateMutex());
      task->ContentEncoding = coding;
      task->TotalSize = 0;
      task->Downloaded.store(0);
      task->Progress = 0;
    }
    Logf("[Warn] 触发服务端强制压缩，启动透明解压/降级逻辑: encoding={}, url={}", coding, LogURL(request_url));
  } else if (!coding.empty()) {
    return Fail(Errorf("服务端返回暂不支持的 Content-Encoding: {}", coding));
  } else {
    std::unique_lock lock(task->StateMutex());
    task->ContentEncoding.clear();
    // The file was truncated: count from zero so progress never shows the
    // bytes of an earlier attempt.
    task->Downloaded.store(0);
    if (resp->ContentLength > 0) task->TotalSize = resp->ContentLength;
  }
  if (!compressed && resp->ContentLength > 0) {
    Debugf("[DEBUG][StartStreaming] 任务 {}: 服务器返回 Content-Length={}", task->ID, resp->ContentLength);
  }
  Logf("[StartStreaming] 任务 {}: 开始流式下载, RemoteIP={}, Status={}", task->ID, *remote_ip, resp->Status);

  std::vector<char> buf(static_cast<size_t>(transferReadBufferSize(cfg.DiskCacheSize)));
  network::BodyReader* reader = res.body.get();
  if (compressed) {
    auto decoder = WrapDecompressionReader(res.body.get(), coding);
    if (!decoder) return Fail(Wrapf("初始化响应解压失败: {}", decoder.error()));
    res.decoder = std::move(*decoder);
    reader = res.decoder.get();
  }

  int64_t written = 0;
  int64_t since_report = 0;
  while (true) {
    if (ctx->Done()) {
      pauseStream(*this, task);
      return Fail(ctx->Err());
    }
    network::ReadResult r = reader->Read(buf);
    if (r.n > 0) {
      const int64_t n = static_cast<int64_t>(r.n);
      if (Status st = network::WaitDual(ctx, GlobalLimiter, task_limiter, n); !st) {
        pauseStream(*this, task);
        return st;
      }
      if (Status st = res.file->ReserveSpace(n); !st) return st;
      WriteResult w = res.file->WriteAt(std::string_view(buf.data(), r.n), written);
      if (!w.ok()) return Fail(Wrapf("写入文件失败: {}", NormalizeDiskSpaceError(path, w.err)));
      if (w.n != n) return Fail(Errorf("写入文件不完整: wrote={} expected={}", w.n, n));
      written += n;
      task->Downloaded.fetch_add(n);
      since_report += n;
      if (since_report >= kProgressReportBytes) {
        saveProgress(task);
        since_report = 0;
      }
    }
    if (!r.err) continue;
    if (!r.err.Is(network::ErrEOF)) {
      if (ctx->Done()) {
        pauseStream(*this, task);
        return Fail(ctx->Err());
      }
      return Fail(Wrapf("读取响应失败: {}", r.err));
    }
    break;
  }

  if (Error closed = res.closeDecoderAndBody()) return Fail(Wrapf("关闭响应流失败: {}", closed));
  if (Status st = syncDownloadFile(res.file.get()); !st) {
    return Fail(Wrapf("同步文件失败: {}", NormalizeDiskSpaceError(path, st.error())));
  }
  res.file_closed = true;
  if (Status st = closeDownloadFile(res.file.get()); !st) {
    return Fail(Wrapf("关闭文件失败: {}", NormalizeDiskSpaceError(path, st.error())));
  }
  {
    std::unique_lock lock(task->StateMutex());
    task->TotalSize = written;
    task->Downloaded.store(written);
    task->Progress = 100;
    task->Status = TaskStatus::kCompleted;
    task->ErrorMessage.clear();
  }
  saveProgress(task);
  Logf("[StartStreaming] 任务 {} 流式下载完成: 实际大小={} bytes", task->ID, written);
  memory_release_.AfterStream(task->ID);
  return Ok();
}

}  // namespace qorv::downloader
