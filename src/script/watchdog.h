// A single thread that enforces the time limit of script runs.
//
// A run arms a deadline before it enters script code and disarms it when it
// returns. When a deadline passes while still armed, the watchdog calls the
// target's `Expire` from its own thread. `Disarm` and the expiry are
// serialised by one mutex, so once `Disarm` has returned the target is never
// expired for that run: a late expiry can never leak into the next run.
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace vantor::script {

class WatchdogTarget {
 public:
  virtual ~WatchdogTarget() = default;
  // Called on the watchdog thread with the watchdog's lock held; must not
  // block and must not call back into the watchdog.
  virtual void Expire() = 0;
};

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms `deadline` for `target`; returns the id to disarm it with.
  uint64_t Arm(Clock::time_point deadline, WatchdogTarget* target);
  // Disarms; after it returns `Expire` is not called for this id.
  void Disarm(uint64_t id);

 private:
  void Loop(std::stop_token stop);

  struct Entry {
    Clock::time_point deadline;
    WatchdogTarget* target;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> armed_;  // guarded by mu_
  uint64_t next_id_ = 1;             // guarded by mu_
  // When the thread wakes next (max: only when armed); guarded by mu_.
  Clock::time_point sleeping_until_ = Clock::time_point::max();
  std::jthread thread_;
};

}  // namespace vantor::script
