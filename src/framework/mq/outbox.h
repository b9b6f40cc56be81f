// The queue of messages a broker client has accepted and not yet delivered,
// in publishing order. Publishers append; the client's writer takes the
// oldest messages it has not yet sent, and removes them once the broker has
// confirmed them. After a connection loss the sent but unconfirmed messages
// are sent again from the front, so a message is never lost to a broken
// connection (one that reached the broker just before the break may arrive
// twice).
//
// The queue is bounded by a number of messages and of payload bytes. While
// the connection is up a full queue makes publishers wait for room (until
// their deadline). While it is down a full queue either drops its oldest
// messages to make room or, with `RefusesUnstored()`, refuses the new one and
// keeps the older ones (a refused publisher can tell its device to come
// back); either way one Warn line when the first goes and one with their
// number when the outage ends. A message that is neither sent nor kept is
// counted as dropped, and its publish fails with a `NotKept` error. Each
// outage ends with one Info line: how long it lasted, the messages waiting
// and those dropped. Limits of 0 or less turn buffering off: publishes then
// fail while the connection is down.
//
// With a buffer directory (`BufferConfig::Dir`, see spool.h) every message
// the queue holds while the connection is down is also written to disk
// before its publish returns: those already queued when the connection goes
// down, and each one accepted during the outage. They leave the disk when
// the broker confirms them. A stop (Close) writes what is still queued to
// disk; the next process to open the directory queues it first. When the
// directory cannot be written (a full disk, an I/O error) the messages stay
// in memory only, within the same limits, counted as spool errors, with one
// Warn line when the first fails and one Info line when writing works
// again; every later publish first tries to write those held in memory
// only, oldest first, so that the files keep the publishing order.
//
// A client that starts while its broker is away (`StartAway`) buffers from
// the start; its first connection ends that with an Info line, and a stop
// before it with another one, neither of which speaks of an outage. A
// client whose first connection simply failed logs no outage at all.
//
// A stop first waits (Drain) for the broker to take what is queued, up to
// the drain time-out; with a directory it does not wait while the
// connection is down. Without a directory what is left is discarded with an
// Error line that counts it.
//
// Safe for concurrent use by many threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"
#include "framework/mq/mq.h"
#include "framework/mq/spool.h"

namespace vantor::framework::mq {

// One accepted message. `state` and `err` tell a publisher that waits for the
// broker's confirmation how it ended (see Outbox::Wait).
struct Outgoing {
  enum State : int { kPending = 0, kConfirmed = 1, kFailed = 2 };
  std::string topic;     // the broker's address (topic or routing key)
  std::string exchange;  // RabbitMQ only
  std::string payload;
  std::atomic<int> state{kPending};
  Error err;             // set before state becomes kFailed

  // What the outbox keeps of it, read and written under the outbox's lock
  // `outbox_mu`: its segment file on disk (0: none), and whether the
  // directory could not take it.
  uint64_t& Segment([[maybe_unused]] const common::Mutex& outbox_mu) VANTOR_REQUIRES(outbox_mu) {
    return segment_;
  }
  bool& SpoolFailed([[maybe_unused]] const common::Mutex& outbox_mu) VANTOR_REQUIRES(outbox_mu) {
    return spool_failed_;
  }

 private:
  uint64_t segment_ = 0;
  bool spool_failed_ = false;
};
using OutgoingPtr = std::shared_ptr<Outgoing>;

class Outbox {
 public:
  // `name` names the broker in the log lines ("MQTT", "RabbitMQ").
  Outbox(std::string name, const BufferConfig& limits);
  ~Outbox();

  // Opens the buffer directory when one is set and queues the messages an
  // earlier run left there (within the limits, the oldest dropped). Call
  // once, before the first Push. The queue starts disconnected.
  Error Open();
  // The client's first connection failed with `err`. With a directory and
  // `StartWithoutBroker` the client serves without its broker (what is
  // published waits here until the first connection; one Warn line) and
  // this returns true; otherwise false: the client's construction fails.
  bool StartAway(const Error& err);

  // Appends `m`. While connected and full, waits for room until `deadline`
  // (none: as long as it takes); while disconnected, drops the oldest
  // messages instead (only those count as dropped). Fails when the message
  // alone exceeds the byte limit, when buffering is off and the connection
  // is down, when the client is closed or the deadline passes, and (with a
  // directory, while disconnected) when it cannot be written to disk and
  // there is no room in memory.
  // `wake_writer` false: the caller writes the message itself right after
  // (or wakes the writer when it cannot).
  Error Push(OutgoingPtr m, std::optional<common::Clock::time_point> deadline,
             bool wake_writer = true);

  // For the writer: waits until connected with unsent messages, or `until`
  // passes, or the queue is closed; appends at most `max` unsent messages
  // (oldest first) to `out` and marks them sent. Returns the epoch they
  // belong to (see Confirm).
  uint64_t Take(std::vector<OutgoingPtr>& out, size_t max, common::Clock::time_point until);

  // The oldest `n` sent messages of `epoch` are delivered: removed.
  void Confirm(uint64_t epoch, size_t n);
  // Marks one sent message done (confirmed or failed) and removes the done
  // messages at the front. For brokers whose confirmations may arrive out of
  // order.
  void Finish(uint64_t epoch, const OutgoingPtr& m, int state, Error err = Error());
  // Fails every sent, unconfirmed message with `err` and removes them (a
  // refusal that sending again would not cure).
  void FailSent(const Error& err);

