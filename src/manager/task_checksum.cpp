// Checksum operations on a task's file: a verification against an expected
// digest and a cancellable digest computation, each on the caller's thread
// while its registration in ChecksumJobs lets it be cancelled and awaited.

#include "base/logger.h"
#include "manager/download_manager.h"

namespace qorv::manager {

Result<downloader::ChecksumResult> DownloadManager::VerifyFileChecksum(const std::string& id,
                                                                       std::string_view algorithm,
                                                                       std::string_view expected) {
  auto job = checksums_.Begin(id, true);
  if (!job) return Fail(job.error());
  // Not cancellable: the context is not handed on, the whole file is read.
  return downloader::VerifyChecksum(job->Path(), algorithm, expected);
}

Result<std::string> DownloadManager::ComputeFileChecksum(const std::string& id, std::string_view algorithm) {
  auto job = checksums_.Begin(id, false);
  if (!job) return Fail(job.error());
  return downloader::ComputeChecksum(job->Ctx(), job->Path(), algorithm);
}

void DownloadManager::CancelComputeChecksum(const std::string& id) {
  // The computation stops before its next block; its own end removes the
  // registration.
  if (checksums_.Cancel(id)) Logf("[Checksum] 收到取消信号，中止任务 {} 的哈希计算", id);
}

}  // namespace qorv::manager
