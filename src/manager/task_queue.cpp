/*
 * Works out the start order of waiting tasks afresh on each call: it copies the creation time and
 * id of each queued record and sorts the pairs, so equal times are settled by id.
 */
#include "manager/task_queue.h"

#include <algorithm>
#include <utility>

namespace qorv::manager {

std::vector<std::string> TaskQueue::QueuedInOrder(const TaskRegistry& tasks) const {
  std::vector<std::pair<WallTime, std::string>> queued;
  tasks.ForEach([&](const downloader::TaskPtr& task) {
    task->Read([&](const downloader::DownloadTask& t) {
      if (t.Status == downloader::TaskStatus::kQueued) queued.emplace_back(t.CreatedTime, t.ID);
    });
  });
  std::sort(queued.begin(), queued.end());
  std::vector<std::string> ids;
  ids.reserve(queued.size());
  for (auto& [created, id] : queued) ids.push_back(std::move(id));
  return ids;
}

}  // namespace qorv::manager
