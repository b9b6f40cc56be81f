#include "driver/work_pool.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace vantor::driver {

WorkPool::WorkPool(size_t threads, size_t queue)
    : threads_(std::max<size_t>(threads, 1)),
      capacity_(threads_ + queue),
      pool_(threads_) {}

WorkPool::~WorkPool() { Stop(); }

bool WorkPool::TryPost(std::function<void()> job) {
  if (stopped_.load(std::memory_order_acquire)) return false;
  if (pending_.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  boost::asio::post(pool_, [this, job = std::move(job)]() mutable {
    // The job owns its faults; whatever escapes it must not end a worker.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  });
  return true;
}

void WorkPool::Stop() {
  stopped_.store(true, std::memory_order_release);
  pool_.join();
}

}  // namespace vantor::driver
