#pragma once
// Clang's thread-safety attributes behind macros that are empty for every
// other compiler, so that a "guarded by" comment becomes a check in a
// clang pass with -Wthread-safety (scripts/check-thread-safety.sh) and
// costs nothing under g++. Put them on members and functions:
//
//   std::map<std::string, Record> records_ GUARDED_BY(mu_);
//   void startLocked() REQUIRES(mu_);
//   void save() REQUIRES(operations_) EXCLUDES(mu_);
//
// The lockable types they name are in base/mutex.h.

#if defined(__clang__)
#define QORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QORV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QORV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QORV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QORV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QORV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QORV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QORV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QORV_THREAD_ANNOTATION(no_thread_safety_analysis)
