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
// their deadline); while it is down the oldest messages are dropped to make
// room, counted, with one Warn line per outage. Limits of 0 or less turn
// buffering off: publishes then fail while the connection is down.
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
#include "framework/mq/mq.h"

namespace vantor::framework::mq {

// One accepted message. `state` and `err` tell a publisher that waits for the
// broker's confirmation how it ended (see Outbox::Wait).
struct Outgoing {
  enum State : int { kPending = 0, kConfirmed = 1, kFailed = 2 };
  std::string topic;     // the broker's address (topic or routing key)
  std::string exchange;  // RabbitMQ only
  std::string payload;
  std::atomic<int> state{kPending};
  Error err;  // set before state becomes kFailed
};
using OutgoingPtr = std::shared_ptr<Outgoing>;

class Outbox {
 public:
  // `name` names the broker in the Warn line ("MQTT", "RabbitMQ").
  Outbox(std::string name, const BufferConfig& limits);

  // Appends `m`. While connected and full, waits for room until `deadline`
  // (none: as long as it takes); while disconnected, drops the oldest
  // messages instead. Fails (and counts the message as dropped) when the
  // message alone exceeds the byte limit or buffering is off and the
  // connection is down; fails when the client is closed or the deadline
  // passes.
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
  // Ends the queue: waiting publishers fail, Take returns nothing.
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

 private:
  void DropOldestLocked();
  void PopDoneLocked();

  const std::string name_;
  const bool buffering_;  // whether messages are kept while disconnected
  const size_t max_count_;
  const size_t max_bytes_;

  mutable std::mutex mu_;
  std::condition_variable room_;     // publishers waiting for room
  std::condition_variable work_;     // the writer waiting for messages
  std::condition_variable settled_;  // publishers waiting for their confirmation
  std::deque<OutgoingPtr> queue_;    // guarded by mu_; [0, sent_) sent, the rest unsent
  size_t sent_ = 0;                  // guarded by mu_
  size_t bytes_ = 0;                 // guarded by mu_
  uint64_t epoch_ = 0;               // guarded by mu_
  bool connected_ = true;            // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool warned_ = false;              // guarded by mu_: Warn line written in this outage
  bool wake_ = false;                // guarded by mu_
  uint64_t dropped_ = 0;             // guarded by mu_
  std::function<void()> notify_;
};

}  // namespace vantor::framework::mq
