#include "common/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantor::common {
namespace {

using namespace std::chrono_literals;

// Whether a shared take of `mu` fails within `limit`; every take that
// succeeds is given back at once.
bool ReadersRefusedWithin(SharedMutex& mu,
                          std::chrono::milliseconds limit) VANTOR_NO_THREAD_SAFETY_ANALYSIS {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!mu.try_lock_shared()) return true;
    mu.unlock_shared();
    std::this_thread::yield();
  }
  return false;
}

// A writer that waits behind a reader is let in before readers that come
// after it: once the writer waits, a new shared take fails, and the writer
// gets the lock as soon as the first reader leaves. With a lock that prefers
// readers the new shared take goes on succeeding until the wait runs out.
TEST(SharedMutex, AWaitingWriterGoesBeforeLaterReaders) {
  SharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    WriterLock lock(mu);
    wrote = true;
  });
  EXPECT_TRUE(ReadersRefusedWithin(mu, 10s)) << "a reader got in ahead of the waiting writer";
  EXPECT_FALSE(wrote.load());
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  // Free again: a reader gets in at once.
  EXPECT_FALSE(ReadersRefusedWithin(mu, 10ms));
  ReaderLock reader(mu);
}

}  // namespace
}  // namespace vantor::common
