#pragma once
// Hands memory back to the operating system after a download run.
//
// A finished or paused run leaves freed read buffers, write caches and
// connection buffers in the allocator's caches. MemoryRelease starts a short
// background task that waits a moment, so the run's last buffers are gone,
// and then trims the allocator. It touches nothing of the task.
//
// Owned by the Downloader whose run asks for the release; its threads are
// joined by its destructor, which cuts a wait still running short (the run
// is over by then, so the trim happens at once) instead of leaving a thread
// behind. The After* calls may come from any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace qorv::downloader {

class MemoryRelease {
 public:
  MemoryRelease() = default;
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // "暂停内存释放 task=<id>": 200 ms after a pause.
  void AfterPause(const std::string& task_id);
  // "下载完成内存释放 task=<id>": 500 ms after a completed segmented run;
  // logs the completion line.
  void AfterCompletion(const std::string& task_id);
  // "流式下载内存释放 task=<id>": 500 ms after a completed stream.
  void AfterStream(const std::string& task_id);

 private:
  void later(std::string name, std::chrono::milliseconds delay, std::function<void()> after);

  // Cancelled by the destructor: ends every wait at once.
  const ContextPtr stop_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Returns free heap memory to the operating system now.
void returnFreeMemoryToOS();

}  // namespace qorv::downloader
