/*
 * Runs queued tasks on threads that start on demand. Submit adds a task and starts or wakes a
 * worker, and Work takes tasks in order. One mutex guards the queue, idle count and stop flag.
 */
#include "framework/dm/task_runner.h"

namespace vantor::framework::dm {

TaskRunner::TaskRunner(size_t max_workers, size_t max_queued)
    : max_workers_(max_workers), max_queued_(max_queued) {}

TaskRunner::~TaskRunner() {
  std::vector<std::thread> workers;
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
    // Joining happens without the mutex, which workers need to finish.
    workers.swap(workers_);
  }
  has_work_.notify_all();
  for (auto& t : workers) t.join();
}

bool TaskRunner::Submit(std::function<void()> fn) {
  common::MutexLock lock(mu_);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(fn));
  // Every queued task beyond the idle workers gets a worker of its own while
  // the limit allows.
  if (queue_.size() > idle_ && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { Work(); });
  } else {
    has_work_.notify_one();
  }
  return true;
}

void TaskRunner::Work() {
  common::UniqueMutexLock lock(mu_);
  for (;;) {
    ++idle_;
    has_work_.wait(lock, [&]() VANTOR_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    fn();
    // Destroys the task's captures before the mutex is taken again, so their destructors cannot
    // hold up other threads.
    fn = nullptr;
    lock.Lock();
  }
}

}  // namespace vantor::framework::dm
