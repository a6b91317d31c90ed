#include "manager/parallel_slices.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace qorv::manager {

void ForEachSlice(size_t n, const std::function<void(size_t)>& fn) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({cores, kMaxSliceThreads, (n + kItemsPerSliceThread - 1) / kItemsPerSliceThread});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      for (size_t i = n * k / threads; i < n * (k + 1) / threads; ++i) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace qorv::manager
