#include "driver/http/work_pool.h"

#include <algorithm>
#include <exception>

#include "common/cores.h"
#include "logger/logger.h"

namespace vantor::driver {

WorkPool::WorkPool(size_t threads, size_t queue, size_t running)
    : threads_(std::max<size_t>(threads, 1)),
      state_(std::make_shared<State>(threads_ + queue,
                                     std::min(running > 0 ? running : common::Cores(), threads_))) {
  workers_.reserve(threads_);
  for (size_t i = 0; i < threads_; ++i) {
    workers_.emplace_back([state = state_] { state->Work(); });
  }
}

WorkPool::~WorkPool() { Stop(); }

bool WorkPool::TryPost(std::function<void()> job) {
  State& s = *state_;
  bool wake;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping || s.pending.load(std::memory_order_relaxed) >= s.capacity) return false;
    s.pending.fetch_add(1, std::memory_order_relaxed);
    s.queue.push_back(std::move(job));
    // A busy pool takes the job when a running one ends: no thread to wake.
    wake = s.waiting > 0 && s.running < s.running_limit;
  }
  if (wake) s.cv.notify_one();
  return true;
}

void WorkPool::State::Work() {
  common::SetThreadBlockingObserver(this);
  std::unique_lock lock(mu);
  for (;;) {
    if (!CanStart()) {
      if (stopping && queue.empty()) break;
      waiting++;
      cv.wait(lock, [&] { return CanStart() || (stopping && queue.empty()); });
      waiting--;
      continue;
    }
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    running++;
    lock.unlock();
    // The job owns its faults; whatever escapes it must not end a worker.
    try {
      job();
    } catch (const std::exception& e) {
      logger::Errorf("http: 任务执行失败, %s", e.what());
    } catch (...) {
      logger::Errorf("http: 任务执行失败, unknown fault");
    }
    job = nullptr;
    lock.lock();
    pending.fetch_sub(1, std::memory_order_relaxed);
    running--;
  }
  lock.unlock();
  cv.notify_all();  // the other workers see the stop too
  common::SetThreadBlockingObserver(nullptr);
}

void WorkPool::State::BlockingBegin() {
  bool wake;
  {
    std::lock_guard lock(mu);
    running--;
    wake = waiting > 0 && CanStart();
  }
  if (wake) cv.notify_one();
}

void WorkPool::State::BlockingEnd() {
  std::lock_guard lock(mu);
  running++;
}

void WorkPool::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  std::call_once(joined_, [this] {
    // The queued jobs finish before the workers end. Called from a job of
    // this pool, that job's slot is free meanwhile, as in any other wait:
    // with it held a queued job could not start and the join would not end.
    common::BlockingRegion waiting;
    for (auto& t : workers_) {
      if (t.get_id() == std::this_thread::get_id()) {
        // The pool's owner let go of it inside one of its own jobs (a model
        // handler replaced while its request was served): that worker ends
        // on its own once the job returns, on the state it shares.
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  });
}

}  // namespace vantor::driver
