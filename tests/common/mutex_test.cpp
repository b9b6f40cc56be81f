#include "common/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace vantor::common;
using namespace std::chrono_literals;

namespace {

// Whether another thread can take `mu` now (for writing, or for reading).
template <class M>
bool FreeElsewhere(M& mu) {
  bool took = false;
  std::thread([&] {
    if (mu.try_lock()) {
      mu.unlock();
      took = true;
    }
  }).join();
  return took;
}
bool ReadableElsewhere(SharedMutex& mu) {
  bool took = false;
  std::thread([&] {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      took = true;
    }
  }).join();
  return took;
}

}  // namespace

// A waiter on a CondVar sees what was written under the mutex before the
// notification, and holds the mutex again when its wait returns.
TEST(CondVar, WakesAWaiterWithTheMutexHeld) {
  Mutex mu;
  CondVar cv;
  int value = 0;
  std::thread writer([&] {
    MutexLock lock(mu);
    value = 42;
    cv.notify_all();
  });
  {
    UniqueMutexLock lock(mu);
    cv.wait(lock, [&] { return value != 0; });
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  writer.join();
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(CondVar, TimedWaitsReturnWhetherThePredicateHolds) {
  Mutex mu;
  CondVar cv;
  UniqueMutexLock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, 1ms, [] { return false; }));
  EXPECT_TRUE(cv.wait_for(lock, 1ms, [] { return true; }));
  EXPECT_FALSE(cv.wait_until(lock, std::chrono::steady_clock::now() + 1ms, [] { return false; }));
  EXPECT_EQ(cv.wait_for(lock, 1ms), std::cv_status::timeout);
  // Held after each wait; given up and taken again on purpose.
  EXPECT_FALSE(FreeElsewhere(mu));
  lock.Unlock();
  EXPECT_TRUE(FreeElsewhere(mu));
  lock.Lock();
  EXPECT_FALSE(FreeElsewhere(mu));
}

// Readers share the mutex; a writer has it alone.
TEST(SharedMutex, ReadersShareAndWritersExclude) {
  SharedMutex mu;
  {
    ReaderLock reader(mu);
    EXPECT_TRUE(ReadableElsewhere(mu));
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  {
    WriterLock writer(mu);
    EXPECT_FALSE(ReadableElsewhere(mu));
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}
