/*
 * Builds and runs the application that sits between a driver and the platform. NewApp checks the
 * configuration, installs the logger, makes the broker client and the state store, and only then
 * creates the application and opens its listeners. Log lines, warnings and point values leave
 * through the broker client; command logs, events, row updates and device lookups go as calls over
 * the driver-manager connection and fail until Connect has made one. Start blocks its thread until
 * a termination signal, then stops driver, connection and broker in that order and ends the
 * process.
 */
#include "framework/host/app.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/local_time.h"
#include "common/mutex.h"
#include "framework/host/build_info.h"
#include "framework/host/group_id.h"
#include "framework/host/signals.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_endpoint.h"
#include "framework/observability/metrics_registry.h"
#include "framework/observability/process_figures.h"
#include "framework/points/writer.h"
#include "framework/state/device_tables.h"
#include "framework/state/settings.h"
#include "framework/state/store.h"
#include "logger/logger.h"

namespace vantor::framework {

namespace {

// The application of a process that hosts a driver: it publishes through
// the one broker client, reaches the driver manager over the connection
// `Start` (or `Connect`) makes, and owns the metrics and profiling listeners
// it was given. Every operation may be called from any thread.
class PlatformApp final : public App {
 public:
  // The parameters are moved into the members, so the body below works with the members only.
  // points_ gets a cache pointer that shares ownership with the state store but points at the
  // cache inside it, which keeps the store alive as long as the writer uses the cache. The state
  // store, registry and broker client must therefore not be null.
  PlatformApp(Config config, std::shared_ptr<mq::MQ> mq, mq::CleanFunc clean,
              ManagerConnectionFactory connection, std::shared_ptr<metrics::Registry> registry,
              std::shared_ptr<state::StateStore> state)
      : config_(std::move(config)),
        group_(config_.GroupID),
        mq_(std::move(mq)),
        clean_(std::move(clean)),
        connection_(std::move(connection)),
        tables_(std::make_shared<state::DeviceTables>()),
        state_(std::move(state)),
        points_(
            mq_, config_.Project, config_.MQ.Timeout, tables_, [this] { return GroupID(); },
            std::shared_ptr<state::PointCache>(state_, &state_->cacheValue())),
        metrics_(std::move(registry)) {
    std::string broker = config_.MQ.Type;
    // The broker type becomes a metric label in lower case, so "MQTT" and "mqtt" count as one
    // broker. The cast to unsigned char is needed because tolower is undefined for negative char
    // values.
    for (char& ch : broker) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    points_.SetCounters(std::make_shared<PointCounters>(*metrics_, broker));
    registrations_.push_back(metrics_->AddSource([this, broker] { return BrokerFigures(broker); }));
    registrations_.push_back(metrics_->AddSource([] {
      std::vector<prometheus::MetricFamily> out = metrics::ProcessFigures();
      const BuildInfo& b = GetBuildInfo();
      out.push_back(metrics::GaugeFamily(
          "vantor_build_info", "The build that runs: version, commit and V8 version; always 1.",
          {{{{"version", std::string(b.version)},
             {"commit", std::string(b.commit)},
             {"v8", std::string(b.v8)}},
            1.0}}));
      return out;
    }));
    // A check answers with the reason it is not ready, or nullopt when all is well.
    registrations_.push_back(metrics_->AddCheck("mq", [this]() -> std::optional<std::string> {
      if (!mq_->Buffer().connected) return "broker not connected";
      return std::nullopt;
    }));
    // Without a factory there can be no manager link, so neither its figures nor its check are
    // registered and readiness depends on the broker alone.
    if (connection_) {
      registrations_.push_back(metrics_->AddSource([this] { return ManagerFigures(); }));
      registrations_.push_back(
          metrics_->AddCheck("driverManager", [this]() -> std::optional<std::string> {
            // The explicit this-> is required: inside the constructor the plain name means the
            // parameter, not the member function.
            auto cli = this->connection();
            if (!cli) return "not connected";
            int32_t open = cli->OpenStreams();
            int32_t wanted = cli->StreamsWanted();
            // With 3 streams open of 5 wanted the check fails with "3 of 5 streams open"; it
            // passes once the open count reaches the wanted one.
            if (open < wanted) return common::Sprintf("%d of %d streams open", open, wanted);
            return std::nullopt;
          }));
    }
  }

