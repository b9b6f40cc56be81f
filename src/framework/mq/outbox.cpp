#include "framework/mq/outbox.h"

#include <algorithm>

#include "common/blocking.h"
#include "logger/logger.h"

namespace vantor::framework::mq {

namespace {

size_t SizeOf(const Outgoing& m) { return m.topic.size() + m.exchange.size() + m.payload.size(); }

// Limits of 0 or less turn buffering during an outage off; the queue in
// front of a live connection then holds up to these.
constexpr size_t kUnbufferedCount = 1024;
constexpr size_t kUnbufferedBytes = 64 << 20;

size_t Limit(int64_t v, size_t off) { return v > 0 ? static_cast<size_t>(v) : off; }

}  // namespace

Outbox::Outbox(std::string name, const BufferConfig& limits)
    : name_(std::move(name)),
      buffering_(limits.Count > 0 && limits.Bytes > 0),
      max_count_(Limit(limits.Count, kUnbufferedCount)),
      max_bytes_(Limit(limits.Bytes, kUnbufferedBytes)) {}

Error Outbox::Push(OutgoingPtr m, std::optional<common::Clock::time_point> deadline,
                   bool wake_writer) {
  const size_t size = SizeOf(*m);
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return Error("mq client closed");
  if (size > max_bytes_) {
    dropped_++;
    return common::Errorf("%s buffer: a message of %d bytes exceeds its limit of %d bytes", name_,
                          size, max_bytes_);
  }
  if (!connected_ && !buffering_) {
    dropped_++;
    return common::Errorf("%s not connected", name_);
  }
  auto full = [&] { return queue_.size() >= max_count_ || bytes_ + size > max_bytes_; };
  while (full()) {
    if (closed_) return Error("mq client closed");
    if (!connected_) {
      DropOldestLocked();
      continue;
    }
    // Connected: the broker is slower than the publishers; wait for room.
    common::BlockingRegion waiting;
    if (deadline) {
      if (room_.wait_until(lock, *deadline) == std::cv_status::timeout && full() && connected_) {
        return common::Errorf("%s buffer full: %w", name_, common::ErrDeadlineExceeded());
      }
    } else {
      room_.wait(lock);
    }
  }
  bytes_ += size;
  queue_.push_back(std::move(m));
  if (wake_writer && queue_.size() - sent_ == 1) {
    work_.notify_one();
    if (notify_) notify_();
  }
  return Error();
}

void Outbox::DropOldestLocked() {
  OutgoingPtr oldest = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= SizeOf(*oldest);
  if (sent_ > 0) sent_--;
  dropped_++;
  if (!warned_) {
    warned_ = true;
    logger::Warnf("%s outage buffer full (%d messages, %d bytes): dropping the oldest messages",
                  name_, max_count_, max_bytes_);
  }
  oldest->err = Error("dropped from the outage buffer");
  oldest->state.store(Outgoing::kFailed);
  settled_.notify_all();
}

uint64_t Outbox::Take(std::vector<OutgoingPtr>& out, size_t max, common::Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  work_.wait_until(lock, until,
                   [&] { return closed_ || wake_ || (connected_ && sent_ < queue_.size()); });
  wake_ = false;
  if (closed_ || !connected_) return epoch_;
  size_t n = std::min(max, queue_.size() - sent_);
  for (size_t i = 0; i < n; ++i) out.push_back(queue_[sent_ + i]);
  sent_ += n;
  return epoch_;
}

void Outbox::PopDoneLocked() {
  bool popped = false;
  while (sent_ > 0 && queue_.front()->state.load() != Outgoing::kPending) {
    bytes_ -= SizeOf(*queue_.front());
    queue_.pop_front();
    sent_--;
    popped = true;
  }
  if (popped) room_.notify_all();
}

void Outbox::Confirm(uint64_t epoch, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (epoch != epoch_) return;
  n = std::min(n, sent_);
  for (size_t i = 0; i < n; ++i) queue_[i]->state.store(Outgoing::kConfirmed);
  PopDoneLocked();
  settled_.notify_all();
}

void Outbox::Finish(uint64_t epoch, const OutgoingPtr& m, int state, Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (epoch != epoch_) return;
  if (state == Outgoing::kFailed) m->err = std::move(err);
  m->state.store(state);
  PopDoneLocked();
  settled_.notify_all();
}

void Outbox::FailSent(const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < sent_; ++i) {
    if (queue_[i]->state.load() != Outgoing::kPending) continue;
    queue_[i]->err = err;
    queue_[i]->state.store(Outgoing::kFailed);
  }
  PopDoneLocked();
  settled_.notify_all();
}

void Outbox::SetConnected(bool up) {
  std::lock_guard<std::mutex> lock(mu_);
  if (up == connected_) return;
  connected_ = up;
  if (up) {
    warned_ = false;
    work_.notify_all();
    if (notify_) notify_();
  } else {
    // Sent but unconfirmed messages go out again after the reconnection.
    epoch_++;
    sent_ = 0;
    room_.notify_all();  // waiting publishers now make room by dropping
  }
  settled_.notify_all();
}

void Outbox::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  room_.notify_all();
  work_.notify_all();
  if (notify_) notify_();
  settled_.notify_all();
}

void Outbox::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  wake_ = true;
  work_.notify_all();
  if (notify_) notify_();
}

Error Outbox::Wait(const OutgoingPtr& m, std::optional<common::Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t epoch = epoch_;
  auto settled = [&] {
    return m->state.load() != Outgoing::kPending || epoch_ != epoch || !connected_ || closed_;
  };
  if (deadline) {
    if (!settled_.wait_until(lock, *deadline, settled)) {
      // Its fate is not known yet; it may still be delivered.
      return common::ErrDeadlineExceeded();
    }
  } else {
    settled_.wait(lock, settled);
  }
  if (m->state.load() == Outgoing::kFailed) return m->err;
  // Confirmed, or still queued for delivery after the reconnection.
  return Error();
}

BufferStats Outbox::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {queue_.size(), dropped_, connected_};
}

size_t Outbox::unsent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() - sent_;
}

bool Outbox::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool Outbox::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

}  // namespace vantor::framework::mq
