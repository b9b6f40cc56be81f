#include "common/backoff.h"

#include <algorithm>

namespace vantor::common {

namespace {

constexpr Clock::duration kShortest{1};

}  // namespace

Backoff::Backoff(Clock::duration first, Clock::duration cap)
    : cap_(std::max(cap, kShortest)),
      first_(std::clamp(first, kShortest, cap_)),
      next_(first_) {}

Clock::duration Backoff::Next() {
  Clock::duration pause = next_;
  // Doubling stops at the cap, so the pause never overflows.
  next_ = pause >= cap_ / 2 ? cap_ : pause * 2;
  return pause;
}

void Backoff::Reset() { next_ = first_; }

bool Backoff::Wait(const Context& ctx) {
  const Clock::duration pause = Next();
  const Clock::time_point from = Clock::now();
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  // Registered before the lock is taken: the registration's end waits for a
  // callback under way, which takes the lock.
  Context::Registration wake = ctx.OnCancel([this] {
    MutexLock lock(mu_);
    woken_.notify_all();
  });
  UniqueMutexLock lock(mu_);
  while (true) {
    if (ctx.Done()) return false;
    Clock::time_point due = from + pause;
    if (hurried_) due = std::min(due, last_start_ ? *last_start_ + first_ : from);
    const Clock::time_point now = Clock::now();
    if (now >= due) {
      last_start_ = now;
      return true;
    }
    Clock::time_point until = due;
    if (deadline) until = std::min(until, *deadline);
    woken_.wait_until(lock, until);
  }
}

void Backoff::Hurry() {
  MutexLock lock(mu_);
  hurried_ = true;
  woken_.notify_all();
}

}  // namespace vantor::common
