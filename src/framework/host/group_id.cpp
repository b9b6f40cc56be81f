#include "framework/host/group_id.h"

namespace vantor::framework {

namespace {

// Versions are unique across cells, so one copy per thread serves them
// all.
uint64_t NextVersion() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::string GroupIdCell::Get() const {
  thread_local uint64_t seen = 0;
  thread_local std::string cached;
  if (version_.load(std::memory_order_acquire) != seen) {
    common::MutexLock lock(mu_);
    cached = id_;
    seen = version_.load(std::memory_order_relaxed);
  }
  return cached;
}

void GroupIdCell::Set(std::string id) {
  common::MutexLock lock(mu_);
  id_ = std::move(id);
  version_.store(NextVersion(), std::memory_order_release);
}

}  // namespace vantor::framework
