#include "driver/http/io_ring.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "common/format.h"
#include "driver/http/event_loop.h"
#include "logger/logger.h"

namespace vantor::driver {

namespace asio = boost::asio;

common::Result<std::unique_ptr<IoRing>> IoRing::Open(EventLoop& loop, unsigned entries) {
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return common::Errorf("eventfd: %s", std::strerror(errno));
  std::unique_ptr<IoRing> r(new IoRing(loop, efd));
  io_uring_params params{};
  // A size beyond the kernel's largest ring is cut to it.
  params.flags = IORING_SETUP_CLAMP;
  if (int err = io_uring_queue_init_params(entries, &r->ring_, &params); err < 0) {
    r->ring_.ring_fd = -1;
    return common::Errorf("io_uring_setup: %s", std::strerror(-err));
  }
  if (int err = io_uring_register_eventfd(&r->ring_, efd); err < 0) {
    return common::Errorf("io_uring_register_eventfd: %s", std::strerror(-err));
  }
  r->Arm();
  return r;
}

IoRing::IoRing(EventLoop& loop, int efd) : loop_(loop), efd_(efd), wake_(loop.context(), efd) {
  ring_.ring_fd = -1;
}

IoRing::~IoRing() {
  Abandon();
  if (ring_.ring_fd >= 0) io_uring_queue_exit(&ring_);
  // wake_ closes the eventfd.
}

io_uring_sqe* IoRing::NextSqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (sqe == nullptr) {
    // The submission queue is full: what it holds goes now.
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void IoRing::Queued(RingOp* op) {
  op->pending = true;
  op->prev = nullptr;
  op->next = pending_;
  if (pending_ != nullptr) pending_->prev = op;
  pending_ = op;
  SubmitAtTurnEnd();
}

void IoRing::SubmitAtTurnEnd() {
  if (submit_due_) return;
  submit_due_ = true;
  loop_.Defer(this);
}

void IoRing::Unlink(RingOp* op) {
  if (op->prev != nullptr) op->prev->next = op->next;
  if (op->next != nullptr) op->next->prev = op->prev;
  if (pending_ == op) pending_ = op->next;
  op->prev = op->next = nullptr;
  op->pending = false;
}

void IoRing::Recv(int fd, void* buf, size_t len, RingOp* op) {
  io_uring_sqe* sqe = NextSqe();
  io_uring_prep_recv(sqe, fd, buf, len, 0);
  io_uring_sqe_set_data(sqe, op);
  Queued(op);
}

void IoRing::Send(int fd, const void* buf, size_t len, RingOp* op) {
  io_uring_sqe* sqe = NextSqe();
  io_uring_prep_send(sqe, fd, buf, len, MSG_NOSIGNAL);
  io_uring_sqe_set_data(sqe, op);
  Queued(op);
}

void IoRing::Cancel(RingOp* op) {
  if (!op->pending) return;
  io_uring_sqe* sqe = NextSqe();
  io_uring_prep_cancel(sqe, op, 0);
  io_uring_sqe_set_data(sqe, nullptr);
  SubmitAtTurnEnd();
}

void IoRing::AtTurnEnd() {
  submit_due_ = false;
  const int r = io_uring_submit(&ring_);
  if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) {
    logger::Errorf("http: io_uring 提交失败, %s", std::strerror(-r));
  }
  if (io_uring_sq_ready(&ring_) > 0) {
    // The kernel took part (its completion queue is full until the loop
    // drains it): the rest goes at the end of the next turn.
    SubmitAtTurnEnd();
  }
}

void IoRing::Arm() {
  if (armed_) return;
  armed_ = true;
  // The reactor reads the eventfd (resetting it) once it is readable.
  wake_.async_read_some(asio::buffer(&wakes_, sizeof wakes_),
                        [this](boost::system::error_code ec, size_t) {
                          armed_ = false;
                          if (!ec) OnReady();
                        });
}

void IoRing::OnReady() {
  // Waiting again comes first: a completion may run a script that waits,
  // and the spare that runs the loop meanwhile must learn of the next
  // completions. (A completion that lands during the drain wakes the loop
  // once more, with nothing left to drain: harmless.)
  Arm();
  if (Drain()) return;
  // A thread wants the loop back: the rest runs after it had its turn.
  asio::post(loop_.context(), [this] { OnReady(); });
}

bool IoRing::Drain() {
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
    auto* op = static_cast<RingOp*>(io_uring_cqe_get_data(cqe));
    const int result = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    if (op == nullptr) continue;  // a cancel's own completion
    Unlink(op);
    // The owner lives at least until its completion has returned; the
    // completion may queue the next operation on the same op.
    std::shared_ptr<void> keep = std::move(op->keep);
    try {
      op->complete(op, result);
    } catch (const std::exception& e) {
      logger::Errorf("http: 处理连接失败, %s", e.what());
    } catch (...) {
      logger::Errorf("http: 处理连接失败, unknown fault");
    }
    keep.reset();
    if (loop_.Yielding()) return false;
  }
  return true;
}

void IoRing::Abandon() {
  if (ring_.ring_fd < 0 || pending_ == nullptr) return;
  // The kernel may still write into the buffers of operations in flight:
  // each is cancelled and its completion awaited before its owner goes.
  for (RingOp* op = pending_; op != nullptr; op = op->next) {
    io_uring_sqe* sqe = NextSqe();
    io_uring_prep_cancel(sqe, op, 0);
    io_uring_sqe_set_data(sqe, nullptr);
  }
  io_uring_submit(&ring_);
  std::vector<std::shared_ptr<void>> owners;
  while (pending_ != nullptr) {
    io_uring_cqe* cqe = nullptr;
    __kernel_timespec limit{.tv_sec = 2, .tv_nsec = 0};
    if (io_uring_wait_cqe_timeout(&ring_, &cqe, &limit) != 0) break;
    auto* op = static_cast<RingOp*>(io_uring_cqe_get_data(cqe));
    io_uring_cqe_seen(&ring_, cqe);
    if (op == nullptr || !op->pending) continue;
    Unlink(op);
    owners.push_back(std::move(op->keep));
  }
  if (pending_ != nullptr) {
    // The kernel did not end them in time: their owners are kept (leaked)
    // rather than freed under a write still to come.
    logger::Errorf("http: io_uring 操作未能取消");
    for (RingOp* op = pending_; op != nullptr; op = op->next) {
      new std::shared_ptr<void>(std::move(op->keep));
    }
    pending_ = nullptr;
  }
  owners.clear();
}

}  // namespace vantor::driver
