// A mutex and its locks that Clang's thread-safety analysis understands.
//
// Members written under a lock are declared `VANTOR_GUARDED_BY(mu_)`; functions
// that expect the caller to hold it say `VANTOR_REQUIRES(mu_)`. Clang checks every
// access at compile time (-Wthread-safety, on in clang builds); other
// compilers see plain declarations. std::mutex and std::lock_guard carry no
// annotations in libstdc++, so code checked this way locks a `Mutex` through
// `MutexLock` (a scope) or `UniqueMutexLock` (a scope that a condition
// variable may release while it waits; use std::condition_variable_any).
#pragma once

#include <mutex>

#if defined(__clang__)
#define VANTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTOR_THREAD_ANNOTATION(x)
#endif

#define VANTOR_CAPABILITY(x) VANTOR_THREAD_ANNOTATION(capability(x))
#define VANTOR_SCOPED_CAPABILITY VANTOR_THREAD_ANNOTATION(scoped_lockable)
#define VANTOR_GUARDED_BY(x) VANTOR_THREAD_ANNOTATION(guarded_by(x))
#define VANTOR_PT_GUARDED_BY(x) VANTOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define VANTOR_REQUIRES(...) VANTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VANTOR_ACQUIRE(...) VANTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTOR_RELEASE(...) VANTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTOR_TRY_ACQUIRE(...) VANTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VANTOR_EXCLUDES(...) VANTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VANTOR_NO_THREAD_SAFETY_ANALYSIS VANTOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vantor::common {

class VANTOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VANTOR_ACQUIRE() { mu_.lock(); }
  void unlock() VANTOR_RELEASE() { mu_.unlock(); }
  bool try_lock() VANTOR_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` for the scope.
class VANTOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VANTOR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VANTOR_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds `mu` for the scope, except while it is given up on purpose: by
// `Unlock` until `Lock`, or by a std::condition_variable_any waiting on it
// (the analysis takes the lock as held across the wait, as it is again when
// the wait returns).
class VANTOR_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) VANTOR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueMutexLock() VANTOR_RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void Lock() VANTOR_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void Unlock() VANTOR_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

  // The BasicLockable side, for condition_variable_any: no annotations, as
  // the wait hands the lock back before it returns.
  void lock() VANTOR_NO_THREAD_SAFETY_ANALYSIS { Lock(); }
  void unlock() VANTOR_NO_THREAD_SAFETY_ANALYSIS { Unlock(); }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace vantor::common
