// An io_uring of one event loop: the receives and sends of the loop's plain
// HTTP connections are queued on it while the loop's handlers run, and all
// that one turn queued goes to the kernel in one `io_uring_enter` at the end
// of the turn (a `common::TurnEnd`). With epoll each receive and each answer
// costs a system call of its own.
//
// The ring signals completions through an eventfd that the loop's reactor
// waits on; the handler that drains them runs each operation's completion
// on the loop, like any other handler.
//
// Threading: only the thread that holds the loop's baton uses the ring (the
// loop's own thread or a spare standing in), so the ring needs no lock.
// `Abandon` is for after the loop has stopped.
#pragma once

#include <liburing.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/turn.h"
#include "driver/http/io_backend.h"

namespace vantor::driver {

class EventLoop;

// One operation in flight on a ring. Its owner embeds it and keeps itself
// alive through `keep` until `complete` has run.
struct RingOp {
  // Called on the loop with the operation's result: bytes moved, or a
  // negative errno.
  void (*complete)(RingOp* op, int result) = nullptr;
  void* owner = nullptr;  // for `complete`
  std::shared_ptr<void> keep;
  bool pending = false;
  // The ring's list of operations in flight.
  RingOp* prev = nullptr;
  RingOp* next = nullptr;
};

class IoRing final : public common::TurnEnd {
 public:
  // A ring of `entries` submission slots for `loop`; the error says why the
  // kernel refused one (no io_uring, or it is disabled).
  static common::Result<std::unique_ptr<IoRing>> Open(EventLoop& loop, unsigned entries);
  ~IoRing() override;
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Queue a receive into or a send from memory that stays put until `op`
  // completes; `op` must not be pending.
  void Recv(int fd, void* buf, size_t len, RingOp* op);
  void Send(int fd, const void* buf, size_t len, RingOp* op);
  // Asks the kernel to end `op` early (it completes with -ECANCELED, or with
  // its result if it was done already). Nothing if it is not pending.
  void Cancel(RingOp* op);

  // common::TurnEnd: submits what the turn queued.
  void AtTurnEnd() override;

  // After the loop has stopped: the operations still in flight let go of
  // their owners without completing.
  void Abandon();

 private:
  IoRing(EventLoop& loop, int efd);
  io_uring_sqe* NextSqe();
  void Queued(RingOp* op);
  // Takes `op` off the list of operations in flight.
  void Unlink(RingOp* op);
  // Has the end of this turn submit what is queued (once per turn).
  void SubmitAtTurnEnd();
  void Arm();
  void OnReady();
  // Runs the completions the ring holds; false when it stopped early to let
  // a waiting thread take the loop back (more remain).
  bool Drain();

  EventLoop& loop_;
  io_uring ring_{};
  int efd_ = -1;
  boost::asio::posix::stream_descriptor wake_;
  uint64_t wakes_ = 0;  // the eventfd's count, read by the reactor
  bool armed_ = false;  // a read of the eventfd is pending
  bool submit_due_ = false;
  RingOp* pending_ = nullptr;  // the list of operations in flight
};

}  // namespace vantor::driver
