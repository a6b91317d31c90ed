#pragma once
// Mutexes the compiler can check: std::mutex and std::shared_mutex carry
// no thread-safety attributes, so the classes that annotate their guarded
// members (base/thread_annotations.h) lock these wrappers instead.
//
// - Mutex, SharedMutex: the lockables themselves.
// - MutexLock: holds a Mutex (or a SharedMutex exclusively) for its scope;
//   Unlock and Lock let a function release it around a wait and take it
//   again, as std::unique_lock does.
// - ReaderLock: holds a SharedMutex shared for its scope, relockable too.
// - CondVar: a condition variable over a MutexLock.
//
// Thread-safe as the standard types they wrap; no lock is recursive.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace qorv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Exclusive ownership of a Mutex or SharedMutex for a scope. Unlocked by
// the destructor when it is held then.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : plain_(&mu) { mu.lock(); }
  explicit MutexLock(SharedMutex& mu) ACQUIRE(mu) : shared_(&mu) { mu.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { lock(); }
  void Unlock() RELEASE() { unlock(); }

  // BasicLockable, for CondVar; prefer Lock and Unlock.
  void lock() ACQUIRE() {
    if (plain_) {
      plain_->lock();
    } else {
      shared_->lock();
    }
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    if (plain_) {
      plain_->unlock();
    } else {
      shared_->unlock();
    }
  }

 private:
  Mutex* plain_ = nullptr;
  SharedMutex* shared_ = nullptr;
  bool held_ = true;
};

// Shared ownership of a SharedMutex for a scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void Lock() ACQUIRE_SHARED() {
    mu_.lock_shared();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock_shared();
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Waits release the lock and take it again before they return, as with
// std::condition_variable; the lock must be held when a wait begins.
class CondVar {
 public:
  template <class Pred>
  void Wait(MutexLock& lock, Pred pred) {
    cv_.wait(lock, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lock, d, std::move(pred));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace qorv
