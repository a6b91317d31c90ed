#pragma once
// Small HTTP/FTP task records for manager tests, the crash helper and the
// benchmarks.

#include <memory>
#include <string>

#include "base/time_format.h"
#include "config/download_config.h"
#include "downloader/download_task.h"

namespace qorv::manager::testing {

// The default request options as the settings' documentation gives them,
// written out field by field: tests compare against this, not against
// config::DefaultConfig(), which is part of what they check.
inline config::DownloadConfig DocumentedDefaultConfig() {
  config::DownloadConfig c;
  c.UserAgent = "Ondrel Download Manager/1.0";
  c.NoUserAgent = false;
  c.TLSFingerprint = "chrome";
  c.ValidateCertificate = true;
  c.ConnectionTimeout = std::chrono::seconds(10);
  c.ReadTimeout = std::chrono::seconds(30);
  c.BufferSize = 65536;
  c.NetworkProtocol = "auto";
  c.ThreadCount = 8;
  c.SmartChunking = true;
  c.HedgedRequestEnabled = true;
  c.SpeedLimit = 0;
  c.DiskCacheSize = 0;
  c.ProxyType = config::ProxyType::kNone;
  c.ProxyPort = 0;
  c.FTPPassiveMode = true;
  return c;
}

// A task of `chunks` equal chunks over `total` bytes, `confirmed` bytes
// written into each chunk, in `status`.
inline downloader::TaskPtr MakeTask(const std::string& id, downloader::TaskStatus status,
                                    int64_t total = 4 << 20, int chunks = 4,
                                    int64_t confirmed = 0, const std::string& path = "/nonexistent/file.bin") {
  auto t = downloader::NewDownloadTask(id, "http://127.0.0.1/" + id, path,
                                       WallTime(std::chrono::seconds(1'700'000'000)));
  t->FileName = "file.bin";
  t->TotalSize = total;
  t->Status = status;
  int64_t size = total / chunks;
  int64_t sum = 0;
  for (int i = 0; i < chunks; ++i) {
    int64_t start = i * size;
    int64_t end = i == chunks - 1 ? total - 1 : start + size - 1;
    auto c = std::make_shared<downloader::Chunk>(i, start, end);
    c->Status = status == downloader::TaskStatus::kDownloading ? downloader::ChunkStatus::kDownloading
                                                               : downloader::ChunkStatus::kPending;
    c->StoreDownloadedBytes(confirmed);
    c->StoreCurrent(start + confirmed);
    sum += confirmed;
    t->Chunks.push_back(c);
  }
  t->ChunksNull = t->Chunks.empty();
  t->Downloaded.store(sum);
  t->Progress = total > 0 ? static_cast<double>(sum) * 100 / static_cast<double>(total) : 0;
  return t;
}

}  // namespace qorv::manager::testing
