// Mutexes and their locks that Clang's thread-safety analysis understands.
//
// Members written under a lock are declared `VANTOR_GUARDED_BY(mu_)`; functions
// that expect the caller to hold it say `VANTOR_REQUIRES(mu_)` (or
// `VANTOR_REQUIRES_SHARED(mu_)` for a reader). Clang checks every access at
// compile time (-Wthread-safety as an error in every clang build, and
// scripts/thread_safety.sh over every source in CI); other compilers see
// plain declarations. std::mutex, std::shared_mutex and their locks carry no
// annotations in libstdc++, so code checked this way locks
//   - a `Mutex` through `MutexLock` (a scope) or `UniqueMutexLock` (a scope
//     that may give the lock up for a while, and that a `CondVar` releases
//     while it waits);
//   - a `SharedMutex` (many readers or one writer) through `ReaderLock` or
//     `WriterLock`.
// `CondVar` is std::condition_variable waiting on a `UniqueMutexLock`, at its
// cost (std::condition_variable_any takes an extra lock of its own at each
// wait and notification; bench/common measures both). A wait that a
// std::stop_token cuts short needs std::condition_variable_any, which waits
// on a `UniqueMutexLock` as it is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define VANTOR_REQUIRES_SHARED(...) \
  VANTOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VANTOR_ACQUIRE(...) VANTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTOR_ACQUIRE_SHARED(...) VANTOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VANTOR_RELEASE(...) VANTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTOR_RELEASE_SHARED(...) VANTOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VANTOR_RELEASE_GENERIC(...) \
  VANTOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VANTOR_TRY_ACQUIRE(...) VANTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VANTOR_TRY_ACQUIRE_SHARED(...) \
  VANTOR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define VANTOR_ASSERT_CAPABILITY(x) VANTOR_THREAD_ANNOTATION(assert_capability(x))
#define VANTOR_EXCLUDES(...) VANTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VANTOR_NO_THREAD_SAFETY_ANALYSIS VANTOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vantor::common {

class CondVar;

class VANTOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VANTOR_ACQUIRE() { mu_.lock(); }
  void unlock() VANTOR_RELEASE() { mu_.unlock(); }
  bool try_lock() VANTOR_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that this mutex is held from here on, where the code
  // holds it under another name (reached through another object). Checks
  // nothing at run time.
  void AssertHeld() const VANTOR_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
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
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable for a `Mutex`: each wait releases the mutex that
// `lock` holds and takes it again before it returns, as
// std::condition_variable does with a std::unique_lock. A predicate that
// reads guarded members says so: `[&]() VANTOR_REQUIRES(mu_) { ... }`.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(UniqueMutexLock& lock) {
    Adopted a(lock);
    cv_.wait(a.lock);
  }
  template <class Pred>
  void wait(UniqueMutexLock& lock, Pred pred) VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(lock);
    cv_.wait(a.lock, std::move(pred));
  }
  template <class C, class D>
  std::cv_status wait_until(UniqueMutexLock& lock, const std::chrono::time_point<C, D>& t) {
    Adopted a(lock);
    return cv_.wait_until(a.lock, t);
  }
  template <class C, class D, class Pred>
  bool wait_until(UniqueMutexLock& lock, const std::chrono::time_point<C, D>& t,
                  Pred pred) VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(lock);
    return cv_.wait_until(a.lock, t, std::move(pred));
  }
  template <class R, class P>
  std::cv_status wait_for(UniqueMutexLock& lock, const std::chrono::duration<R, P>& d) {
    Adopted a(lock);
    return cv_.wait_for(a.lock, d);
  }
  template <class R, class P, class Pred>
  bool wait_for(UniqueMutexLock& lock, const std::chrono::duration<R, P>& d,
                Pred pred) VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(lock);
    return cv_.wait_for(a.lock, d, std::move(pred));
  }

 private:
  // The std::mutex that `lock` holds, lent to the wait: held again when the
  // wait returns, and left held (by `lock`) when this ends.
  struct Adopted {
    explicit Adopted(UniqueMutexLock& l) : lock(l.mu_.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

// Many readers or one writer.
class VANTOR_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VANTOR_ACQUIRE() { mu_.lock(); }
  void unlock() VANTOR_RELEASE() { mu_.unlock(); }
  bool try_lock() VANTOR_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() VANTOR_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() VANTOR_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() VANTOR_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` for writing for the scope.
class VANTOR_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VANTOR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() VANTOR_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` for reading for the scope.
class VANTOR_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VANTOR_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() VANTOR_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace vantor::common
