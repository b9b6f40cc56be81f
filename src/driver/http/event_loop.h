// One event loop of the HTTP server: an Asio io_context with a thread of its
// own. A connection belongs to one loop for its whole life; its reads, its
// handler calls and its writes all run on that loop, one at a time, with no
// strand and no hand-over to another thread.
//
// A handler may wait on the loop (a script's sleep, a platform call, a
// Redis command). Such a wait is marked with a `common::BlockingRegion`;
// once it has lasted a grace period a spare thread runs the loop in its
// place, so the other connections of the loop go on. Only one thread runs
// the loop's handlers at any moment: the thread that holds the loop's baton.
// A waiting thread gives the baton up and takes it back when its wait ends
// (the spare lets go after the handler it runs), so loop-local state needs
// no lock.
//
// Most waits are short (a Redis round trip is tens of microseconds) and
// handing the loop to a spare and back costs several thread switches, more
// than the wait. So the hand-over is left to a `LoopWatch`: a thread that
// looks at the loops while some holder waits and hands a loop over only
// when its holder has waited longer than the grace period. A wait that ends
// sooner costs no switch. Without a watch, every wait hands over at once.
//
// `Defer` queues work to run once the loop has handled what is ready now (the
// end of its turn), at most once per turn and key: what the handlers of one
// turn produced (say, messages to a broker) goes out in one batch.
//
// `Start`, `Stop` and `Post` are safe from any thread; `Defer` and
// `Current` concern the calling thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/blocking.h"
#include "common/turn.h"

namespace vantor::driver {

class LoopWatch;

// The steady clock in nanoseconds (when waits began, rate buckets).
int64_t SteadyNanos();

class EventLoop final : public common::BlockingObserver, public common::TurnRunner {
 public:
  // `watch`, when given, outlives the loop and decides when a waiting
  // holder's loop goes to a spare; null: at once.
  explicit EventLoop(size_t index, LoopWatch* watch = nullptr);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  size_t index() const { return index_; }

  // Starts the loop's thread.
  void Start();
  // Lets the loop run out: handlers still queued are dropped, the thread and
  // the spares are joined. Not from a thread of this loop.
  void Stop();
  // Runs `fn` on the loop.
  void Post(std::function<void()> fn);

  // The loop the calling thread runs (its own thread or a spare standing in).
  static EventLoop* Current();

  // common::TurnRunner: queues `t` for the end of this turn.
  bool Defer(common::TurnEnd* t) override;

  // common::BlockingObserver.
  void BlockingBegin() override;
  void BlockingEnd() override;
  bool Compensates() const override { return true; }

  // Whether a thread waits to take the loop back: a handler that works
  // through a batch stops at the next item and queues the rest.
  bool Yielding() const { return want_back_.load(std::memory_order_relaxed) > 0; }

  // Spare threads started so far.
  size_t Spares();

  // When the holder of the baton began a wait that has not been handed over
  // (steady clock, nanoseconds), or 0.
  int64_t HolderWaitingSince() const { return holder_waiting_since_.load(); }
  // Hands the loop to a spare if its holder is still in the wait that began
  // at `since`.
  void HandOver(int64_t since);

 private:
  // An io_context whose queued handlers can be dropped before it goes.
  class IoContext : public boost::asio::io_context {
   public:
    using boost::asio::execution_context::shutdown;
    using boost::asio::io_context::io_context;
  };

  void Run();
  void RunSpare();
  // Frees the baton for a spare, starting one if none is idle (mu_ held).
  void FreeBatonForSpareLocked();
  void RunTurnEnds();
  // Runs handlers while this thread holds the baton, until another thread
  // wants it (true) or the loop has stopped (false).
  bool RunHandlers();

  const size_t index_;
  LoopWatch* const watch_;
  IoContext ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;

  // Who runs the loop's handlers: the baton and the spares.
  std::mutex mu_;
  std::condition_variable cv_;
  bool baton_free_ = false;  // mu_: held by nobody
  int waiting_ = 0;          // mu_: threads of this loop inside a blocking region
  // Threads waiting to take the baton back (a wait ended, or the loop's own
  // thread at a handler boundary); written under mu_, read by the holder
  // after each handler to let them in.
  std::atomic<int> want_back_{0};
  int returning_ = 0;    // mu_: of those, the threads whose wait ended (they go first)
  int idle_spares_ = 0;  // mu_
  // The holder waits and still holds the baton (mu_); when that wait
  // began, for the watch (written under mu_, read without it).
  bool holder_waiting_ = false;
  std::thread::id holder_waiting_thread_;  // mu_: which thread that is
  std::atomic<int64_t> holder_waiting_since_{0};
  bool stopping_ = false;            // mu_
  std::vector<std::thread> spares_;  // mu_

  // Work for the end of the turn; touched only by the baton holder.
  std::vector<common::TurnEnd*> turn_ends_;
  bool turn_end_posted_ = false;
};

// Watches event loops whose baton holder waits, and hands a loop to a spare
// when the wait has lasted `grace`. While no holder waits it sleeps on a
// condition variable; a loop whose holder begins a wait wakes it. While
// waits come and go it looks every half grace period.
class LoopWatch {
 public:
  explicit LoopWatch(std::chrono::microseconds grace);
  // Joins the thread. The loops it watches are not touched afterwards.
  ~LoopWatch();
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  // Adds a loop before `Start`; it must outlive the watch's thread.
  void Add(EventLoop* loop);
  void Start();
  // A holder began to wait: wakes the watch if it sleeps.
  void Wake();

 private:
  void Run();
  bool AnyWaiting() const;

  const std::chrono::microseconds grace_;
  std::vector<EventLoop*> loops_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> parked_{false};
  bool stop_ = false;  // mu_
  std::thread thread_;
};

}  // namespace vantor::driver
