#include "downloader/resume.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/logger.h"

namespace qorv::downloader {

void prepareForResumeLocked(DownloadTask& task) {
  if (task.Chunks.empty()) return;
  int64_t sum = 0;
  for (const auto& c : task.Chunks) {
    if (!c) continue;
    int64_t confirmed = c->DownloadedBytes();
    if (c->RequiresReset()) {
      c->Status = ChunkStatus::kPending;
      c->ClearResetRequired();
      confirmed = 0;
    }
    const int64_t length = c->End() - c->Start + 1;
    if (confirmed < 0) confirmed = 0;
    if (length >= 0 && confirmed > length) confirmed = length;
    c->StoreDownloadedBytes(confirmed);

    if (c->Status == ChunkStatus::kDownloading || c->Status == ChunkStatus::kFailed ||
        (c->Status == ChunkStatus::kCompleted && confirmed < length)) {
      c->Status = ChunkStatus::kPending;
    }
    // The next claimer continues exactly after the confirmed bytes.
    c->StoreCurrent(c->Status == ChunkStatus::kCompleted ? c->End() + 1 : c->Start + confirmed);
    c->Splittable = c->Status != ChunkStatus::kCompleted;
    sum += confirmed;
  }
  task.Downloaded.store(sum);
  if (task.TotalSize > 0) task.Progress = ProgressPercent(sum, task.TotalSize);
  Logf("[Resume] 任务 {}: 恢复 {} 个分块, 已下载 {}/{} 字节 ({:.1f}%)", task.ID, task.Chunks.size(), sum,
       task.TotalSize, task.Progress);
}

void PrepareForResume(const TaskPtr& task) {
  if (!task) return;
  task->Update([](DownloadTask& t) { prepareForResumeLocked(t); });
}

void rebuildTaskDownloaded(const TaskPtr& task, const ChunkList& chunks) {
  if (!task) return;
  int64_t sum = 0;
  for (const auto& c : chunks) {
    if (c) sum += c->DownloadedBytes();
  }
  task->Update([sum](DownloadTask& t) {
    t.Downloaded.store(sum);
    if (t.TotalSize > 0) t.Progress = ProgressPercent(sum, t.TotalSize);
  });
}

Status validateResumeFile(const TaskPtr& task) {
  if (!task) return Fail(Error::New("断点续传任务为空"));
  return task->Read([](const DownloadTask& t) -> Status {
    const int64_t total = t.TotalSize;
    if (total <= 0) return Fail(Errorf("断点续传任务总大小无效: {}", total));

    struct stat st {};
    if (::stat(t.Path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return Fail(Error::New("本地文件已被删除，无法继续下载，请右键重置任务"));
      return Fail(Wrapf("检查本地断点文件失败: {}", Error::FromErrno(err, "stat " + t.Path)));
    }
    if (!S_ISREG(st.st_mode)) return Fail(Error::New("本地断点路径不是普通文件，请右键重置任务"));
    const int64_t size = st.st_size;
    if (size != total) {
      return Fail(Errorf("本地断点文件大小已变化: 当前 {} 字节，预期 {} 字节；为避免文件损坏，请右键重置任务", size,
                         total));
    }

    for (const auto& c : t.Chunks) {
      if (!c) return Fail(Error::New("断点分块记录损坏，请右键重置任务"));
      const int64_t end = c->End();
      if (c->Start < 0 || end < c->Start || end >= total) {
        return Fail(Errorf("断点分块 {} 边界无效，请右键重置任务", c->ID));
      }
      const int64_t confirmed = c->DownloadedBytes();
      if (confirmed < 0 || confirmed > end - c->Start + 1 || size < c->Start + confirmed) {
        return Fail(Errorf("断点分块 {} 进度无效，请右键重置任务", c->ID));
      }
    }
    if (auto st2 = validateChunkCoverage(t.Chunks, total); !st2) {
      return Fail(Wrapf("断点分块覆盖损坏，请右键重置任务: {}", st2.error()));
    }
    return Ok();
  });
}

FileClaim targetFileClaim(const TaskPtr& task) {
  const bool own = task->Read([](const DownloadTask& t) { return t.FileCreated || !t.Chunks.empty(); });
  return own ? FileClaim::kOwn : FileClaim::kNew;
}

Status validateChunkCoverage(const ChunkList& chunks, int64_t total) {
  if (total <= 0) return Fail(Errorf("任务总大小无效: {}", total));
  if (chunks.empty()) return Fail(Error::New("分块列表为空"));
  const int64_t count = static_cast<int64_t>(chunks.size());
  std::unordered_set<int> seen;
  for (const auto& c : chunks) {
    if (!c) return Fail(Error::New("分块列表包含空记录"));
    if (c->ID < 0 || c->ID >= count) return Fail(Errorf("分块 ID 超出连续范围: id={} count={}", c->ID, count));
    if (!seen.insert(c->ID).second) return Fail(Errorf("分块 ID 重复: {}", c->ID));
  }

  struct Range {
    int id;
    int64_t start;
    int64_t end;
  };
  std::vector<Range> sorted;
  sorted.reserve(chunks.size());
  for (const auto& c : chunks) sorted.push_back({c->ID, c->Start, c->End()});
  std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  int64_t expected = 0;
  for (const Range& r : sorted) {
    if (r.start != expected) return Fail(Errorf("分块 {} 起点不连续: got={} want={}", r.id, r.start, expected));
    if (r.end < r.start || r.end >= total) {
      return Fail(Errorf("分块 {} 终点越界: start={} end={} total={}", r.id, r.start, r.end, total));
    }
    expected = r.end + 1;
  }
  if (expected != total) return Fail(Errorf("分块覆盖终点不匹配: got={} want={}", expected, total));
  return Ok();
}

}  // namespace qorv::downloader
