#include "script/watchdog.h"

#include <algorithm>
#include <vector>

namespace vantor::script {

namespace {

// The slots a thread owns, per watchdog. A thread arms one run at a time in
// practice; a nested run from a host function takes a second slot.
struct ThreadSlots {
  const void* owner = nullptr;
  std::vector<void*> slots;
  std::atomic<bool>* (*owned)(void*) = nullptr;
  ~ThreadSlots() {
    // Hands the slots back for threads that come later.
    for (void* p : slots) owned(p)->store(false, std::memory_order_release);
  }
};

}  // namespace

Watchdog::Watchdog() : thread_([this](std::stop_token st) { Loop(st); }) {}

Watchdog::~Watchdog() {
  thread_.request_stop();
  cv_.notify_all();
}

Watchdog::Slot* Watchdog::OwnSlot() {
  thread_local ThreadSlots mine;
  if (mine.owner != this) {
    mine.owner = this;
    mine.slots.clear();
    mine.owned = [](void* p) { return &static_cast<Slot*>(p)->owned; };
  }
  for (void* p : mine.slots) {
    auto* s = static_cast<Slot*>(p);
    if (!s->busy) return s;
  }
  common::MutexLock lock(mu_);
  Slot* s = nullptr;
  for (Slot& free : slots_) {
    bool expected = false;
    if (free.owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      s = &free;
      s->busy = false;
      break;
    }
  }
  if (s == nullptr) {
    s = &slots_.emplace_back();
  }
  mine.slots.push_back(s);
  return s;
}

uint64_t Watchdog::Arm(Clock::time_point deadline, WatchdogTarget* target) {
  Slot* s = OwnSlot();
  s->busy = true;
  {
    common::MutexLock lock(s->mu);
    s->target = target;
    // Never 0, which means "not armed".
    s->deadline.store(std::max<int64_t>(deadline.time_since_epoch().count(), 1),
                      std::memory_order_release);
  }
  // Sequentially consistent with the loop's store of sleeping_ and its
  // check of armed_: either this sees the watchdog asleep, or it sees this run.
  armed_.fetch_add(1);
  arms_.fetch_add(1, std::memory_order_relaxed);
  // Only a sleeping watchdog needs waking; under load it is ticking.
  if (sleeping_.load()) {
    common::MutexLock lock(mu_);
    cv_.notify_all();
  }
  return reinterpret_cast<uint64_t>(s);
}

void Watchdog::Disarm(uint64_t id) {
  auto* s = reinterpret_cast<Slot*>(id);
  {
    common::MutexLock lock(s->mu);
    s->deadline.store(0, std::memory_order_relaxed);
    s->target = nullptr;
  }
  armed_.fetch_sub(1, std::memory_order_acq_rel);
  s->busy = false;
}

void Watchdog::Loop(std::stop_token stop) {
  common::UniqueMutexLock lock(mu_);
  uint64_t seen = 0;  // arms_ at the last tick
  int idle = 0;       // ticks in a row without an armed run
  while (!stop.stop_requested()) {
    uint64_t arms = arms_.load(std::memory_order_relaxed);
    if (armed_.load(std::memory_order_acquire) > 0 || arms != seen) {
      idle = 0;
    } else {
      idle++;
    }
    seen = arms;
    if (idle >= kIdleTicks) {
      idle = 0;
      sleeping_.store(true);
      // An Arm after the check above sees sleeping_ set and notifies under
      // mu_, which this wait holds until it sleeps.
      cv_.wait(lock, stop, [&] { return armed_.load() > 0; });
      sleeping_.store(false, std::memory_order_release);
      continue;
    }
    cv_.wait_for(lock, stop, kTick, [] { return false; });
    if (stop.stop_requested()) break;
    // mu_ stays held: only a thread taking its first slot waits for it.
    int64_t now = Clock::now().time_since_epoch().count();
    for (Slot& s : slots_) {
      int64_t d = s.deadline.load(std::memory_order_acquire);
      if (d == 0 || d > now) continue;
      common::MutexLock slot_lock(s.mu);
      // Still the same armed run (Disarm clears it under this lock).
      if (s.deadline.load(std::memory_order_relaxed) != d || s.target == nullptr) continue;
      s.target->Expire();
      s.deadline.store(0, std::memory_order_relaxed);
    }
  }
}

}  // namespace vantor::script
