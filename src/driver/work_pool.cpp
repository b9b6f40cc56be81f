#include "driver/work_pool.h"

#include <algorithm>

namespace vantor::driver {

namespace {
size_t Cores() { return std::max<size_t>(std::thread::hardware_concurrency(), 1); }
}  // namespace

WorkPool::WorkPool(size_t threads, size_t queue, size_t running)
    : threads_(std::max<size_t>(threads, 1)),
      capacity_(threads_ + queue),
      running_limit_(std::min(running > 0 ? running : Cores(), threads_)) {
  workers_.reserve(threads_);
  for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
}

WorkPool::~WorkPool() { Stop(); }

bool WorkPool::TryPost(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || pending_.load(std::memory_order_relaxed) >= capacity_) return false;
    pending_.fetch_add(1, std::memory_order_relaxed);
    queue_.push_back(std::move(job));
    // A busy pool takes the job when a running one ends: no thread to wake.
    wake = waiting_ > 0 && running_ < running_limit_;
  }
  if (wake) cv_.notify_one();
  return true;
}

void WorkPool::Work() {
  common::SetThreadBlockingObserver(this);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!CanStart()) {
      if (stopping_ && queue_.empty()) break;
      waiting_++;
      cv_.wait(lock, [&] { return CanStart() || (stopping_ && queue_.empty()); });
      waiting_--;
      continue;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    running_++;
    lock.unlock();
    // The job owns its faults; whatever escapes it must not end a worker.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lock.lock();
    pending_.fetch_sub(1, std::memory_order_relaxed);
    running_--;
  }
  lock.unlock();
  cv_.notify_all();  // the other workers see the stop too
  common::SetThreadBlockingObserver(nullptr);
}

void WorkPool::BlockingBegin() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    running_--;
    wake = waiting_ > 0 && CanStart();
  }
  if (wake) cv_.notify_one();
}

void WorkPool::BlockingEnd() {
  std::lock_guard lock(mu_);
  running_++;
}

void WorkPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::call_once(joined_, [this] {
    for (auto& t : workers_) {
      if (t.get_id() == std::this_thread::get_id()) {
        // The pool's owner let go of it inside one of its own jobs (a model
        // handler replaced while its request was served): that worker ends
        // on its own once the job returns.
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  });
}

}  // namespace vantor::driver