  // Connection state. Going down makes the sent, unconfirmed messages unsent
  // again (a new epoch); coming up starts a new outage count.
  void SetConnected(bool up);
  // Waits until the queue is empty, `until` passes, or (with a directory)
  // the connection is down; true when the queue is empty.
  bool Drain(common::Clock::time_point until);
  // Ends the queue: waiting publishers fail, Take returns nothing. What is
  // still queued is written to the directory, or discarded and counted in an
  // Error line without one.
  void Close();
  // Wakes a writer waiting in Take (for work that is not a message).
  void Wake();
  // Also called (under the queue's lock: it must not call back) whenever a
  // writer waiting in Take would be woken; for writers that wait on a socket
  // and an event descriptor instead. Set before use.
  void SetNotify(std::function<void()> notify) { notify_ = std::move(notify); }

  // Waits until `m` is confirmed or failed, the connection goes down with it
  // still queued (then it counts as accepted), or `deadline` passes (an
  // error: the message may still be delivered). Returns the failure, if any.
  Error Wait(const OutgoingPtr& m, std::optional<common::Clock::time_point> deadline);

  BufferStats Stats() const;
  size_t unsent() const;
  bool connected() const;
  bool closed() const;
  // Whether the buffer keeps its messages on disk.
  bool durable() const { return spool_ != nullptr; }
  const BufferConfig& limits() const { return limits_; }

 private:
  void DropOldestLocked() VANTOR_REQUIRES(mu_);
  // Counts `m` as dropped for lack of room during an outage: the error for
  // its publisher.
  Error RefuseLocked() VANTOR_REQUIRES(mu_);
  void PopDoneLocked() VANTOR_REQUIRES(mu_);
  // Removes the front message (done, dropped or failed); its disk copy goes.
  void PopFrontLocked() VANTOR_REQUIRES(mu_);
  // Writes the queued messages that are not on disk yet to the directory,
  // oldest first, up to the first failure; true when all are on disk.
  bool SpillLocked() VANTOR_REQUIRES(mu_);
  // The directory did not take the queue's messages from `first` on: they
  // are held in memory only (counted once each).
  void SpoolFailedLocked(size_t first, const Error& err) VANTOR_REQUIRES(mu_);
  // The Warn and Info lines that end an outage (`at_stop`: a stop while it
  // lasts), or the time without a broker since a start while it was away.
  void EndOutageLocked(bool at_stop) VANTOR_REQUIRES(mu_);

  const std::string name_;
  const BufferConfig limits_;
  const bool buffering_;  // whether messages are kept while disconnected
  const bool refuse_;     // a full buffer refuses new messages rather than drop old ones
  const size_t max_count_;
  const size_t max_bytes_;

  mutable common::Mutex mu_;
  common::CondVar room_;     // publishers waiting for room
  common::CondVar work_;     // the writer waiting for messages
  common::CondVar settled_;  // publishers waiting for their confirmation
  std::deque<OutgoingPtr> queue_ VANTOR_GUARDED_BY(mu_);  // [0, sent_) sent, the rest unsent
  size_t sent_ VANTOR_GUARDED_BY(mu_) = 0;
  size_t bytes_ VANTOR_GUARDED_BY(mu_) = 0;
  uint64_t epoch_ VANTOR_GUARDED_BY(mu_) = 0;
  bool connected_ VANTOR_GUARDED_BY(mu_) = false;
  bool closed_ VANTOR_GUARDED_BY(mu_) = false;
  bool warned_ VANTOR_GUARDED_BY(mu_) = false;  // Warn line written in this outage
  bool wake_ VANTOR_GUARDED_BY(mu_) = false;
  uint64_t dropped_ VANTOR_GUARDED_BY(mu_) = 0;
  common::Clock::time_point outage_start_ VANTOR_GUARDED_BY(mu_);  // when the connection went down
  uint64_t outage_dropped_ VANTOR_GUARDED_BY(mu_) = 0;             // oldest dropped in this outage
  uint64_t outage_refused_ VANTOR_GUARDED_BY(mu_) = 0;             // refused in this outage
  bool ever_connected_ VANTOR_GUARDED_BY(mu_) = false;
  bool started_away_ VANTOR_GUARDED_BY(mu_) = false;  // see StartAway
  // Messages at the back of the queue that are not on disk (all with a
  // directory while connected; during an outage those the directory could
  // not take).
  size_t unspilled_ VANTOR_GUARDED_BY(mu_) = 0;
  uint64_t spool_errors_ VANTOR_GUARDED_BY(mu_) = 0;  // messages the directory did not take
  uint64_t spool_skipped_ = 0;  // set by Open: damaged records of an earlier run
  bool spool_failing_ VANTOR_GUARDED_BY(mu_) = false;  // the directory cannot be written now
  common::Clock::time_point spool_failing_since_ VANTOR_GUARDED_BY(mu_);
  uint64_t spool_failing_count_ VANTOR_GUARDED_BY(mu_) = 0;  // messages it did not take since then
  uint64_t outage_spool_errors_ VANTOR_GUARDED_BY(mu_) =
      0;                              // messages it did not take in this outage
  std::unique_ptr<Spool> spool_;      // set by Open; null without a directory
  std::function<void()> notify_;
};

}  // namespace vantor::framework::mq
