#include "framework/mq/mqtt_client.h"

#include <MQTTClient.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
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
constexpr int kKeepAliveSeconds = 60;
constexpr int kConnectTimeoutSeconds = 20;
constexpr auto kMinReconnectDelay = 1s;
constexpr auto kMaxReconnectDelay = 10min;
constexpr auto kDisconnectQuiesce = 250ms;
// Message handlers may run concurrently, in any order.
constexpr size_t kHandlerWorkers = 4;

// The library's error for a return code, in the form "MQTT error [-3]:
// Disconnected".
Error LibraryError(int rc) {
  const char* text = MQTTClient_strerror(rc);
  std::string msg = "MQTT error [" + std::to_string(rc) + "]";
  if (text != nullptr) msg += std::string(": ") + text;
  return Error(msg);
}

// The client publishes from the caller's thread: the synchronous Paho
// library writes a QoS 0 message on the socket within MQTTClient_publish,
// so a publish costs no hand-over to a library thread. The library's
// background thread receives messages and keeps the connection alive; the
// client reconnects by itself after a loss.
class MQTTClient final : public MQ {
 public:
  MQTTClient() : hooks_(1), handlers_(kHandlerWorkers) {}

  ~MQTTClient() override {
    Disconnect();
    // Finish queued hooks and handlers while the library client still
    // exists (they may call into it), then release it.
    hooks_.Shutdown();
    handlers_.Shutdown();
    if (cli_ != nullptr) MQTTClient_destroy(&cli_);
  }

  Error Open(const MQTTConfig& c) {
    username_ = c.Username;
    password_ = c.Password;
    int rc = MQTTClient_create(&cli_, c.DNS().c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) {
      cli_ = nullptr;
      return LibraryError(rc);
    }
    rc = MQTTClient_setCallbacks(cli_, this, &MQTTClient::OnLost, &MQTTClient::OnMessage, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) return LibraryError(rc);
    if (Error e = ConnectOnce()) return e;
    // The first connection's hook: no callback is registered yet.
    logger::Infof("MQTT 已连接");
    return Error();
  }

