// The RabbitMQ (AMQP 0-9-1) client of the `MQ` interface, on rabbitmq-c.
//
// Topic parts are joined with "." into a routing key on a topic exchange. The
// exchange comes from the call context ("exchange", see WithExchange) and,
// when the context has none, from the settings' `Exchange`; a subscription's
// queue likewise from "queue" or the settings' `Queue`.
//
// Publishing goes through one connection and one channel in confirm mode,
// owned by one publishing thread fed by the client's outbox (outbox.h): it
// keeps up to 1024 publishes awaiting confirmation, so publishes from many
// threads are pipelined; each caller waits for the confirmation of its own
// message and gets the broker's refusal (a nack, or the close of the channel,
// which fails every message awaiting confirmation on it) as its error. The
// same thread serves heartbeats and, after the connection breaks, reconnects
// with a pause doubling from `pause.Min` (by default 1 s) up to `pause.Max` (by default 10 s);
// unconfirmed messages are then sent again, and
// publishes in between wait in the bounded outage buffer (on disk too with a
// buffer directory, spool.h) and succeed at once. Each subscription runs on a connection of its own
// with one task taking its deliveries one after another.
//
// Safe for concurrent use by many threads.
#pragma once

#include "framework/mq/mq.h"

namespace vantor::framework::mq {

// Dials `DNS()` (heartbeat 10 s, locale "en_US"). A failure returns
// "创建AMQP客户端错误: %+v" with no client; so does a buffer directory that
// cannot be opened. Messages left in the buffer directory by an earlier run
// are sent first. The clean-up function lets queued messages go out (see
// Outbox::Drain), then closes the connections and ends the client's tasks.
NewMQResult NewRabbitClient(const RabbitMQConfig& c, const BufferConfig& buffer = BufferConfig(),
                            ReconnectPause pause = {});

}  // namespace vantor::framework::mq
