#include "downloader/memory_release.h"

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/logger.h"
#include "base/panic_safe.h"

namespace qorv::downloader {

namespace {
// Long enough for the run's buffers to be released by the threads that
// still hold them (workers joining, a write buffer closing).
constexpr std::chrono::milliseconds kPauseReleaseDelay{200};
constexpr std::chrono::milliseconds kCompletionReleaseDelay{500};
}  // namespace

void returnFreeMemoryToOS() {
#if defined(__GLIBC__) && !defined(QORV_ASAN)
  // Under AddressSanitizer its own allocator owns the heap and glibc's
  // arenas were never set up, so there is nothing to trim.
  // C++ has no collector: freeing happened when the buffers were dropped;
  // what is left is giving the allocator's idle pages back.
  ::malloc_trim(0);
#endif
}

MemoryRelease::~MemoryRelease() {
  stop_->Cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void MemoryRelease::later(std::string name, std::chrono::milliseconds delay, std::function<void()> after) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([stop = stop_, name = std::move(name), delay, after = std::move(after)] {
    (void)RunSafe(name, [&] {
      (void)stop->WaitFor(delay);
      returnFreeMemoryToOS();
      if (after) after();
    });
  });
}

void MemoryRelease::AfterPause(const std::string& task_id) {
  later(fmt::format("暂停内存释放 task={}", task_id), kPauseReleaseDelay, nullptr);
}

void MemoryRelease::AfterCompletion(const std::string& task_id) {
  later(fmt::format("下载完成内存释放 task={}", task_id), kCompletionReleaseDelay,
        [task_id] { Debugf("[DEBUG][Start] 任务 {} 完成，已触发内存释放", task_id); });
}

void MemoryRelease::AfterStream(const std::string& task_id) {
  later(fmt::format("流式下载内存释放 task={}", task_id), kCompletionReleaseDelay, nullptr);
}

}  // namespace qorv::downloader
