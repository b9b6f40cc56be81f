// The pause between attempts to reach a peer that is away (a broker, the
// configuration centre): the first pause is `first`, each one after it
// doubles, up to `cap`; a success starts the sequence over.
//
//   Backoff backoff(1s, 10min);
//   while (!Connect().ok()) {
//     if (!backoff.Wait(stop_ctx)) return;  // stopped while waiting
//   }
//   backoff.Reset();
//
// While the owner is stopping and only waits for the peer to take what is
// queued (`Hurry`), each pause is at most `first`, counted from the start of
// the previous attempt, so that the stop's short wait still sees attempts.
//
// Threading: one thread (the one that retries) calls Next, Reset and Wait;
// Hurry may be called from any thread, and ends a wait under way early when
// its time is up. Cancelling the context given to Wait wakes the waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>

#include "common/context.h"
#include "common/mutex.h"

namespace vantor::common {

class Backoff {
 public:
  // `first` longer than `cap` is cut to `cap`; both are at least 1 ns.
  Backoff(Clock::duration first, Clock::duration cap);
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  Clock::duration first() const { return first_; }
  Clock::duration cap() const { return cap_; }

  // The pause of the next attempt, moving the sequence on: first, 2 × first,
  // 4 × first, ... up to cap, then cap.
  Clock::duration Next();
  // A success: the next pause is `first` again.
  void Reset();

  // Waits the next pause (see Next; shorter once hurried). True when the
  // next attempt is due: its start is noted then. False when `ctx` ended
  // before (at once if it already had): the caller stops trying.
  bool Wait(const Context& ctx) VANTOR_EXCLUDES(mu_);

  // From now on every pause ends at most `first` after the start of the
  // previous attempt (at once when there was none), a wait under way too.
  void Hurry() VANTOR_EXCLUDES(mu_);

 private:
  const Clock::duration cap_;
  const Clock::duration first_;
  Clock::duration next_;  // the pause Next gives

  Mutex mu_;
  std::condition_variable_any woken_;
  bool hurried_ VANTOR_GUARDED_BY(mu_) = false;
  // When the previous attempt began (none yet: unset).
  std::optional<Clock::time_point> last_start_ VANTOR_GUARDED_BY(mu_);
};

}  // namespace vantor::common
