// A mutex and its locks that Clang's thread-safety analysis understands.
//
// Members written under a lock are declared `VANTOR_GUARDED_BY(mu_)`; functions
// that expect the caller to hold it say `VANTOR_REQUIRES(mu_)`. Clang checks every
// access at compile time (-Wthread-safety, on in clang builds); other
// compilers see plain declarations. std::mutex and std::lock_guard carry no
// annotations in libstdc++, so code checked this way locks a `Mutex` through
// `MutexLock` (a scope) or `UniqueMutexLock` (a scope that a condition
// variable may release while it waits; use std::condition_variable_any).
// `SharedMutex` is a reader-writer lock, held through `WriterLock` and
// `ReaderLock`.
#pragma once

#include <pthread.h>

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
#define VANTOR_ACQUIRE_SHARED(...) VANTOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VANTOR_RELEASE(...) VANTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTOR_RELEASE_SHARED(...) VANTOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VANTOR_RELEASE_GENERIC(...) \
  VANTOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VANTOR_TRY_ACQUIRE(...) VANTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VANTOR_TRY_ACQUIRE_SHARED(...) \
  VANTOR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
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

// A reader-writer lock that lets a waiting writer in before readers that
// come after it. std::shared_mutex (glibc's default rwlock) prefers readers:
// readers that keep overlapping, or one that takes the lock again at once,
// keep a writer out for as long as they go on. A thread must not take the
// lock shared again while it holds it: with a writer waiting in between,
// that second take waits for the writer, which waits for the first.
class VANTOR_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~SharedMutex() { pthread_rwlock_destroy(&rw_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VANTOR_ACQUIRE() { pthread_rwlock_wrlock(&rw_); }
  void unlock() VANTOR_RELEASE() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() VANTOR_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() VANTOR_RELEASE_SHARED() { pthread_rwlock_unlock(&rw_); }
  bool try_lock_shared() VANTOR_TRY_ACQUIRE_SHARED(true) {
    return pthread_rwlock_tryrdlock(&rw_) == 0;
  }

 private:
  pthread_rwlock_t rw_;
};

// Holds `mu` exclusively for the scope.
class VANTOR_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VANTOR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() VANTOR_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared for the scope.
class VANTOR_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VANTOR_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() VANTOR_RELEASE_GENERIC() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace vantor::common
