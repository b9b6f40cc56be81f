// Work that may wait for a long time (a script's sleep, a platform call,
// waiting for a free executor) marks the wait with a `BlockingRegion`, so
// that a pool which runs only as many jobs at once as there are cores can
// start another job on the freed core meanwhile.
//
// A pool sets its observer on each of its own threads; on any other thread a
// region does nothing. Regions nest: only the outermost one is reported.
#pragma once

namespace vantor::common {

class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  // The calling thread is about to wait / has stopped waiting.
  virtual void BlockingBegin() = 0;
  virtual void BlockingEnd() = 0;
  // Whether the thread's other work goes on while it waits (another thread
  // takes it over), so that work which may wait can run on it directly.
  virtual bool Compensates() const { return false; }
};

// The observer of the calling thread (null: none).
void SetThreadBlockingObserver(BlockingObserver* observer);

// Whether the calling thread's observer compensates for its waits.
bool ThreadWaitsAreCompensated();

class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  BlockingObserver* observer_;
};

// Runs `fn` inside a blocking region and returns what it returns.
template <typename Fn>
auto Blocking(Fn&& fn) {
  BlockingRegion waiting;
  return fn();
}

}  // namespace vantor::common
