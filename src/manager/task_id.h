#pragma once
// TaskIDGenerator: ids of new HTTP/FTP tasks. An id is the decimal text of
// the Unix time in nanoseconds at creation, as stored records and remote
// clients know them. Two tasks created in the same clock tick (or after the
// wall clock stepped back) would get the same text and one would silently
// replace the other in the task map and the database, so ids are handed
// out strictly increasing: a new id is the clock's value or one more than
// the largest id seen so far, whichever is greater. Loaded ids are
// observed so a clock that went back cannot reuse one.
//
// Thread-safe; owned by the DownloadManager.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace qorv::manager {

class TaskIDGenerator {
 public:
  explicit TaskIDGenerator(std::shared_ptr<Clock> clock);
  std::string Next();
  // Makes later ids greater than `id` when it is a decimal id.
  void Observe(std::string_view id);

 private:
  const std::shared_ptr<Clock> clock_;  // set at construction
  std::mutex mu_;
  int64_t last_ = 0;  // guarded by mu_
};

}  // namespace qorv::manager
