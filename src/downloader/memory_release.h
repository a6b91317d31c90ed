#pragma once
// Hands memory back to the operating system after a download run.
//
// A finished or paused run leaves freed read buffers, write caches and
// connection buffers in the allocator's caches; these helpers start a short
// background task (panic-safe, detached) that waits a moment, so the run's
// last buffers are gone, and then trims the allocator. They touch nothing of
// the task and return at once; any thread.

#include <string>

namespace qorv::downloader {

// "暂停内存释放 task=<id>": 200 ms after a pause.
void releaseMemoryAfterPause(const std::string& task_id);
// "下载完成内存释放 task=<id>": 500 ms after a completed segmented run; logs
// the completion line.
void releaseMemoryAfterCompletion(const std::string& task_id);
// "流式下载内存释放 task=<id>": 500 ms after a completed stream.
void releaseMemoryAfterStream(const std::string& task_id);

// Returns free heap memory to the operating system now.
void returnFreeMemoryToOS();

}  // namespace qorv::downloader
