#pragma once
// Lock-order checks for debug builds.
//
// OrderedSharedMutex is a std::shared_mutex that, when NDEBUG is not
// defined, counts per thread how often the calling thread holds a mutex of
// its kind (Tag), so code that must never run under such a lock can assert
// it: the extension event stream's broadcasts, whose client lock comes
// before the task-map lock, are made only with !HeldByThisThread(). In
// release builds it is a plain shared_mutex and HeldByThisThread is false.

#include <shared_mutex>

namespace qorv::manager {

template <class Tag>
class OrderedSharedMutex {
 public:
  void lock() {
    mu_.lock();
    count(+1);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    count(+1);
    return true;
  }
  void unlock() {
    count(-1);
    mu_.unlock();
  }
  void lock_shared() {
    mu_.lock_shared();
    count(+1);
  }
  bool try_lock_shared() {
    if (!mu_.try_lock_shared()) return false;
    count(+1);
    return true;
  }
  void unlock_shared() {
    count(-1);
    mu_.unlock_shared();
  }

  // True while the calling thread holds a mutex of this kind (debug builds).
  static bool HeldByThisThread() {
#ifndef NDEBUG
    return held_ > 0;
#else
    return false;
#endif
  }

 private:
  static void count([[maybe_unused]] int delta) {
#ifndef NDEBUG
    held_ += delta;
#endif
  }

  std::shared_mutex mu_;
#ifndef NDEBUG
  inline static thread_local int held_ = 0;
#endif
};

}  // namespace qorv::manager
