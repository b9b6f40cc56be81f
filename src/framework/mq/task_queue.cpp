/*
 * Workers take tasks from the front of one shared queue and hold the lock only to pick a task, not
 * to run it, so a task may itself call Post.
 */
#include "framework/mq/task_queue.h"

namespace vantor::framework::mq {

TaskQueue::TaskQueue(size_t workers) {
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Run(); });
}

TaskQueue::~TaskQueue() { Shutdown(); }

void TaskQueue::Post(std::function<void()> task) {
  {
    common::MutexLock lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskQueue::Shutdown() {
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    // A worker whose task calls Shutdown is passed over, since a thread cannot join itself.
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
  }
}

void TaskQueue::Run() {
  while (true) {
    std::function<void()> task;
    {
      common::UniqueMutexLock lock(mu_);
      cv_.wait(lock, [this]() VANTOR_REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace vantor::framework::mq
