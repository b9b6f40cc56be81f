// Subscribers that outlive a broker restart, for tests that stop and start
// the broker under load and then count what arrived. Both record every
// payload in arrival order and let the test wait, bounded in time, for a
// condition on what arrived. Safe to use from the test thread while the
// broker client's threads feed them.
//
// Header-only: a test that includes it links Paho's C++ client
// (PahoMqttCpp::paho-mqttpp3) and rabbitmq-c (PkgConfig::RABBITMQ_C).
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantor::testsupport {

// The distinct payloads among those a subscriber recorded, taken in as they
// come: a wait condition runs under the subscriber's lock on every message,
// and one that rebuilt the set each time would hold the lock for a time
// growing with the count, slowing delivery until the wait ran out.
struct DistinctPayloads {
  std::set<std::string> seen;
  size_t taken = 0;  // how many recorded payloads `seen` holds
  // Takes in what arrived since the last call; returns the distinct count.
  size_t Take(const std::vector<std::string>& got) {
    for (; taken < got.size(); ++taken) seen.insert(got[taken]);
    return seen.size();
  }
};

// Waits, for at most `timeout`, until every number in `want` is among the
// `key(payload)` of what `sub` recorded (either subscriber below); `got`
// ends up holding every distinct number that arrived. The payloads are
// taken in as they come, as DistinctPayloads does.
template <class Subscriber, class Key>
bool WaitForAll(Subscriber& sub, Key key, const std::set<int64_t>& want, std::set<int64_t>& got,
                std::chrono::milliseconds timeout) {
  got.clear();
  size_t taken = 0;
  return sub.WaitUntil(
      [&](const std::vector<std::string>& payloads) {
        for (; taken < payloads.size(); ++taken) got.insert(key(payloads[taken]));
        return std::includes(got.begin(), got.end(), want.begin(), want.end());
      },
      timeout);
}

// A subscriber with a persistent session (QoS 1 subscription) that records
// every payload in arrival order and connects again, tens of milliseconds
// apart, whenever its connection is lost (Paho's own automatic reconnection
// waits a second or more). On a broker started with StartMosquitto(true) it
// misses nothing across a restart: the broker keeps its session and queues
// what arrives while it reconnects.
class SessionSubscriber {
 public:
  SessionSubscriber(const std::string& host, int port, const std::string& filter,
                    const std::string& id)
      : cli_("tcp://" + host + ":" + std::to_string(port), id) {
    cli_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(m->get_payload_str());
      cv_.notify_all();
    });
    cli_.set_connection_lost_handler([this](const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      lost_ = true;
      cv_.notify_all();
    });
    opts_ = mqtt::connect_options_builder().clean_session(false).finalize();
    cli_.connect(opts_)->wait();
    cli_.subscribe(filter, 1)->wait();
    reconnector_ = std::thread([this] { Reconnect(); });
  }
  ~SessionSubscriber() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    reconnector_.join();
    try {
      cli_.disconnect()->wait_for(std::chrono::seconds(1));
    } catch (...) {
    }
  }
  // Whether `pred(payloads)` holds within `timeout`.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(got_); });
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  // After each loss, attempts to connect every 20 ms until the broker takes
  // the session back; the session keeps the subscription.
  void Reconnect() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || lost_; });
      if (stop_) return;
      lost_ = false;
      bool connected = false;
      while (!connected && !stop_) {
        lock.unlock();
        try {
          connected = cli_.connect(opts_)->wait_for(std::chrono::seconds(2));
        } catch (const mqtt::exception&) {
          connected = false;
        }
        lock.lock();
        if (!connected) cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop_; });
      }
    }
  }

  mqtt::async_client cli_;
  mqtt::connect_options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;  // guarded by mu_
  bool lost_ = false;             // guarded by mu_
  bool stop_ = false;             // guarded by mu_
  std::thread reconnector_;
};

// A consumer of a durable quorum queue bound to `exchange` ("#"), which
// keeps its messages across a broker restart; the consumer connects again
// whenever its connection ends and records every body in arrival order.
class ReconnectingConsumer {
 public:
  ReconnectingConsumer(std::string host, int port, std::string exchange, std::string queue)
      : host_(std::move(host)),
        port_(port),
        exchange_(std::move(exchange)),
        queue_(std::move(queue)) {
    task_ = std::thread([this] { Run(); });
  }
  ~ReconnectingConsumer() {
    stop_ = true;
    task_.join();
  }
  bool WaitReady() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ready_; });
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  // Whether `pred(payloads)` holds within `timeout`.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(got_); });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  void Run() {
    while (!stop_) {
      if (!Session()) {
        // The broker is away: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  // One connection's life; false when it could not be set up.
  bool Session() {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    bool ok =
        amqp_socket_open(sock, host_.c_str(), port_) == 0 &&
        amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
            AMQP_RESPONSE_NORMAL;
    if (ok) {
      amqp_channel_open(conn, 1);
      amqp_exchange_declare(conn, 1, amqp_cstring_bytes(exchange_.c_str()),
                            amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
      amqp_table_entry_t arg;
      arg.key = amqp_cstring_bytes("x-queue-type");
      arg.value.kind = AMQP_FIELD_KIND_UTF8;
      arg.value.value.bytes = amqp_cstring_bytes("quorum");
      amqp_table_t args{1, &arg};
      amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue_.c_str()), 0, 1, 0, 0, args);
      amqp_queue_bind(conn, 1, amqp_cstring_bytes(queue_.c_str()),
                      amqp_cstring_bytes(exchange_.c_str()), amqp_cstring_bytes("#"),
                      amqp_empty_table);
      amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue_.c_str()), amqp_empty_bytes, 0, 1, 0,
                         amqp_empty_table);
      ok = amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
    }
    if (ok) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ready_ = true;
      }
      cv_.notify_all();
      while (!stop_) {
        amqp_maybe_release_buffers(conn);
        amqp_envelope_t env;
        timeval tv{0, 200000};
        auto r = amqp_consume_message(conn, &env, &tv, 0);
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
            r.library_error == AMQP_STATUS_TIMEOUT) {
          continue;
        }
        if (r.reply_type != AMQP_RESPONSE_NORMAL) break;
        std::string body(static_cast<char*>(env.message.body.bytes), env.message.body.len);
        amqp_destroy_envelope(&env);
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(std::move(body));
        cv_.notify_all();
      }
    }
    amqp_destroy_connection(conn);
    return ok;
  }

  const std::string host_;
  const int port_;
  const std::string exchange_, queue_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;            // guarded by mu_
  std::vector<std::string> got_;  // guarded by mu_
  std::thread task_;
};

}  // namespace vantor::testsupport