  void Disconnect() {
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      if (closed_) return;
      closed_ = true;
      connected_ = false;
    }
    state_cv_.notify_all();
    if (cli_ != nullptr) {
      MQTTClient_disconnect(cli_, static_cast<int>(kDisconnectQuiesce.count()));
    }
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    callbacks_.push_back(std::move(cb));
  }

  Error Consume(const Context&, const std::vector<std::string>& parts, int64_t splitN,
                Handler h) override {
    std::string topic = JoinParts(parts, "/");
    {
      std::lock_guard<std::mutex> lock(routes_mu_);
      routes_[topic] = Route{splitN, std::move(h)};
    }
    if (Error e = CheckConnected()) return e;
    // Waits for the acknowledgement.
    int rc = MQTTClient_subscribe(cli_, topic.c_str(), 0);
    if (rc == MQTTCLIENT_SUCCESS) return Error();
    if (rc == 0x80) return Error("MQTT error [128]: subscription refused by the broker");
    return LibraryError(rc);
  }

  Error Publish(const Context&, const std::vector<std::string>& parts,
                std::string_view payload) override {
    std::string topic = JoinParts(parts, "/");
    // MQTT topic names are never empty: the broker would drop the connection
    // and everything in flight on it, while the library reports success.
    if (topic.empty()) return Error("topic为空");
    // During an outage a publish fails at once instead of waiting for the
    // reconnection.
    if (Error e = CheckConnected()) return e;
    MQTTClient_deliveryToken token = 0;
    // QoS 0, not retained: complete once the library has written it.
    int rc = MQTTClient_publish(cli_, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 0, 0, &token);
    if (rc != MQTTCLIENT_SUCCESS) return LibraryError(rc);
    return Error();
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& parts) override {
    std::string topic = JoinParts(parts, "/");
    {
      std::lock_guard<std::mutex> lock(routes_mu_);
      routes_.erase(topic);
    }
    if (Error e = CheckConnected()) return e;
    int rc = MQTTClient_unsubscribe(cli_, topic.c_str());
    return rc == MQTTCLIENT_SUCCESS ? Error() : LibraryError(rc);
  }

 private:
  struct Route {
    int64_t splitN = 0;
    Handler handler;
  };

  Error CheckConnected() {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (!connected_) return LibraryError(MQTTCLIENT_DISCONNECTED);
    return Error();
  }

  Error ConnectOnce() {
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = kKeepAliveSeconds;
    opts.cleansession = 1;
    opts.reliable = 0;
    opts.connectTimeout = kConnectTimeoutSeconds;
    opts.MQTTVersion = MQTTVERSION_3_1_1;  // stated, so no fall-back to 3.1
    opts.username = username_.empty() ? nullptr : username_.c_str();
    opts.password = password_.empty() ? nullptr : password_.c_str();
    int rc = MQTTClient_connect(cli_, &opts);
    if (rc != MQTTCLIENT_SUCCESS) return LibraryError(rc);
    std::unique_lock<std::mutex> lock(state_mu_);
    if (closed_) {
      // Closed while connecting: leave again.
      lock.unlock();
      MQTTClient_disconnect(cli_, 0);
      return Error("MQTT client closed");
    }
    connected_ = true;
    return Error();
  }

  // On the library's thread: hand over to the hook worker.
  static void OnLost(void* context, char* cause) {
    auto* self = static_cast<MQTTClient*>(context);
    std::string text = cause != nullptr ? cause : "connection lost";
    {
      std::lock_guard<std::mutex> lock(self->state_mu_);
      if (self->closed_) return;
      self->connected_ = false;
    }
    self->hooks_.Post([self, text] {
      logger::Errorf("MQTT Lost错误: %s", text);
      {
        std::unique_lock<std::shared_mutex> lock(self->mu_);
        RunCallbacks(self->callbacks_, *self, false);
      }
      self->Reconnect();
    });
  }

  // Reconnects with a pause that doubles up to 10 minutes; then runs the
  // Connect callbacks (the session is clean: they re-subscribe).
  void Reconnect() {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kMinReconnectDelay);
    while (true) {
      {
        std::unique_lock<std::mutex> lock(state_mu_);
        if (state_cv_.wait_for(lock, delay, [this] { return closed_; })) return;
      }
      if (!ConnectOnce()) break;
      delay = std::min(delay * 2,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kMaxReconnectDelay));
    }
    logger::Infof("MQTT 已连接");
    std::unique_lock<std::shared_mutex> lock(mu_);
    RunCallbacks(callbacks_, *this, true);
  }

  // On the library's thread: copies the message and starts the handler of
  // every matching subscription on the handler workers.
  static int OnMessage(void* context, char* topic_name, int topic_len, MQTTClient_message* m) {
    auto* self = static_cast<MQTTClient*>(context);
    std::string topic = topic_len > 0 ? std::string(topic_name, static_cast<size_t>(topic_len))
                                      : std::string(topic_name);
    std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic_name);
    std::vector<Route> matched;
    {
      std::lock_guard<std::mutex> lock(self->routes_mu_);
      for (const auto& [filter, route] : self->routes_) {
        if (MatchMQTTFilter(filter, topic)) matched.push_back(route);
      }
    }
    if (matched.empty()) return 1;
    auto shared = std::make_shared<const std::pair<std::string, std::string>>(std::move(topic),
                                                                              std::move(payload));
    for (auto& route : matched) {
      self->handlers_.Post([route = std::move(route), shared] {
        route.handler(shared->first, splitN(shared->first, "/", route.splitN), shared->second);
      });
    }
    return 1;
  }

  std::string username_, password_;
  ::MQTTClient cli_ = nullptr;

  std::shared_mutex mu_;                                  // always taken for writing
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by mu_
  std::mutex routes_mu_;
  std::map<std::string, Route> routes_;  // subscription filter -> handler; guarded by routes_mu_
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool connected_ = false;  // guarded by state_mu_
  bool closed_ = false;     // guarded by state_mu_
  TaskQueue hooks_;
  TaskQueue handlers_;
};

}  // namespace

NewMQResult NewMQTTClient(const MQTTConfig& c) {
  auto client = std::make_shared<MQTTClient>();
  if (Error err = client->Open(c)) return {nullptr, nullptr, err};
  std::weak_ptr<MQTTClient> weak = client;
  CleanFunc clean = [weak] {
    if (auto c = weak.lock()) c->Disconnect();
  };
  return {client, clean, Error()};
}

}  // namespace vantor::framework::mq
