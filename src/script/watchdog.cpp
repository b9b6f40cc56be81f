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
  // The thread only needs waking when it sleeps past this deadline; runs
  // that arm and disarm in quick succession then cost no thread switch.
  if (deadline < sleeping_until_) {
    sleeping_until_ = deadline;
    cv_.notify_all();
  }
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
    sleeping_until_ = next;
    if (next == Clock::time_point::max()) {
      cv_.wait(lock, stop, [&] { return sleeping_until_ != Clock::time_point::max(); });
    } else {
      // Wakes early when a run arms an earlier deadline.
      cv_.wait_until(lock, stop, next, [&] { return sleeping_until_ < next; });
    }
  }
}

}  // namespace vantor::script
