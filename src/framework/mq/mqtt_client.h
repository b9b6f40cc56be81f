// The MQTT 3.1.1 client of the `MQ` interface, on a connection of its own
// (TCP, protocol level 4, clean session, empty client id, keep-alive 60 s).
//
// Topic parts are joined with "/". Publishes use QoS 0, not retained. A
// publish hands its message to the client's outbox (see outbox.h) and
// returns: one writer thread per connection writes the queued messages in
// order, many per socket write, so publishing threads never wait on the
// socket. After each batch the writer sends a PINGREQ; its PINGRESP tells
// that the broker has taken every message before it, which are then removed
// from the outbox. Messages not yet taken when the connection breaks are
// sent again after the reconnection, so nothing accepted is lost to an
// outage; while the connection is down the outbox is bounded
// (`BufferConfig`) and drops its oldest messages when full; with a buffer
// directory it also keeps them on disk (spool.h).
//
// After a connection loss the client reconnects by itself (pause doubling
// from `pause.Min`, by default 1 s, up to `pause.Max`, by default 10 minutes) and then runs the
// registered callbacks, which re-subscribe if they wish. Hooks and message handlers run on the
// client's own worker threads (hooks one after another, handlers concurrently), never on its socket
// threads, so they may call back into this client.
//
// Safe for concurrent use by many threads.
#pragma once

#include "framework/mq/mq.h"

namespace vantor::framework::mq {

// Connects to `DNS()` and waits for the outcome (at most 20 s). A failure
// returns the error with no client and no clean-up function; so does a
// buffer directory that cannot be opened. Messages left in the buffer
// directory by an earlier run are sent first. The clean-up function
// disconnects after letting queued messages go out (see Outbox::Drain).
NewMQResult NewMQTTClient(const MQTTConfig& c, const BufferConfig& buffer = BufferConfig(),
                          ReconnectPause pause = {});

}  // namespace vantor::framework::mq
