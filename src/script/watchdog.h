// A single thread that enforces the time limit of script runs.
//
// A run arms a deadline before it enters script code and disarms it when it
// returns. When a deadline passes while still armed, the watchdog calls the
// target's `Expire` from its own thread. `Disarm` and the expiry are
// serialised by the lock of the run's slot, so once `Disarm` has returned the
// target is never expired for that run: a late expiry can never leak into
// the next run.
//
// Arming and disarming take no process-wide lock: every thread that runs
// scripts owns slots of its own (registered once), and only the watchdog
// thread visits them all. While runs are armed the thread looks at the slots
// every `kTick` (a deadline is met within that much). It goes to sleep only
// after `kIdleTicks` ticks without any run armed: under load, short runs
// leave nothing armed at most ticks, and waking the thread for each next
// `Arm` would cost a thread switch per run. All members are safe to call
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "common/mutex.h"

namespace vantor::script {

class WatchdogTarget {
 public:
  virtual ~WatchdogTarget() = default;
  // Called on the watchdog thread with the run's slot locked; must not
  // block and must not call back into the watchdog.
  virtual void Expire() = 0;
};

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // How often armed deadlines are checked.
  static constexpr std::chrono::milliseconds kTick{5};
  // Ticks with no run armed before the thread sleeps until the next `Arm`.
  static constexpr int kIdleTicks = 200;

  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms `deadline` for `target`; returns the id to disarm it with.
  uint64_t Arm(Clock::time_point deadline, WatchdogTarget* target);
  // Disarms; after it returns `Expire` is not called for this id.
  void Disarm(uint64_t id);

 private:
  // One armed run at most. Owned by one thread, which arms and disarms it;
  // the watchdog thread reads it.
  struct Slot {
    common::Mutex mu;                    // serialises Disarm with Expire
    std::atomic<int64_t> deadline{0};    // Clock ticks; 0: not armed
    WatchdogTarget* target VANTOR_GUARDED_BY(mu) = nullptr;
    bool busy = false;                   // owner thread only: in use by a run
    std::atomic<bool> owned{true};       // false once its thread has ended
  };
  Slot* OwnSlot();
  void Loop(std::stop_token stop);

  common::Mutex mu_;  // guards slots_ and the sleep below
  std::condition_variable_any cv_;
  std::deque<Slot> slots_ VANTOR_GUARDED_BY(mu_);  // stable addresses, reused
  std::atomic<int> armed_{0};     // runs armed now
  std::atomic<uint64_t> arms_{0};  // runs armed so far
  std::atomic<bool> sleeping_{false};
  std::jthread thread_;
};

}  // namespace vantor::script
