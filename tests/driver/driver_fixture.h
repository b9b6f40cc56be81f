// Shared pieces of the driver's end-to-end tests: an application whose point
// writing goes to a real mosquitto through the framework's PointWriter, a
// subscriber counting what arrives, a log capture and builders for driver
// instance configurations.
#pragma once

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "framework/entity/log.h"
#include "framework/host/app.h"
#include "framework/mq/mq.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_registry.h"
#include "framework/points/writer.h"
#include "framework/state/device_tables.h"
#include "framework/state/store.h"
#include "logger/logger.h"
#include "support/app_double.h"
#include "support/servers.h"

namespace vantor::driver::testing {

using namespace std::chrono_literals;
using common::Json;

// Collects the records written through the default logger while alive.
class LogCapture : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<Json> Records() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    // Relies on the JSON form that Install gives the logger; a line in another form would not
    // parse.
    for (const auto& l : lines_) out.push_back(Json::parse(l));
    return out;
  }
  // Records whose message contains `part`.
  std::vector<Json> Find(const std::string& part) {
    std::vector<Json> out;
    // Records() takes mu_ itself, so Find must not hold it: the mutex is not recursive. A record
    // without a message counts as an empty one.
    for (auto& r : Records()) {
      if (r.value("msg", "").find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // Replaces the process-wide default logger with one writing to a new sink. After a second call
  // new records go to the newer sink, so read them through the pointer that call returned.
  static std::shared_ptr<LogCapture> Install(logger::Level level = logger::Level::Info) {
    auto sink = std::make_shared<LogCapture>();
    logger::SetDefault(logger::Logger(sink, logger::Form::Json,
                                      std::make_shared<std::atomic<int>>(static_cast<int>(level))));
    return sink;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The application of the tests: points through a real PointWriter (when a
// broker client is given), run logs and device log lines recorded.
class TestApp : public testsupport::AppDouble {
 public:
  explicit TestApp(std::shared_ptr<framework::mq::MQ> mq = nullptr)
      : tables_(std::make_shared<framework::state::DeviceTables>()) {
    if (mq) writer_ = std::make_unique<framework::PointWriter>(mq, "proj", 5s, tables_);
  }
  std::string GetProjectId() const override { return "proj"; }
  void LogDebug(const std::string& t, const std::string& d, const Json& m) override {
    AddLog("debug", t, d, m);
  }
  void LogError(const std::string& t, const std::string& d, const Json& m) override {
    AddLog("error", t, d, m);
  }
  void LogInfo(const std::string& t, const std::string& d, const Json& m) override {
    AddLog("info", t, d, m);
  }
  void LogWarn(const std::string& t, const std::string& d, const Json& m) override {
    AddLog("warn", t, d, m);
  }
  common::Error RunLog(const common::Context&, const framework::entity::Log& log) override {
    std::lock_guard lock(mu_);
    runLogs.push_back(log);
    return runLogError;
  }
  common::Error WritePoints(const common::Context& ctx,
                            const framework::entity::Point& p) override {
    {
      std::lock_guard lock(mu_);
      points.push_back(p);
    }
    return writer_ ? writer_->WritePoints(ctx, p) : common::Error();
  }
  framework::state::DeviceTables& deviceTables() override { return *tables_; }
  framework::metrics::Registry* Metrics() override { return metrics; }
  framework::DiagRoutes* MetricsRoutes() override { return routes.get(); }
  framework::state::StateStore* State() override { return state.get(); }
  [[noreturn]] void Start(std::shared_ptr<framework::Driver>) override { std::abort(); }

  std::vector<framework::entity::Point> Points() {
    std::lock_guard lock(mu_);
    return points;
  }
  std::vector<framework::entity::Log> RunLogs() {
    std::lock_guard lock(mu_);
    return runLogs;
  }
  std::vector<std::vector<std::string>> DeviceLogs() {
    std::lock_guard lock(mu_);
    return deviceLogs;
  }
  // Empties the recordings only; runLogError, metrics, routes and state keep what the test set.
  void Reset() {
    std::lock_guard lock(mu_);
    points.clear();
    runLogs.clear();
    deviceLogs.clear();
  }

  common::Error runLogError;                            // set before use
  framework::metrics::Registry* metrics = nullptr;      // set before use
  std::shared_ptr<framework::DiagRoutes> routes;        // set before use; none: no console
  std::shared_ptr<framework::state::StateStore> state;  // set before use; none: memory

 private:
  void AddLog(const char* level, const std::string& t, const std::string& d, const Json& m) {
    std::lock_guard lock(mu_);
    deviceLogs.push_back({level, t, d, m.is_string() ? m.get<std::string>() : m.dump()});
  }
  std::shared_ptr<framework::state::DeviceTables> tables_;
  std::unique_ptr<framework::PointWriter> writer_;
  std::mutex mu_;
  std::vector<framework::entity::Point> points;
  std::vector<framework::entity::Log> runLogs;
  std::vector<std::vector<std::string>> deviceLogs;
};

// A mosquitto with a broker client for point writing and a subscriber on
// "data/#".
class Broker {
 public:
  Broker() {
    server_ = testsupport::StartMosquitto();
    // Each early return leaves client_ null, which makes ok() false, and leaves sub_ and clean_
    // empty, which the destructor checks for.
    if (!server_->ok()) return;
    framework::mq::Config c;
    c.Type = "mqtt";
    c.MQTT.Host = server_->host();
    c.MQTT.Port = server_->port();
    auto r = framework::mq::NewMQ(c);
    if (!r.err.ok()) return;
    client_ = r.client;
    clean_ = r.clean;
    sub_ = std::make_unique<mqtt::async_client>(
        "tcp://" + server_->host() + ":" + std::to_string(server_->port()), "driver-test-sub");
    // Consuming starts before the connection so that no message can arrive without a queue to take
    // it.
    sub_->start_consuming();
    sub_->connect()->wait();
    // Waiting for the subscription to complete matters: a message published before it is in place
    // would not be delivered here.
    sub_->subscribe("data/#", 0)->wait();
  }
  ~Broker() {
    // Stops message callbacks before clean_ and the member destructors take things apart.
    if (sub_) sub_->disable_callbacks();
    if (clean_) clean_();
  }
  // Next and Drain use sub_ unchecked, so call them only when this is true.
  bool ok() const { return client_ != nullptr; }
  std::string error() const { return server_ ? server_->error() : "no server"; }
  // HOST:PORT of the broker.
  std::string address() const { return server_->host() + ":" + std::to_string(server_->port()); }
  std::shared_ptr<framework::mq::MQ> client() const { return client_; }

  struct Message {
    std::string topic;
    Json payload;
  };
  // The next message within `wait`, or nothing.
  std::optional<Message> Next(std::chrono::milliseconds wait = 3s) {
    mqtt::const_message_ptr m;
    if (!sub_->try_consume_message_for(&m, wait) || !m) return std::nullopt;
    return Message{m->get_topic(), Json::parse(m->get_payload_str())};
  }
  // Publishes a marker on "data/marker/N" through the client the points go
  // through, and takes the messages up to it: everything published on that
  // client before the marker. Nothing when the marker did not come in time.
  std::optional<std::vector<Message>> UpToMarker(std::chrono::milliseconds wait = 10s) {
    const std::string topic = "data/marker/" + std::to_string(++markers_);
    if (!client_->Publish(common::Context(), {"data", "marker", std::to_string(markers_)}, "{}")
             .ok()) {
      return std::nullopt;
    }
    std::vector<Message> before;
    while (auto m = Next(wait)) {
      if (m->topic == topic) return before;
      before.push_back(std::move(*m));
    }
    return std::nullopt;
  }
  // Whether nothing more was published on the client: its marker is the
  // next message.
  ::testing::AssertionResult NothingMore() {
    auto before = UpToMarker();
    if (!before) return ::testing::AssertionFailure() << "the marker was not published";
    if (!before->empty()) {
      return ::testing::AssertionFailure()
             << before->size() << " more published, first on " << before->front().topic;
    }
    return ::testing::AssertionSuccess();
  }
  // Drops whatever arrived so far.
  void Drain() { (void)UpToMarker(); }

 private:
  std::unique_ptr<testsupport::ServerProcess> server_;
  std::shared_ptr<framework::mq::MQ> client_;
  std::function<void()> clean_;
  std::unique_ptr<mqtt::async_client> sub_;
  int markers_ = 0;
};

// A table of a driver instance.
struct ModelDef {
  std::string id;
  std::string path;
  std::string parse;  // data processing script
  // Returns an empty object, so tests that send no commands can leave it as it is.
  std::string command = "function handler(context, serialNo, table, id, command) { return {}; }";
  std::vector<std::string> methods;
  bool isPrefix = false;
  bool stripPrefix = false;
  // (device id, custom id) pairs.
  std::vector<std::pair<std::string, std::string>> devices;
  std::vector<std::string> tags;
};

inline Json ModelJson(const ModelDef& m) {
  // Starts as an explicit array so that a model without tags yields [] and not null; devices below
  // does the same.
  Json tags = Json::array();
  for (const auto& t : m.tags) tags.push_back({{"id", t}, {"name", t}});
  Json devices = Json::array();
  for (const auto& [id, custom] : m.devices) {
    // The custom id sits under the device's own settings, in the same device/settings nesting that
    // the table uses for its path and scripts.
    devices.push_back({{"id", id}, {"device", {{"settings", {{"customID", custom}}}}}});
  }
  return {{"id", m.id},
          {"project", "proj"},
          {"device",
           {{"tags", tags},
            {"settings",
             {{"path", m.path},
              {"isPrefix", m.isPrefix},
              {"stripPrefix", m.stripPrefix},
              {"method", m.methods},
              {"parseHandler", m.parse},
              {"commandHandler", m.command}}}}},
          {"devices", devices}};
}

// Wraps the models as the tables of one instance with fixed id, name and driver type, as compact
// JSON text. No models gives an empty tables array.
inline std::string InstanceJson(const std::vector<ModelDef>& models) {
  Json tables = Json::array();
  for (const auto& m : models) tables.push_back(ModelJson(m));
  return Json{{"id", "inst"}, {"name", "test"}, {"driverType", "vantor"}, {"tables", tables}}
      .dump();
}

}  // namespace vantor::driver::testing
