// Work that an event loop runs once it has handled the events ready now (the
// end of its turn). A component that produces output in many small pieces
// from handlers (messages to a broker) registers itself once per turn and
// writes everything the turn produced in one go, instead of once per piece.
//
// The loop that runs on the calling thread, if any, is found through a
// thread-local pointer set by the loop itself.
#pragma once

namespace vantor::common {

class TurnEnd {
 public:
  virtual ~TurnEnd() = default;
  // Runs on the loop's thread at the end of the turn in which it was
  // deferred.
  virtual void AtTurnEnd() = 0;
};

class TurnRunner {
 public:
  virtual ~TurnRunner() = default;
  // Queues `t` for the end of the current turn (once, however often it is
  // deferred in the turn). False when it cannot: the caller does the work.
  virtual bool Defer(TurnEnd* t) = 0;
};

// The runner of the calling thread (null: none).
void SetThreadTurnRunner(TurnRunner* runner);

// Defers `t` to the end of the calling thread's turn; false when the thread
// runs no event loop (the caller does the work now). `t` must stay alive
// until it has run: loops run what is deferred before they stop.
bool DeferToTurnEnd(TurnEnd* t);

}  // namespace vantor::common
