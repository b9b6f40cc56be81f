#include "framework/mq/mqtt_client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/mq/callbacks.h"
#include "framework/mq/task_queue.h"
#include "framework/mq/topic.h"
#include "logger/logger.h"

namespace vantor::framework::mq {

namespace {

using namespace std::chrono_literals;

// Settings the client always uses, whatever the configuration says.
constexpr auto kKeepAlive = 60s;
constexpr auto kConnectTimeout = 20s;
constexpr auto kMaxReconnectDelay = 10min;
constexpr int kProtocolVersion = MQTTVERSION_3_1_1;
constexpr auto kDisconnectQuiesce = 250ms;
// Message handlers may run concurrently, in any order.
constexpr size_t kHandlerWorkers = 4;
// How often a wait for the library checks the call context.
constexpr auto kWaitStep = 100ms;

constexpr const char* kEmptyTopic = "topic为空";

Error LibraryError(const std::exception& e) { return Error(e.what()); }

// Waits for a library operation. The operation's own outcome is returned;
// the wait also ends when the call context ends, so that no caller is held
// beyond its deadline.
Error Await(const Context& ctx, mqtt::token& tok) {
  try {
    while (!tok.wait_for(kWaitStep)) {
      if (ctx.Done()) return ctx.Err();
      if (auto d = ctx.Deadline(); d && common::Clock::now() >= *d) {
        return common::ErrDeadlineExceeded();
      }
    }
    return Error();
  } catch (const mqtt::exception& e) {
    return LibraryError(e);
  }
}

class MQTTClient final : public MQ {
 public:
  explicit MQTTClient(const MQTTConfig& c)
      : hooks_(1), handlers_(kHandlerWorkers), cli_(c.DNS(), std::string()) {
    opts_.set_clean_session(true);
    opts_.set_automatic_reconnect(1s, kMaxReconnectDelay);
    opts_.set_keep_alive_interval(kKeepAlive);
    opts_.set_connect_timeout(kConnectTimeout);
    opts_.set_mqtt_version(kProtocolVersion);
    if (!c.Username.empty()) opts_.set_user_name(c.Username);
    if (!c.Password.empty()) opts_.set_password(c.Password);

    cli_.set_connected_handler([this](const std::string&) {
      hooks_.Post([this] {
        logger::Infof("MQTT 已连接");
        {
          std::unique_lock<std::shared_mutex> lock(mu_);
          RunCallbacks(callbacks_, *this, true);
        }
        std::lock_guard<std::mutex> lock(connected_mu_);
        connected_hooks_run_++;
        connected_cv_.notify_all();
      });
    });
    cli_.set_connection_lost_handler([this](const std::string& cause) {
      std::string text = cause.empty() ? std::string("connection lost") : cause;
      hooks_.Post([this, text] {
        logger::Errorf("MQTT Lost错误: %s", text);
        std::unique_lock<std::shared_mutex> lock(mu_);
        RunCallbacks(callbacks_, *this, false);
      });
    });
    cli_.set_message_callback([this](mqtt::const_message_ptr msg) { Dispatch(std::move(msg)); });
  }

  ~MQTTClient() override {
    // No new hooks or messages, then finish the queued ones while the
    // library client still exists (they may publish through it).
    cli_.disable_callbacks();
    hooks_.Shutdown();
    handlers_.Shutdown();
    Disconnect();
  }

  Error Connect() {
    try {
      cli_.connect(opts_)->wait();
    } catch (const mqtt::exception& e) {
      return LibraryError(e);
    }
    // The hook of this first connection has run before the caller can
    // register callbacks, so those run from the next reconnection on.
    std::unique_lock<std::mutex> lock(connected_mu_);
    connected_cv_.wait_for(lock, kConnectTimeout, [this] { return connected_hooks_run_ > 0; });
    return Error();
  }

  void Disconnect() {
    std::lock_guard<std::mutex> lock(disconnect_mu_);
    if (disconnected_) return;
    disconnected_ = true;
    try {
      // Waits at most for the quiesce time plus the library's own bound.
      cli_.disconnect(kDisconnectQuiesce)->wait_for(kDisconnectQuiesce + 1s);
    } catch (const mqtt::exception&) {
      // Already disconnected.
    }
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    callbacks_.push_back(std::move(cb));
  }

  Error Consume(const Context& ctx, const std::vector<std::string>& parts, int64_t splitN,
                Handler h) override {
    std::string topic = JoinParts(parts, "/");
    {
      std::lock_guard<std::mutex> lock(routes_mu_);
      routes_[topic] = Route{splitN, std::move(h)};
    }
    try {
      return Await(ctx, *cli_.subscribe(topic, 0));
    } catch (const mqtt::exception& e) {
      return LibraryError(e);
    }
  }

  Error Publish(const Context& ctx, const std::vector<std::string>& parts,
                std::string_view payload) override {
    std::string topic = JoinParts(parts, "/");
    // MQTT topic names are never empty: the broker would drop the connection
    // and everything in flight on it, while the library reports success.
    if (topic.empty()) return Error(kEmptyTopic);
    try {
      auto tok = cli_.publish(topic, payload.data(), payload.size(), 0, false);
      return Await(ctx, *tok);
    } catch (const mqtt::exception& e) {
      return LibraryError(e);
    }
  }

  Error UnSubscription(const Context& ctx, const std::vector<std::string>& parts) override {
    std::string topic = JoinParts(parts, "/");
    Error err;
    try {
      err = Await(ctx, *cli_.unsubscribe(topic));
    } catch (const mqtt::exception& e) {
      err = LibraryError(e);
    }
    std::lock_guard<std::mutex> lock(routes_mu_);
    routes_.erase(topic);
    return err;
  }

 private:
  struct Route {
    int64_t splitN = 0;
    Handler handler;
  };

  // Hands a received message to the handler of every matching subscription,
  // each call started on its own on the handler workers.
  void Dispatch(mqtt::const_message_ptr msg) {
    std::vector<Route> matched;
    {
      std::lock_guard<std::mutex> lock(routes_mu_);
      for (const auto& [filter, route] : routes_) {
        if (MatchMQTTFilter(filter, msg->get_topic())) matched.push_back(route);
      }
    }
    for (auto& route : matched) {
      handlers_.Post([route = std::move(route), msg] {
        const std::string& topic = msg->get_topic();
        route.handler(topic, splitN(topic, "/", route.splitN), msg->get_payload_str());
      });
    }
  }

  std::shared_mutex mu_;                                  // always taken for writing
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by mu_
  std::mutex routes_mu_;
  std::map<std::string, Route> routes_;  // subscription filter -> handler; guarded by routes_mu_
  std::mutex connected_mu_;
  std::condition_variable connected_cv_;
  int connected_hooks_run_ = 0;  // guarded by connected_mu_
  std::mutex disconnect_mu_;
  bool disconnected_ = false;  // guarded by disconnect_mu_
  TaskQueue hooks_;
  TaskQueue handlers_;
  mqtt::connect_options opts_;
  mqtt::async_client cli_;
};

}  // namespace

NewMQResult NewMQTTClient(const MQTTConfig& c) {
  std::shared_ptr<MQTTClient> client;
  try {
    client = std::make_shared<MQTTClient>(c);
  } catch (const mqtt::exception& e) {
    return {nullptr, nullptr, LibraryError(e)};
  }
  if (Error err = client->Connect()) return {nullptr, nullptr, err};
  std::weak_ptr<MQTTClient> weak = client;
  CleanFunc clean = [weak] {
    if (auto c = weak.lock()) c->Disconnect();
  };
  return {client, clean, Error()};
}

}  // namespace vantor::framework::mq
