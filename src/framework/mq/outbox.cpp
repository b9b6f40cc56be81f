/*
 * Holds accepted messages in one deque under one mutex, split by `sent_` into a front part handed
 * to the writer and a back part still waiting. Push appends at the back, Take moves `sent_`
 * forward, and Confirm, Finish and FailSent settle messages, which then leave from the front. A
 * lost connection sets `sent_` back to 0 and raises `epoch_`, so that confirmations of the old
 * connection are ignored. With a spool, `unspilled_` counts the messages at the back without a
 * disk copy; SpillLocked writes them in queue order. Open must run before the first Push, since it
 * puts the earlier run's messages in front.
 */
#include "framework/mq/outbox.h"

#include <algorithm>
#include <cctype>

#include "common/blocking.h"
#include "logger/logger.h"

namespace vantor::framework::mq {

namespace {

// Added to `bytes_` when a message is queued and subtracted when it leaves, so the three strings
// must not change in between, or the total would drift.
size_t SizeOf(const Outgoing& m) { return m.topic.size() + m.exchange.size() + m.payload.size(); }

// Limits of 0 or less turn buffering during an outage off; the queue in
// front of a live connection then holds up to these.
constexpr size_t kUnbufferedCount = 1024;
constexpr size_t kUnbufferedBytes = 64 << 20;

// The sign is tested before the cast, because a negative limit cast to size_t would become a huge
// one. Limit(-1, 1024) gives 1024, Limit(500, 1024) gives 500.
size_t Limit(int64_t v, size_t off) { return v > 0 ? static_cast<size_t>(v) : off; }

// The cast to unsigned char is needed: std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Each limit is replaced on its own, but one of them at 0 or less is enough to turn buffering off.
// Count 500 with Bytes 0 gives a queue of 500 messages and 64 MiB that accepts nothing new while
// disconnected.
Outbox::Outbox(std::string name, const BufferConfig& limits)
    : name_(std::move(name)),
      limits_(limits),
      buffering_(limits.Count > 0 && limits.Bytes > 0),
      refuse_(limits.RefusesUnstored()),
      max_count_(Limit(limits.Count, kUnbufferedCount)),
      max_bytes_(Limit(limits.Bytes, kUnbufferedBytes)) {}

Outbox::~Outbox() { Close(); }

Error Outbox::Open() {
  // `spool_` stays null here, which the other methods take to mean that messages live in memory
  // only.
  if (limits_.Dir.empty() || !buffering_) return Error();
  auto spool = Spool::Open(limits_.Dir, Lower(name_), limits_.Sync, limits_.Files);
  VANTOR_RETURN_IF_ERROR(spool);
  common::MutexLock lock(mu_);
  spool_ = std::move(spool.value());
  uint64_t loaded = 0;
  Spool::LoadStats found =
      spool_->Load([&](uint64_t segment, Spool::Record r) VANTOR_REQUIRES(mu_) {
        auto m = std::make_shared<Outgoing>();
        m->topic = std::move(r.topic);
        m->exchange = std::move(r.exchange);
        m->payload = std::move(r.payload);
        // Loaded messages already have their disk copy, so `unspilled_` stays 0 for them.
        m->Segment(mu_) = segment;
        bytes_ += SizeOf(*m);
        queue_.push_back(std::move(m));
        loaded++;
      });
  spool_skipped_ = found.skipped;
  // Older messages go first when the limits are now lower than the run's
  // that wrote them.
  uint64_t over = 0;
  // Both limits must hold before the loop ends. With a limit of 100 messages and 130 loaded, the
  // 30 oldest go, provided the rest fit the byte limit; the log line then reports 130 - 30 = 100
  // left.
  while (!queue_.empty() && (queue_.size() > max_count_ || bytes_ > max_bytes_)) {
    PopFrontLocked();
    dropped_++;
    over++;
  }
  if (loaded > 0) {
    logger::Infof("%s outage buffer: %d messages left in %s by an earlier run, sent first", name_,
                  loaded - over, limits_.Dir);
  }
  if (found.skipped > 0) {
    logger::Warnf(
        "%s outage buffer: %d damaged records of an earlier run skipped in %s, %d "
        "messages kept",
        name_, found.skipped, limits_.Dir, found.kept);
  }
  if (over > 0) {
    logger::Warnf("%s outage buffer full (%d messages, %d bytes): %d oldest messages of an earlier "
                  "run dropped",
                  name_, max_count_, max_bytes_, over);
  }
  return Error();
}

bool Outbox::StartAway(const Error& err) {
  if (!limits_.StartWithoutBroker) return false;
  common::MutexLock lock(mu_);
  if (!spool_) {
    logger::Warnf(
        "%s broker not reachable at the start: mq.startWithoutBroker needs "
        "mq.buffer.dir (and buffering on) to start without it",
        name_);
    return false;
  }
  // Lets SetConnected and Close report the time without a broker although no connection was ever
  // up.
  started_away_ = true;
  outage_start_ = common::Clock::now();
  logger::Warnf(
      "%s broker not reachable at the start (%v): serving without it, messages are "
      "buffered in %s until it is reached (mq.startWithoutBroker)",
      name_, err, limits_.Dir);
  return true;
}

Error Outbox::Push(OutgoingPtr m, std::optional<common::Clock::time_point> deadline,
                   bool wake_writer) {
  // Taken before `m` is moved into the queue, since it is needed after that too.
  const size_t size = SizeOf(*m);
  common::UniqueMutexLock lock(mu_);
  if (closed_) {
    dropped_++;
    return NotKeptError("mq client closed");
  }
  // A message that can never fit is the publish's failure (counted by the
  // caller), not a drop from the buffer: sending it again would not help.
  if (size > max_bytes_) {
    return common::Errorf("%s buffer: a message of %d bytes exceeds its limit of %d bytes", name_,
                          size, max_bytes_);
  }
  if (!connected_ && !buffering_) {
    dropped_++;
    outage_refused_++;
    return NotKeptError(common::Sprintf("%s not connected", name_));
  }
  // Filling the limit exactly is allowed: 90 bytes queued and 10 new ones fit a limit of 100.
  auto full = [&]() VANTOR_REQUIRES(mu_) {
    return queue_.size() >= max_count_ || bytes_ + size > max_bytes_;
  };
  // Waiting releases the lock, so the closed flag, the connection and the room are all looked at
  // again on each pass.
  while (full()) {
    if (closed_) {
      dropped_++;
      return NotKeptError("mq client closed");
    }
    if (!connected_) {
      if (refuse_) return RefuseLocked();
      DropOldestLocked();
      continue;
    }
    // Connected: the broker is slower than the publishers; wait for room.
    common::BlockingRegion waiting;
    if (deadline) {
      // A time-out counts as failure only if the queue is still full and connected. If the
      // connection went down meanwhile, the next pass drops or refuses instead.
      if (room_.wait_until(lock, *deadline) == std::cv_status::timeout && full() && connected_) {
        dropped_++;
        return common::Error::WithDetail(
            common::Sprintf("%s buffer full: %s", name_, common::ErrDeadlineExceeded().Text()),
            NotKept{}, common::ErrDeadlineExceeded());
      }
    } else {
      room_.wait(lock);
    }
  }
  Error not_written;
  if (!connected_ && spool_) {
    // The publish succeeds once the message is on disk, or else in memory:
    // messages held in memory only go to disk first, so that the files keep
    // the publishing order.
    if (!SpillLocked()) {
      // The new message is not written ahead of the older ones. It gets no segment and joins those
      // held in memory.
      not_written = Error("messages before it are not on disk yet");
    } else if (auto segment = spool_->Append(m->topic, m->exchange, m->payload); segment.ok()) {
      m->Segment(mu_) = segment.value();
    } else {
      not_written = segment.error();
    }
  }
  // Messages without a segment stay together at the back: during an outage a new one is written
  // only after SpillLocked has written all before it.
  if (spool_ && m->Segment(mu_) == 0) unspilled_++;
  bytes_ += size;
  queue_.push_back(std::move(m));
  // Runs after push_back because SpoolFailedLocked walks the queue; the index is that of the new
  // message.
  if (!not_written.ok()) SpoolFailedLocked(queue_.size() - 1, not_written);
  // Wakes the writer only when the unsent part grows from none to one. With 4 sent, the fifth
  // message wakes it and the sixth does not, since Take tests for unsent messages before it
  // sleeps.
  if (wake_writer && queue_.size() - sent_ == 1) {
    work_.notify_one();
    if (notify_) notify_();
  }
  return Error();
}

// `dropped_` runs on for the life of the queue, while `outage_refused_` starts again with each
// outage. `warned_` is shared with DropOldestLocked.
Error Outbox::RefuseLocked() {
  dropped_++;
  outage_refused_++;
  if (!warned_) {
    warned_ = true;
    logger::Warnf(
        "%s outage buffer full (%d messages, %d bytes): refusing new messages, the "
        "buffered ones are kept (mq.buffer.refuseUnstored)",
        name_, max_count_, max_bytes_);
  }
  return NotKeptError(common::Sprintf("%s outage buffer full (%d messages, %d bytes)", name_,
                                      max_count_, max_bytes_));
}

// The queue must not be empty.
void Outbox::PopFrontLocked() {
  // The front is without a disk copy only when the whole queue is. With 5 queued and 3 unspilled
  // the count stays 3; with 3 of 3 it becomes 2. The test must come before pop_front changes the
  // size.
  if (unspilled_ == queue_.size()) unspilled_--;  // the front is not on disk
  OutgoingPtr front = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= SizeOf(*front);
  if (sent_ > 0) sent_--;
  if (spool_) spool_->Release(front->Segment(mu_));
}

void Outbox::DropOldestLocked() {
  // Holds a reference, so that the message can still be marked failed after it has left the queue.
  OutgoingPtr oldest = queue_.front();
  PopFrontLocked();
  dropped_++;
  outage_dropped_++;
  if (!warned_) {
    warned_ = true;
    logger::Warnf("%s outage buffer full (%d messages, %d bytes): dropping the oldest messages",
                  name_, max_count_, max_bytes_);
  }
  // The error is stored before the state, so whoever sees kFailed finds it filled in.
  oldest->err = Error("dropped from the outage buffer");
  oldest->state.store(Outgoing::kFailed);
  settled_.notify_all();
}

bool Outbox::SpillLocked() {
  if (!spool_) return true;
  while (unspilled_ > 0) {
    // The oldest message not on disk: with 10 queued and 4 unspilled, indexes 6 to 9 are written
    // in turn. The count goes down only after a write, so a failure leaves the same message first
    // for the next try.
    const size_t i = queue_.size() - unspilled_;
    Outgoing& m = *queue_[i];
    // A settled message can still wait behind a pending one when Close spills; it needs no disk
    // copy and is just counted off.
    if (m.state.load() == Outgoing::kPending) {
      auto segment = spool_->Append(m.topic, m.exchange, m.payload);
      if (!segment.ok()) {
        SpoolFailedLocked(i, segment.error());
        return false;
      }
      m.Segment(mu_) = segment.value();
    }
    unspilled_--;
  }
  if (spool_failing_) {
    spool_failing_ = false;
    auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(common::Clock::now() -
                                                                        spool_failing_since_);
    logger::Infof(
        "%s outage buffer: %s can be written again after %v; %d messages could not be "
        "written meanwhile and were kept in memory",
        name_, limits_.Dir, lasted, spool_failing_count_);
  }
  return true;
}

// Everything from `first` to the back is marked, because nothing behind a failed message is
// written either. If 4 messages fail and the next Push fails at the same place, the 4 are skipped
// and only the new one is added, making 5.
void Outbox::SpoolFailedLocked(size_t first, const Error& err) {
  uint64_t failed = 0;
  for (size_t i = first; i < queue_.size(); ++i) {
    if (queue_[i]->SpoolFailed(mu_)) continue;
    queue_[i]->SpoolFailed(mu_) = true;
    failed++;
  }
  spool_errors_ += failed;
  outage_spool_errors_ += failed;
  if (!spool_failing_) {
    spool_failing_ = true;
    spool_failing_since_ = common::Clock::now();
    spool_failing_count_ = 0;
    logger::Warnf(
        "%s outage buffer: %v; messages are kept in memory only until %s can be "
        "written again (%d messages buffered now, at most %d messages, %d bytes)",
        name_, err, limits_.Dir, queue_.size(), max_count_, max_bytes_);
  }
  spool_failing_count_ += failed;
}

uint64_t Outbox::Take(std::vector<OutgoingPtr>& out, size_t max, common::Clock::time_point until) {
  common::UniqueMutexLock lock(mu_);
  work_.wait_until(lock, until, [&]() VANTOR_REQUIRES(mu_) {
    return closed_ || wake_ || (connected_ && sent_ < queue_.size());
  });
  // One Take uses up the wake, whatever ended its wait.
  wake_ = false;
  if (closed_ || !connected_) return epoch_;
  // With 10 queued, 4 sent and `max` 3, indexes 4 to 6 are handed out and `sent_` becomes 7.
  // `sent_` must not exceed the queue's size, or the subtraction would wrap. The messages stay
  // queued until settled.
  size_t n = std::min(max, queue_.size() - sent_);
  for (size_t i = 0; i < n; ++i) out.push_back(queue_[sent_ + i]);
  sent_ += n;
  return epoch_;
}

void Outbox::PopDoneLocked() {
  bool popped = false;
  // Stops at the first pending message. If the first and third of three are confirmed, only the
  // first leaves; the third keeps its place and its bytes until the second is settled.
  while (sent_ > 0 && queue_.front()->state.load() != Outgoing::kPending) {
    PopFrontLocked();
    popped = true;
  }
  if (popped) room_.notify_all();
}

void Outbox::Confirm(uint64_t epoch, size_t n) {
  common::MutexLock lock(mu_);
  // `n` counts from the front of the queue as that connection saw it. After a reconnection the
  // same positions may hold messages not yet sent again.
  if (epoch != epoch_) return;
  n = std::min(n, sent_);
  for (size_t i = 0; i < n; ++i) queue_[i]->state.store(Outgoing::kConfirmed);
  PopDoneLocked();
  settled_.notify_all();
}

void Outbox::Finish(uint64_t epoch, const OutgoingPtr& m, int state, Error err) {
  common::MutexLock lock(mu_);
  // A message of an earlier epoch stays pending, since it is queued to be sent again.
  if (epoch != epoch_) return;
  if (state == Outgoing::kFailed) m->err = std::move(err);
  m->state.store(state);
  PopDoneLocked();
  settled_.notify_all();
}

void Outbox::FailSent(const Error& err) {
  common::MutexLock lock(mu_);
  for (size_t i = 0; i < sent_; ++i) {
    // A result already set by Finish is kept. After the loop no sent message is pending, so
    // PopDoneLocked empties the whole sent part.
    if (queue_[i]->state.load() != Outgoing::kPending) continue;
    queue_[i]->err = err;
    queue_[i]->state.store(Outgoing::kFailed);
  }
  PopDoneLocked();
  settled_.notify_all();
}

void Outbox::SetConnected(bool up) {
  common::MutexLock lock(mu_);
  // A repeated report changes nothing; otherwise a second "down" would restart the outage's clock
  // and counts.
  if (up == connected_) return;
  connected_ = up;
  if (up) {
    // Must run before `ever_connected_` is set, because EndOutageLocked picks its wording by that
    // flag.
    if (ever_connected_ || started_away_) EndOutageLocked(false);
    ever_connected_ = true;
    // Messages held in memory go to the broker now; the directory is tried
    // again at the next outage.
    spool_failing_ = false;
    work_.notify_all();
    if (notify_) notify_();
  } else {
    outage_start_ = common::Clock::now();
    outage_dropped_ = 0;
    outage_refused_ = 0;
    outage_spool_errors_ = 0;
    warned_ = false;
    // Messages the broker confirmed out of order while an earlier one was
    // still open are done: they are not sent again.
    std::deque<OutgoingPtr> keep;
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (i < sent_ && queue_[i]->state.load() != Outgoing::kPending) {
        bytes_ -= SizeOf(*queue_[i]);
        if (spool_) spool_->Release(queue_[i]->Segment(mu_));
        continue;
      }
      keep.push_back(std::move(queue_[i]));
    }
    queue_.swap(keep);
    // Counted afresh, because messages may just have left from the middle. SpillLocked depends on
    // this count, so it comes first.
    unspilled_ = 0;
    if (spool_) {
      while (unspilled_ < queue_.size() &&
             queue_[queue_.size() - 1 - unspilled_]->Segment(mu_) == 0) {
        unspilled_++;
      }
    }
    // Sent but unconfirmed messages go out again after the reconnection.
    epoch_++;
    sent_ = 0;
    // A failure needs no handling here: the messages stay in memory and the next Push tries again.
    SpillLocked();
    room_.notify_all();  // waiting publishers now make room by dropping
  }
  settled_.notify_all();
}

void Outbox::EndOutageLocked(bool at_stop) {
  auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(common::Clock::now() -
                                                                      outage_start_);
  if (outage_dropped_ > 0) {
    logger::Warnf("%s outage buffer full (%d messages, %d bytes): %d oldest messages dropped "
                  "during the outage",
                  name_, max_count_, max_bytes_, outage_dropped_);
  }
  if (outage_refused_ > 0) {
    logger::Warnf(
        "%s outage buffer: %d new messages refused during the outage: neither sent nor "
        "kept",
        name_, outage_refused_);
  }
  // Dropped and refused messages are added up: 3 dropped and 2 refused are reported as 5 dropped.
  std::string figures = common::Sprintf("%d messages buffered, %d dropped", queue_.size(),
                                        outage_dropped_ + outage_refused_);
  if (outage_spool_errors_ > 0) {
    figures += common::Sprintf("; %d could not be written to %s when accepted and waited in memory",
                               outage_spool_errors_, limits_.Dir);
  }
  if (!ever_connected_) {
    // Started while the broker was away: no connection was ever lost.
    if (at_stop) {
      logger::Infof("%s broker not reached in the %v since the start: %s", name_, lasted, figures);
    } else {
      logger::Infof("%s broker reached %v after the start: %s", name_, lasted, figures);
    }
  } else {
    logger::Infof("%s outage %s after %v: %s", name_, at_stop ? "not over at the stop" : "ended",
                  lasted, figures);
  }
  outage_dropped_ = 0;
  outage_refused_ = 0;
  outage_spool_errors_ = 0;
}

// Without a directory a lost connection does not end the wait, as a reconnection may still empty
// the queue. The result is false when closing or a lost connection ended the wait with messages
// left.
bool Outbox::Drain(common::Clock::time_point until) {
  common::UniqueMutexLock lock(mu_);
  return settled_.wait_until(lock, until, [&]() VANTOR_REQUIRES(mu_) {
    return queue_.empty() || closed_ || (spool_ && !connected_);
  }) && queue_.empty();
}

void Outbox::Close() {
  common::MutexLock lock(mu_);
  // The destructor calls Close too, so a second call must do nothing.
  if (closed_) return;
  closed_ = true;
  room_.notify_all();
  work_.notify_all();
  if (notify_) notify_();
  settled_.notify_all();
  if (!connected_ && (ever_connected_ || started_away_)) EndOutageLocked(true);
  size_t left = 0;
  // Settled messages still waiting behind a pending one are not counted as left.
  for (const auto& m : queue_) {
    if (m->state.load() == Outgoing::kPending) left++;
  }
  if (left == 0) {
    spool_.reset();
    return;
  }
  if (spool_) {
    SpillLocked();
    size_t kept = 0;
    // Success is judged by segment, not by SpillLocked's result, as part of the queue may have
    // been written. With 10 left and 7 on disk, 3 are reported as discarded.
    for (const auto& m : queue_) {
      if (m->state.load() == Outgoing::kPending && m->Segment(mu_) != 0) kept++;
    }
    logger::Infof("%s outage buffer: %d messages kept in %s for the next start", name_, kept,
                  limits_.Dir);
    if (kept < left) {
      logger::Errorf("%s outage buffer: %d answered messages (points and log lines) discarded at "
                     "the stop: they could not be written to %s",
                     name_, left - kept, limits_.Dir);
    }
    spool_.reset();  // synced and closed; the segments stay
    return;
  }
  logger::Errorf("%s: the broker did not take %d answered messages (points and log lines) within "
                 "%v (mq.buffer.drainTimeout); they are discarded at the stop (set mq.buffer.dir "
                 "to keep them for the next start)",
                 name_, left,
                 std::chrono::duration_cast<std::chrono::milliseconds>(limits_.DrainTimeout));
}

void Outbox::Wake() {
  common::MutexLock lock(mu_);
  // The flag keeps a wake that comes while the writer is busy: its next Take returns at once.
  wake_ = true;
  work_.notify_all();
  if (notify_) notify_();
}

Error Outbox::Wait(const OutgoingPtr& m, std::optional<common::Clock::time_point> deadline) {
  common::UniqueMutexLock lock(mu_);
  // The connection may go down and up again before this thread runs; `connected_` would then look
  // unchanged, but the epoch differs.
  uint64_t epoch = epoch_;
  auto settled = [&]() VANTOR_REQUIRES(mu_) {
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
  // While disconnected or closed, the wait ends at once, and a message still pending counts as
  // accepted.
  if (m->state.load() == Outgoing::kFailed) return m->err;
  // Confirmed, or still queued for delivery after the reconnection.
  return Error();
}

BufferStats Outbox::Stats() const {
  common::MutexLock lock(mu_);
  BufferStats s;
  // Includes messages sent but not yet removed; `unsent` leaves those out.
  s.buffered = queue_.size();
  s.dropped = dropped_;
  s.connected = connected_;
  s.spool_errors = spool_errors_;
  s.spool_skipped = spool_skipped_;
  return s;
}

size_t Outbox::unsent() const {
  common::MutexLock lock(mu_);
  return queue_.size() - sent_;
}

bool Outbox::closed() const {
  common::MutexLock lock(mu_);
  return closed_;
}

bool Outbox::connected() const {
  common::MutexLock lock(mu_);
  return connected_;
}

}  // namespace vantor::framework::mq