  ~PlatformApp() override {
    // The sources and checks read this object: stop serving them and remove
    // them first.
    metrics_server_.reset();
    // The registry can be shared with the caller and outlive this object, so callbacks that
    // captured `this` must not stay in it.
    registrations_.clear();
  }

  void LogDebug(const std::string& t, const std::string& d, const Json& m) override {
    PublishLog("debug", t, d, m);
  }
  void LogError(const std::string& t, const std::string& d, const Json& m) override {
    PublishLog("error", t, d, m);
  }
  void LogInfo(const std::string& t, const std::string& d, const Json& m) override {
    PublishLog("info", t, d, m);
  }
  void LogWarn(const std::string& t, const std::string& d, const Json& m) override {
    PublishLog("warn", t, d, m);
  }

  Error RunLog(const Context& ctx, const entity::Log& log) override {
    // Input is checked before the connection, so an empty serial number gives the same error
    // whether or not a link exists.
    if (log.SerialNo.empty()) return Error("流水号为空");
    auto cli = connection();
    if (!cli) return ErrNoConnection();
    auto data = common::EncodeJSON(log.ToJSON());
    VANTOR_RETURN_IF_ERROR(data);
    return StatusError(cli->CommandLog(ctx, config_.Project, data.value()));
  }

  Error WriteEvent(const Context& ctx, const entity::Event& ev) override {
    if (ev.Table.empty() || ev.ID.empty() || ev.EventID.empty()) {
      return Error("表、设备或事件ID为空");
    }
    auto cli = connection();
    if (!cli) return ErrNoConnection();
    auto data = common::EncodeJSON(ev.ToJSON());
    VANTOR_RETURN_IF_ERROR(data);
    return StatusError(cli->Event(ctx, config_.Project, data.value()));
  }

  Error UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                        const Json& fields) override {
    if (table.empty() || id.empty()) return Error("表或记录id为空");
    auto cli = connection();
    if (!cli) return ErrNoConnection();
    auto data = common::EncodeJSON(entity::TableData{table, id, fields}.ToJSON());
    VANTOR_RETURN_IF_ERROR(data);
    auto r = cli->UpdateTableData(ctx, config_.Project, data.value());
    VANTOR_RETURN_IF_ERROR(r);
    if (!r->status) return Error(r->info);
    // The answer must be a JSON object (or null); it is not used further.
    auto doc = common::ParseJSON(r->result);
    VANTOR_RETURN_IF_ERROR(doc);
    // The manager has already answered with a true status here, so this error speaks only of the
    // answer's shape: a result such as [1] fails, while {} and null pass.
    if (!doc->is_object() && !doc->is_null()) {
      return common::Errorf(
          "json: cannot unmarshal %s into Go value of type map[string]interface {}",
          common::JsonKindName(doc.value()));
    }
    return {};
  }

  Error FindDevice(const Context& ctx, const std::string& table, const std::string& device,
                   Json& dest) override {
    if (device.empty()) return Error("设备ID为空");
    auto cli = connection();
    if (!cli) return ErrNoConnection();
    const Config& c = config_;
    auto r = cli->FindTableData(ctx, {c.Project, c.ServiceID, c.Driver.ID, table, device});
    VANTOR_RETURN_IF_ERROR(r);
    if (!r->status) return Error(r->info);
    auto doc = common::ParseJSON(r->result);
    if (!doc.ok()) return common::Errorf("解析请求结果错误: %v", doc.error());
    // Assigned only after the answer has been parsed, so `dest` keeps its old content on every
    // error return.
    dest = std::move(doc.value());
    return {};
  }

