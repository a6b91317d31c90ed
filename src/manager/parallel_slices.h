#pragma once
// ForEachSlice: runs a per-item step over 0..n-1 on a few short-lived
// threads, each taking one contiguous slice, when n is large enough to pay
// for them (start-up work over thousands of stored tasks). The calling
// thread waits and takes no slice itself, so what the step allocates stays
// out of the caller's heap arena. Safe from any thread; `fn` must be safe
// to run concurrently for different items.

#include <cstddef>
#include <functional>

namespace qorv::manager {

// Below this many items per thread the work runs on the calling thread.
inline constexpr size_t kItemsPerSliceThread = 256;
// At most this many threads.
inline constexpr size_t kMaxSliceThreads = 8;

void ForEachSlice(size_t n, const std::function<void(size_t)>& fn);

}  // namespace qorv::manager
