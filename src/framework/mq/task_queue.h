// A fixed set of worker threads running posted tasks in arrival order (one
// worker: strictly one after another; several: concurrently). The broker
// clients use it so that connection hooks and message handlers never run on
// a library's own callback thread, where waiting for that library would
// deadlock.
//
// Post may be called from any thread. Shutdown (also run by the destructor)
// runs the tasks already posted, then joins the workers; tasks posted after
// it are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace vantor::framework::mq {

class TaskQueue {
 public:
  explicit TaskQueue(size_t workers);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void Post(std::function<void()> task);
  void Shutdown();

 private:
  void Run();

  common::Mutex mu_;
  common::CondVar cv_;
  std::deque<std::function<void()>> tasks_ VANTOR_GUARDED_BY(mu_);
  bool stopping_ VANTOR_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace vantor::framework::mq
