// A fixed set of threads that run blocking work (a handler that runs a
// script, waits on the platform or publishes points) off the listener's I/O
// threads, fed by a bounded queue.
//
// `TryPost` never blocks: when the queue is full it refuses the job and the
// caller answers the request itself (503). All members are safe to call from
// any thread; the destructor waits for the queued jobs to finish.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>
#include <memory>

namespace vantor::driver {

class WorkPool {
 public:
  // `threads` workers (at least one); up to `queue` jobs wait for a free one.
  WorkPool(size_t threads, size_t queue);
  ~WorkPool();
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
  const size_t threads_;
  const size_t capacity_;  // running + queued
  std::atomic<size_t> pending_{0};
  std::atomic<bool> stopped_{false};
  boost::asio::thread_pool pool_;
};

}  // namespace vantor::driver