  Error WriteWarning(const Context& ctx, const entity::Warn& w) override {
    std::string table = w.TableId;
    // A warning may leave its table out; the device tables then supply it. The lookup works only
    // when the device belongs to a single table: for a device listed in both T1 and T2 the call
    // fails rather than picking one, because the table becomes part of the topic.
    if (table.empty()) {
      auto found = tables_->Find(w.TableDataId);
      if (!found) return Error("传入表id为空且未在配置中找到");
      if (found->tables > 1) return Error("传入表id为空且在配置中找到多个表id");
      table = found->table;
    }
    if (w.TableDataId.empty()) return Error("设备id为空");
    if (table.empty()) return Error("表id为空");

    common::OrderedJson j;
    j["id"] = w.ID;
    j["table"] = common::OrderedJson{{"id", table}};
    // Only the device id matters in this part: for device d1 it is written as
    // {"table":"","id":"d1","data":null}, while the table travels in the "table" object above.
    j["tableData"] = entity::TableData{"", w.TableDataId, std::nullopt}.ToJSON();
    j["level"] = w.Level;
    j["ruleid"] = w.Ruleid;
    j["fields"] = TagsJSON(w.Fields);
    j["type"] = w.WarningType;
    j["processed"] = w.Processed;
    j["time"] = TimeText(w.Time);
    j["alert"] = w.Alert;
    j["status"] = w.Status;
    j["handle"] = w.Handle;
    j["desc"] = w.Desc;
    auto payload = common::EncodeJSON(j);
    VANTOR_RETURN_IF_ERROR(payload);
    return Publish(ctx, {"warningStorage", config_.Project, table, w.TableDataId}, payload.value());
  }

  // One message can recover several warnings, since "id" is written as an array of ids. Unlike
  // WriteWarning, the table is not looked up when it is empty.
  Error WriteWarningRecovery(const Context& ctx, const std::string& table,
                             const std::string& device, const entity::WarnRecovery& r) override {
    if (table.empty()) return Error("表id为空");
    if (device.empty()) return Error("设备id为空");
    if (r.ID.empty()) return Error("报警id为空");
    common::OrderedJson data;
    data["recoveryTime"] = TimeText(r.Data.Time);
    data["recoveryFields"] = TagsJSON(r.Data.Fields);
    common::OrderedJson j;
    j["id"] = r.ID;
    j["data"] = std::move(data);
    auto payload = common::EncodeJSON(j);
    VANTOR_RETURN_IF_ERROR(payload);
    return Publish(ctx, {"warningUpdate", config_.Project, table, device}, payload.value());
  }

  void Log(const std::string& topic, const Json& message) override {
    // The topic is passed on as a single segment after "logs", with no project or level added,
    // unlike the lines of PublishLog.
    PublishLine({"logs", topic}, message);
  }

  Error WritePoints(const Context& ctx, const entity::Point& p) override {
    return points_.WritePoints(ctx, p);
  }

  state::DeviceTables& deviceTables() override { return *tables_; }
  metrics::Registry* Metrics() override { return metrics_.get(); }
  // The routes object exists from construction on, but it is handed out only once StartMetrics has
  // set the listener; before that a caller gets nullptr.
  DiagRoutes* MetricsRoutes() override { return metrics_server_ ? metrics_routes_.get() : nullptr; }
  state::StateStore* State() override { return state_.get(); }

  // Starts the metrics and health listener; it lives as long as the
  // application. Waits until it is bound: the error when it cannot bind
  // (the port taken, a bad address).
  Error StartMetrics(const std::string& host, uint16_t port) {
    std::string addr = JoinHostPort(host, std::to_string(port));
    logger::Logger log = logger::Default();
    log.Infof("metrics启动: 地址=%s", addr);
    // The mutex and the text are held by shared pointers because the listener keeps its error
    // callback after this function has returned, and the callback may run on another thread.
    auto failure = std::make_shared<common::Mutex>();
    auto reason = std::make_shared<std::string>();
    metrics_server_ = StartMetricsServer(
        addr, *metrics_,
        [log, addr, failure, reason](const Error& e) {
          log.Errorf("metrics启动: 地址=%s. %v", addr, e);
          common::MutexLock lock(*failure);
          // Only the first error is kept as the reason for a failed start; later ones are just
          // logged.
          if (reason->empty()) *reason = e.Text();
        },
        metrics_routes_);
    // Zero means the listener could not be bound; any other answer counts as bound. The reason is
    // then read under the same lock the callback writes it with.
    if (metrics_server_->WaitBound(Context::Background()) != 0) return {};
    common::MutexLock lock(*failure);
    return common::Errorf("metrics启动: 地址=%s. %s", addr, *reason);
  }

