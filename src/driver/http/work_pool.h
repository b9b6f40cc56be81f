// A set of threads that run blocking work (a handler that runs a script,
// waits on the platform or publishes points) off the listener's event loops,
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
// any thread; the destructor waits for the queued jobs to finish. A job may
// release the last owner of its own pool: the workers share the queue and
// its counters with the pool, so the worker running that job ends on its own
// once the job returns, after the pool object is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/blocking.h"

namespace vantor::driver {

class WorkPool {
 public:
  // `threads` workers (at least one); up to `queue` jobs wait for a free one;
  // `running` jobs run at once outside blocking regions (0: one per core).
  WorkPool(size_t threads, size_t queue, size_t running = 0);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; false when the queue is full or the pool has stopped, and
  // the caller still owns what the job was to do. A fault that escapes a
  // job is logged and ends that job only.
  [[nodiscard]] bool TryPost(std::function<void()> job);
  // Refuses new jobs, lets the queued ones finish and joins the threads
  // (all but the calling one when called from a job of this pool).
  void Stop();

  // Jobs queued or running now.
  size_t Pending() const { return state_->pending.load(std::memory_order_relaxed); }
  size_t threads() const { return threads_; }

 private:
  // What the workers use; each worker holds a reference, so a worker that
  // outlives the pool still finds it.
  struct State : common::BlockingObserver {
    State(size_t capacity, size_t running_limit)
        : capacity(capacity), running_limit(running_limit) {}
    void Work();
    void BlockingBegin() override;
    void BlockingEnd() override;
    bool CanStart() const { return !queue.empty() && running < running_limit; }

    const size_t capacity;  // running + queued
    const size_t running_limit;
    std::atomic<size_t> pending{0};  // queued + running; written under mu

    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;  // guarded by mu
    size_t running = 0;                       // jobs running outside a blocking region; mu
    size_t waiting = 0;                       // workers waiting for a job; mu
    bool stopping = false;                    // mu: no new jobs, workers end when idle
  };

  const size_t threads_;
  std::shared_ptr<State> state_;
  std::once_flag joined_;
  std::vector<std::thread> workers_;
};

}  // namespace vantor::driver
