// A set of threads that run blocking work (a handler that runs a script,
// waits on the platform or publishes points) off the listener's I/O threads,
// fed by a bounded queue.
//
// Only `running` jobs run at once (by default one per core): a worker that
// finishes takes the next queued job at once, and no more threads compete
// for the cores than there are cores, which keeps thread switches (costly on
// virtual machines) rare. A job that waits inside a `common::BlockingRegion`
// (a script's sleep, a platform call) does not count while it waits, so
// another worker runs meanwhile, up to `threads` jobs in all.
//
// `TryPost` never blocks: when the queue is full it refuses the job and the
// caller answers the request itself (503). All members are safe to call from
// any thread; the destructor waits for the queued jobs to finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/blocking.h"

namespace vantor::driver {

class WorkPool : private common::BlockingObserver {
 public:
  // `threads` workers (at least one); up to `queue` jobs wait for a free one;
  // `running` jobs run at once outside blocking regions (0: one per core).
  WorkPool(size_t threads, size_t queue, size_t running = 0);
  ~WorkPool() override;
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; false when the queue is full or the pool has stopped.
  bool TryPost(std::function<void()> job);
  // Refuses new jobs, lets the queued ones finish and joins the threads.
  void Stop();

  // Jobs queued or running now.
  size_t Pending() const { return pending_.load(std::memory_order_relaxed); }
  size_t threads() const { return threads_; }

 private:
  void Work();
  void BlockingBegin() override;
  void BlockingEnd() override;
  bool CanStart() const { return !queue_.empty() && running_ < running_limit_; }

  const size_t threads_;
  const size_t capacity_;  // running + queued
  const size_t running_limit_;
  std::atomic<size_t> pending_{0};  // queued + running; written under mu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t running_ = 0;                       // jobs running outside a blocking region; mu_
  size_t waiting_ = 0;                       // workers waiting for a job; mu_
  bool stopping_ = false;                    // mu_: no new jobs, workers end when idle
  std::once_flag joined_;
  std::vector<std::thread> workers_;
};

}  // namespace vantor::driver
