// A bounded set of worker threads for the requests that arrive on the
// driver-manager streams. Each request runs as one task; up to `max_workers`
// run at once (workers start on demand and stay for reuse), and at most
// `max_queued` wait. `Submit` never blocks: when the queue is full it refuses
// the task at once, so that a stream's receiving loop never waits and the
// request can be answered with a failure.
//
// Safe for concurrent use. The destructor stops accepting tasks, lets queued
// and running tasks finish and joins the workers.
#pragma once

#include "common/mutex.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::framework::dm {

class TaskRunner {
 public:
  TaskRunner(size_t max_workers, size_t max_queued);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `fn`; false (and `fn` dropped) when `max_queued` tasks wait
  // already or the runner is shutting down.
  bool Submit(std::function<void()> fn);

  size_t max_queued() const { return max_queued_; }

 private:
  void Work();

  const size_t max_workers_;
  const size_t max_queued_;
  common::Mutex mu_;
  std::condition_variable_any has_work_;
  std::deque<std::function<void()>> queue_ VANTOR_GUARDED_BY(mu_);
  size_t idle_ VANTOR_GUARDED_BY(mu_) = 0;
  bool stopping_ VANTOR_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ VANTOR_GUARDED_BY(mu_);
};

}  // namespace vantor::framework::dm
