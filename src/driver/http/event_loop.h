// One event loop of the HTTP server: an Asio io_context with a thread of its
// own. A connection belongs to one loop for its whole life; its reads, its
// handler calls and its writes all run on that loop, one at a time, with no
// strand and no hand-over to another thread.
//
// A handler may wait on the loop (a script's sleep, a platform call). Such a
// wait is marked with a `common::BlockingRegion`; while it lasts a spare
// thread runs the loop in its place, so the other connections of the loop go
// on. Only one thread runs the loop's handlers at any moment: the thread that
// holds the loop's baton. A waiting thread gives the baton up and takes it
// back when its wait ends (the spare lets go after the handler it runs), so
// loop-local state needs no lock.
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
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/blocking.h"
#include "common/turn.h"

namespace vantor::driver {

class EventLoop final : public common::BlockingObserver, public common::TurnRunner {
 public:
  explicit EventLoop(size_t index);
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

 private:
  // An io_context whose queued handlers can be dropped before it goes.
  class IoContext : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    using boost::asio::execution_context::shutdown;
  };

  void Run();
  void RunSpare();
  void RunTurnEnds();
  // Runs handlers while this thread holds the baton, until another thread
  // wants it (true) or the loop has stopped (false).
  bool RunHandlers();

  const size_t index_;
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
  int returning_ = 0;  // mu_: of those, the threads whose wait ended (they go first)
  int idle_spares_ = 0;  // mu_
  bool stopping_ = false;    // mu_
  std::vector<std::thread> spares_;  // mu_

  // Work for the end of the turn; touched only by the baton holder.
  std::vector<common::TurnEnd*> turn_ends_;
  bool turn_end_posted_ = false;
};

}  // namespace vantor::driver
