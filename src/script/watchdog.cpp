#include "script/watchdog.h"

#include <vector>

namespace vantor::script {

Watchdog::Watchdog() : thread_([this](std::stop_token st) { Loop(st); }) {}

Watchdog::~Watchdog() {
  thread_.request_stop();
  cv_.notify_all();
}

uint64_t Watchdog::Arm(Clock::time_point deadline, WatchdogTarget* target) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  armed_.emplace(id, Entry{deadline, target});
  cv_.notify_all();
  return id;
}

void Watchdog::Disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  armed_.erase(id);
}

void Watchdog::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = armed_.begin(); it != armed_.end();) {
      if (it->second.deadline <= now) {
        it->second.target->Expire();
        it = armed_.erase(it);
      } else {
        if (it->second.deadline < next) next = it->second.deadline;
        ++it;
      }
    }
    if (next == Clock::time_point::max()) {
      cv_.wait(lock, stop, [&] { return !armed_.empty(); });
    } else {
      // Wakes early when a run arms a new deadline (which may be earlier).
      uint64_t seen = next_id_;
      cv_.wait_until(lock, stop, next, [&] { return next_id_ != seen; });
    }
  }
}

}  // namespace vantor::script
