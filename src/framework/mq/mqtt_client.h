// The MQTT 3.1.1 client of the `MQ` interface, on Eclipse Paho.
//
// Topic parts are joined with "/". Publishes use QoS 0, not retained, and
// wait until the library has written the message (or failed); while the
// connection is down they fail at once with the library's error. The library
// reconnects by itself (clean session, back-off up to 10 minutes); the
// connection hooks then run the registered callbacks, which re-subscribe if
// they wish. Hooks and message handlers run on the client's own worker
// threads (hooks one after another, handlers concurrently), never on the
// library's callback thread, so they may call back into this client.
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
