// The MQTT 3.1.1 client of the `MQ` interface, on Eclipse Paho's C client.
//
// Topic parts are joined with "/". Publishes use QoS 0, not retained, and are
// written on the caller's thread: a publish returns once the library has
// written the message, or with the library's error; while the connection is
// down it fails at once. After a connection loss the client reconnects by
// itself (clean session, pause doubling from 1 s up to 10 minutes) and then
// runs the registered callbacks, which re-subscribe if they wish. Hooks and
// message handlers run on the client's own worker threads (hooks one after
// another, handlers concurrently), never on the library's thread, so they may
// call back into this client.
//
// Safe for concurrent use by many threads.
#pragma once

#include "framework/mq/mq.h"

namespace vantor::framework::mq {

// Connects to `DNS()` and waits for the outcome. A failure returns the
// library's error with no client and no clean-up function. The clean-up
// function disconnects, letting in-flight work finish for up to 250 ms.
NewMQResult NewMQTTClient(const MQTTConfig& c);

}  // namespace vantor::framework::mq
