// Checksum operations on a task's file: a verification against an expected
// digest and a cancellable digest computation, each on the caller's thread
// while its registration in ChecksumJobs lets it be cancelled and awaited.

#include "base/logger.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

// At most one checksum operation runs per task; each runs on the caller's
// thread without a manager lock. Shared errors: "应用正在退出或重置，无法校验文件"
// once shutdown or a factory reset has begun, "任务不存在: <id>",
// "任务正在校验: <id>" while another one runs for the task, and the hashing
// errors (empty or unknown algorithm, unreadable file).
// Verifies a "completed" task's file ("任务未完成，无法校验" otherwise)
// against `expected`; algorithm and digests compare trimmed and in lower
// case. Reads the whole file: a cancel does not stop it.
Result<downloader::ChecksumResult> DownloadManager::Impl::VerifyFileChecksum(const std::string& id,
                                                                       std::string_view algorithm,
                                                                       std::string_view expected) {
  auto job = checksums_.Begin(id, true);
  if (!job) return Fail(job.error());
  // Not cancellable: the context is not handed on, the whole file is read.
  return downloader::VerifyChecksum(job->Path(), algorithm, expected);
}

// The lower-case hexadecimal digest of the task's file, in any status.
// Cancelled by CancelComputeChecksum, shutdown or factory reset: then the
// context's cancellation error.
Result<std::string> DownloadManager::Impl::ComputeFileChecksum(const std::string& id, std::string_view algorithm) {
  auto job = checksums_.Begin(id, false);
  if (!job) return Fail(job.error());
  return downloader::ComputeChecksum(job->Ctx(), job->Path(), algorithm);
}

void DownloadManager::Impl::CancelComputeChecksum(const std::string& id) {
  // The computation stops before its next block; its own end removes the
  // registration.
  if (checksums_.Cancel(id)) Logf("[Checksum] 收到取消信号，中止任务 {} 的哈希计算", id);
}

}  // namespace qorv::manager
