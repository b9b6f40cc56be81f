// The RabbitMQ (AMQP 0-9-1) client of the `MQ` interface, on rabbitmq-c.
//
// Topic parts are joined with "." into a routing key on a topic exchange. The
// exchange comes from the call context ("exchange", see WithExchange) and,
// when the context has none, from the settings' `Exchange`; a subscription's
// queue likewise from "queue" or the settings' `Queue`.
//
// Publishing shares one connection and one channel in confirm mode between
// all threads: a publish returns only when the broker has confirmed it (or
// with the error that prevented it). A background task keeps the connection
// alive (heartbeats) and, after the connection breaks, reconnects with a
// growing pause; publishes in between fail with the connection's error. Each
// subscription runs on a connection of its own with one task taking its
// deliveries one after another.
//
// Safe for concurrent use by many threads.
#pragma once

#include "framework/mq/mq.h"

namespace vantor::framework::mq {

// Dials `DNS()` (heartbeat 10 s, locale "en_US"). A failure returns
// "创建AMQP客户端错误: %+v" with no client. The clean-up function closes the
// connections and ends the client's tasks.
NewMQResult NewRabbitClient(const RabbitMQConfig& c);

}  // namespace vantor::framework::mq
