#include "downloader/memory_release.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/logger.h"
#include "downloader/retry_gosafe.h"

namespace qorv::downloader {

namespace {
// Long enough for the run's buffers to be released by the threads that
// still hold them (workers joining, a write buffer closing).
constexpr std::chrono::milliseconds kPauseReleaseDelay{200};
constexpr std::chrono::milliseconds kCompletionReleaseDelay{500};

void releaseLater(std::string name, std::chrono::milliseconds delay, std::function<void()> after) {
  goSafe(std::move(name), [delay, after = std::move(after)] {
    std::this_thread::sleep_for(delay);
    returnFreeMemoryToOS();
    if (after) after();
  });
}
}  // namespace

void returnFreeMemoryToOS() {
#if defined(__GLIBC__)
  // C++ has no collector: freeing happened when the buffers were dropped;
  // what is left is giving the allocator's idle pages back.
  ::malloc_trim(0);
#endif
}

void releaseMemoryAfterPause(const std::string& task_id) {
  releaseLater(fmt::format("暂停内存释放 task={}", task_id), kPauseReleaseDelay, nullptr);
}

void releaseMemoryAfterCompletion(const std::string& task_id) {
  releaseLater(fmt::format("下载完成内存释放 task={}", task_id), kCompletionReleaseDelay,
               [task_id] { Debugf("[DEBUG][Start] 任务 {} 完成，已触发内存释放", task_id); });
}

void releaseMemoryAfterStream(const std::string& task_id) {
  releaseLater(fmt::format("流式下载内存释放 task={}", task_id), kCompletionReleaseDelay, nullptr);
}

}  // namespace qorv::downloader