  // Starts the profiling listener; it lives as long as the application.
  void StartProfiling(const PprofConfig& p) {
    std::string addr = JoinHostPort(p.Host, p.Port);
    logger::Logger log = logger::Default();
    log.Infof("pprof启动: 地址=%s", addr);
    // Does not wait for the bind, unlike StartMetrics: a profiling port that is taken is logged
    // and the application runs on without it.
    pprof_ = StartDiagServer(
        addr, [log, addr](const Error& e) { log.Errorf("pprof启动: 地址=%s. %v", addr, e); });
  }

  const Config& Configuration() const override { return config_; }
  std::string GroupID() const override { return group_.Get(); }
  void SetGroupID(std::string id) override { group_.Set(std::move(id)); }
  std::string GetProjectId() const override { return config_.Project; }

  std::shared_ptr<ManagerConnection> Connect(std::shared_ptr<Driver> driver) override {
    if (!connection_) return nullptr;
    std::shared_ptr<ManagerConnection> cli = connection_(*this, std::move(driver));
    // Stored before the connection starts: its background threads may hand requests to the driver
    // at once, and the driver's platform calls must already find the connection here.
    cli_.store(cli);
    cli->Start();
    return cli;
  }

  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override {
    // From here on this thread takes the signals (blocked in every thread).
    TakeOverTerminationSignals();
    // May be null when there is no connection factory; the process then just waits for its signal.
    std::shared_ptr<ManagerConnection> cli = Connect(driver);

    // The callback can capture `driver` by reference because this call does not return before the
    // wait is over. A failed reload is logged and the waiting goes on.
    int sig = WaitForTerminationSignal([&driver] {
      if (Error e = driver->Reload(Context::Background()); !e.ok()) {
        logger::Default().Errorf("重新加载失败: %v", e);
      }
    });

    // The driver stops first, while the manager connection and the broker still work, so that it
    // can use both during its shutdown. A failing stop is logged and does not hold up the rest.
    if (Error e = driver->Stop(Context::Background(), *this); !e.ok()) {
      logger::Default().Warnf("驱动停止: %v", e);
    }
    if (cli) cli->Stop();
    if (clean_) clean_();
    logger::Default().Debugf("关闭服务: 信号=%v", SignalName(sig));
    // _Exit runs no destructors or exit handlers and need not flush stdio buffers, so they are
    // written out here. It also means the destructor of this class does not run on this path, and
    // any release that must happen belongs above.
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  // {"message": <value>, "time": "2006-01-02 15:04:05"} under
  // logs/project/level/table/device, with no deadline; failures are dropped.
  void PublishLog(const char* level, const std::string& table, const std::string& device,
                  const Json& message) {
    PublishLine({"logs", config_.Project, level, table, device}, message);
  }

  void PublishLine(std::vector<std::string> topic, const Json& message) {
    auto msg = common::EncodeJSON(message);
    if (!msg.ok()) return;
    std::string when = common::LocalDateTime(std::chrono::system_clock::now(), '-');
    // The message is already JSON text and is placed in the payload as it stands; encoding it
    // again would turn it into a quoted string. A message {"a":1} gives
    // {"message":{"a":1},"time":"..."}.
    std::string payload = "{\"message\":" + msg.value() + ",\"time\":\"" + when + "\"}";
    (void)mq_->Publish(Context::Background(), topic, payload);
  }

  // Publishes with the deadline of mq.timeout.
  Error Publish(const Context& ctx, std::vector<std::string> topic, const std::string& payload) {
    auto [pctx, cancel] = common::WithTimeout(ctx, config_.MQ.Timeout);
    Error e = mq_->Publish(pctx, topic, payload);
    // Releases the timeout once publishing is over, whatever its outcome; an early return added
    // above would have to do the same.
    cancel();
    return e;
  }

  static common::OrderedJson TagsJSON(const std::vector<entity::WarnTag>& tags) {
    // Starts as an explicit array, because a default JSON value is null: a warning without fields
    // is written with [] instead.
    common::OrderedJson a = common::OrderedJson::array();
    for (const auto& t : tags) a.push_back(t.ToJSON());
    return a;
  }

  // A given time is written in its own zone offset; a missing one becomes the current time in the
  // local zone.
  static std::string TimeText(const std::optional<entity::ZonedTime>& t) {
    if (t) return common::RFC3339(t->Time, t->Offset);
    return common::RFC3339Local(std::chrono::system_clock::now());
  }

  std::vector<prometheus::MetricFamily> BrokerFigures(const std::string& broker) const {
    // One snapshot serves all the figures below, so they describe the same moment.
    mq::BufferStats b = mq_->Buffer();
    metrics::Labels l{{"broker", broker}};
    std::vector<prometheus::MetricFamily> out;
    out.push_back(metrics::GaugeFamily("vantor_broker_connected",
                                       "Whether the broker connection is up (1) or not (0).",
                                       {{l, b.connected ? 1.0 : 0.0}}));
    out.push_back(
        metrics::GaugeFamily("vantor_broker_buffered_messages",
                             "Messages waiting in the outage buffer for delivery or confirmation.",
                             {{l, static_cast<double>(b.buffered)}}));
    out.push_back(metrics::GaugeFamily(
        "vantor_broker_buffer_limit_messages",
        "Messages the outage buffer holds at most (mq.buffer.count; 0: no buffer).",
        {{l, static_cast<double>(std::max<int64_t>(0, config_.MQ.Buffer.Count))}}));
    out.push_back(metrics::CounterFamily(
        "vantor_broker_dropped_messages_total",
        "Messages neither sent nor kept: dropped from a full outage buffer, or refused for lack "
        "of a connection or of room.",
        {{l, static_cast<double>(b.dropped)}}));
    out.push_back(metrics::CounterFamily(
        "vantor_broker_spool_errors_total",
        "Messages the outage buffer directory could not take (full disk, I/O error); they were "
        "kept in memory only, or dropped.",
        {{l, static_cast<double>(b.spool_errors)}}));
    out.push_back(metrics::CounterFamily(
        "vantor_broker_spool_skipped_total",
        "Damaged records of an earlier run skipped when the outage buffer directory was read.",
        {{l, static_cast<double>(b.spool_skipped)}}));
    return out;
  }

  std::vector<prometheus::MetricFamily> ManagerFigures() const {
    auto cli = connection();
    // Reports 0 before a connection exists, so the series is present from the start.
    double open = cli ? cli->OpenStreams() : 0;
    return {metrics::GaugeFamily("vantor_dm_streams_open",
                                 "Request streams open to the driver manager.", {{{}, open}})};
  }

  static Error ErrNoConnection() { return Error("未建立驱动管理连接"); }

  // The error of a Request/Response call: the call's own, or the answer's
  // info when its status is false.
  static Error StatusError(const Result<ManagerResponse>& r) {
    VANTOR_RETURN_IF_ERROR(r);
    if (!r->status) return Error(r->info);
    return {};
  }

  // The returned pointer is the caller's own share, so the connection stays alive during a call
  // even if another thread replaces the stored one. Callers take it once and test it for null.
  std::shared_ptr<ManagerConnection> connection() const { return cli_.load(); }

  // Never changes after construction, so it is read from any thread without a lock. The group id,
  // which a start request may replace, lives in its own cell.
  const Config config_;
  GroupIdCell group_;
  std::shared_ptr<mq::MQ> mq_;
  mq::CleanFunc clean_;
  ManagerConnectionFactory connection_;
  std::shared_ptr<state::DeviceTables> tables_;
  std::shared_ptr<state::StateStore> state_;
  // Members are initialised in the order of declaration, and this one's initialiser reads config_,
  // mq_, tables_ and state_; it must stay below them.
  PointWriter points_;
  std::unique_ptr<DiagServer> pprof_;
  std::atomic<std::shared_ptr<ManagerConnection>> cli_;  // set once by Start
  std::shared_ptr<metrics::Registry> metrics_;
  std::vector<metrics::Registration> registrations_;
  // Declared before the listener that serves them.
  std::shared_ptr<DiagRoutes> metrics_routes_ = std::make_shared<DiagRoutes>();
  std::unique_ptr<DiagServer> metrics_server_;
};

}  // namespace

// Stops at the first section that cannot be read; the metrics settings may already be stored in
// `deps` when the state section fails.
Error DecodeAppSettings(const settings::ConfigStore& store, AppDeps& deps) {
  if (Error e = DecodeMetricsSettings(store, deps.metrics_settings); !e.ok()) {
    return Error(common::Sprintf("读取 metrics 配置失败, %s", e.Text()));
  }
  if (Error e = state::DecodeStateSettings(store, deps.state_settings); !e.ok()) {
    return Error(common::Sprintf("读取 state 配置失败, %s", e.Text()));
  }
  return {};
}

Result<std::shared_ptr<App>> NewApp(Config config, AppDeps deps) {
  Config& c = config;
  if (c.ServiceID.empty()) return Error("服务id不能为空");
  if (c.Driver.ID.empty() || c.Driver.Name.empty()) return Error("驱动id或name不能为空");

  // `c` refers to the function's own copy of the configuration, so these names also end up in the
  // one the application keeps. Project p1, service s1 and driver d1 give the service name
  // "p1-s1-d1". This must come before InitLogger, which receives them.
  c.Log.Syslog.ProjectId = c.Project;
  c.Log.Syslog.ServiceName = common::Sprintf("%s-%s-%s", c.Project, c.ServiceID, c.Driver.ID);
  if (Error e = logger::InitLogger(c.Log); !e.ok()) {
    // The log file cannot be opened: keep the records rather than lose them.
    std::fprintf(stderr, "%s日志文件不可用, 改为输出到标准输出: %s\n", PlainLogPrefix().c_str(),
                 e.Text().c_str());
    logger::Config fallback = c.Log;
    fallback.Output = "stdout";
    (void)logger::InitLogger(fallback);
  }
  logger::Logger log = logger::Default();
  if (log.Enabled(logger::Level::Debug)) log.Debugf("配置: %+v", c);

  mq::NewMQResult m = deps.new_mq(c.MQ);
  if (!m.err.ok()) return Error(common::Sprintf("初始化消息队列错误,%s", m.err.Text()));
  // From here on a failed start releases the broker connection it made.
  mq::CleanFunc clean = m.clean;
  auto fail = [&clean](std::string text) {
    if (clean) clean();
    return Error(std::move(text));
  };

  // The registry has to exist before the state store, which is given a pointer to it. A registry
  // or store supplied by the caller is used as it is.
  if (!deps.metrics) deps.metrics = std::make_shared<metrics::Registry>();
  if (!deps.state) {
    auto store = state::NewStateStore(deps.state_settings, c.Project, deps.metrics.get());
    if (!store.ok()) {
      return fail(common::Sprintf("初始化状态存储失败, %s", store.error().Text()));
    }
    deps.state = std::move(store.value());
  }
  // Copied before the configuration is moved away; `c` must not be read after the application has
  // been made.
  const PprofConfig pprof = c.Pprof;
  const MetricsSettings metrics = deps.metrics_settings;
  auto a = std::make_shared<PlatformApp>(std::move(config), std::move(m.client), std::move(m.clean),
                                         std::move(deps.connection), std::move(deps.metrics),
                                         std::move(deps.state));
  // Runs before the metrics listener, so when that one fails, the reset below also has to take
  // down a profiling listener already running.
  if (pprof.Enable) a->StartProfiling(pprof);
  if (metrics.Port != 0) {
    // The health endpoints are how an orchestrator sees the process: a
    // start without them is a failed start.
    if (Error e = a->StartMetrics(metrics.Host, metrics.Port); !e.ok()) {
      a.reset();  // its listeners stop before the broker connection goes
      return fail(e.Text());
    }
  }
  return std::shared_ptr<App>(std::move(a));
}

Result<std::shared_ptr<App>> NewDetachedApp(Config config, std::shared_ptr<mq::MQ> mq) {
  // Default state settings and no registry: the store belongs to this application alone, and
  // making it is the only step that can fail here.
  auto store = state::NewStateStore(state::StateSettings{}, config.Project, nullptr);
  VANTOR_RETURN_IF_ERROR(store);
  // The two null arguments are the broker release and the connection factory. Connect therefore
  // returns nullptr, and calls that need the manager fail with the no-connection error. The broker
  // client stays the caller's to release.
  return std::shared_ptr<App>(std::make_shared<PlatformApp>(
      std::move(config), std::move(mq), nullptr, nullptr, std::make_shared<metrics::Registry>(),
      std::move(store.value())));
}

}  // namespace vantor::framework
