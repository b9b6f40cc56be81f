#include "vantor_script/run.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "driver/config/model.h"
#include "driver/config/settings.h"
#include "driver/config/text.h"
#include "driver/console/replay.h"
#include "driver/console/sandbox.h"
#include "driver/console/settings.h"
#include "driver/driver.h"
#include "driver/http/message.h"
#include "driver/table/script_settings.h"
#include "driver/table/table_routes.h"
#include "framework/host/app.h"
#include "framework/host/config.h"
#include "framework/state/device_tables.h"
#include "logger/logger.h"

namespace vantor::tools {

namespace {

// Reads in binary mode, so the bytes arrive unchanged; an empty file gives an empty string and no
// error.
common::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Errorf("无法读取文件 %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Settings of the in-process application: the log form from the settings
// (when given), always on standard error; nothing else is contacted.
common::Error PrepareConfig(const std::string& project, const std::string& config_dir) {
  framework::Config& c = framework::Cfg();
  if (!config_dir.empty()) {
    framework::LoadOutcome o =
        framework::LoadConfig("vantor-script", {"--config", config_dir}, framework::Store(), c);
    // An exit code of 0 or more means loading wants the process to stop, with output as the text
    // to show; a negative one means carry on.
    if (o.exit_code >= 0) return common::Error(o.output);
  } else {
    c.Log.Level = logger::kLogLevelInfo;
    c.Log.Format = "text";
  }
  // Set after loading, so that it overrides the log output named in the settings.
  c.Log.Output = "stderr";
  // Unlike in Serve, the argument replaces the configured project even when it is empty.
  c.Project = project;
  if (c.ServiceID.empty()) c.ServiceID = "vantor-script";
  if (c.Driver.ID.empty()) c.Driver.ID = "vantor-script";
  if (c.Driver.Name.empty()) c.Driver.Name = "vantor-script";
  c.Pprof.Enable = false;
  return common::Error();
}

// The in-process driver pieces of one table: the application (recording
// instead of publishing) and the sandbox with only that table registered.
struct Table {
  std::shared_ptr<driver::CaptureMQ> mq;
  std::shared_ptr<framework::App> app;
  std::unique_ptr<driver::ScriptSandbox> sandbox;
  driver::CaptureOptions capture;  // the console settings' (for replays)
};

// Which scripts to put into the table instead of its own.
struct Scripts {
  std::optional<std::string> data;
  std::optional<std::string> command;
};

common::Result<std::optional<std::string>> ScriptFile(const std::string& path) {
  if (path.empty()) return std::optional<std::string>();
  auto text = ReadWholeFile(path);
  VANTOR_RETURN_IF_ERROR(text);
  return std::optional<std::string>(std::move(text.value()));
}

// The application over the process configuration, with the "metrics" and
// "state" settings of the store. A start the framework refuses ends the
// tool as it ends the driver: its text on standard error, exit code 2.
std::shared_ptr<framework::App> AppOrExit(framework::AppDeps deps) {
  common::Error e = framework::DecodeAppSettings(framework::Store(), deps);
  if (e.ok()) {
    auto app = framework::NewApp(framework::Cfg(), std::move(deps));
    if (app.ok()) return std::move(app.value());
    e = app.error();
  }
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  std::fflush(nullptr);
  std::_Exit(2);
}

// The application of the tool's runs (made once per process).
common::Error PrepareApp(Table& t, const std::string& project, const std::string& config_dir) {
  VANTOR_RETURN_IF_ERROR(PrepareConfig(project, config_dir));
  t.mq = std::make_shared<driver::CaptureMQ>();
  framework::AppDeps deps;
  deps.new_mq = [mq = t.mq](const framework::mq::Config&) {
    return framework::mq::NewMQResult{mq, nullptr, common::Error()};
  };
  t.app = AppOrExit(std::move(deps));
  driver::ConsoleOptions console;
  driver::SetConsoleDefaults(framework::Store());
  if (common::Error e = driver::DecodeConsoleOptions(framework::Store(), console); !e.ok()) {
    return common::Errorf("读取 console 设置失败, %s", e.Text());
  }
  t.capture = console.Capture;
  return common::Error();
}

// The sandbox of `table` of the driver instance `text`, its scripts
// replaced by `scripts`.
common::Error LoadSandbox(Table& t, const std::string& text, const std::string& table,
                          const Scripts& scripts) {
  auto instance = driver::DecodeDriverInstance(text);
  if (!instance.ok()) return common::Errorf("解析驱动配置失败, %+v", instance.error());
  driver::Model* model = nullptr;
  for (auto& m : instance->Models) {
    if (m.Id == table) model = &m;
  }
  if (model == nullptr) return common::Errorf("未找到设备表: %s", table);
  if (scripts.data) model->Config.Settings.ParseScript = *scripts.data;
  if (scripts.command) model->Config.Settings.CommandScript = *scripts.command;

  // Which device belongs to which table, as a start request records it.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : instance->Models) {
    for (const auto& d : m.Devices) pairs.emplace_back(d.Id, m.Id);
  }

  if (common::Error e = driver::checkModelConfig(model->Id, model->Config); !e.ok()) {
    return common::Errorf("设备表 %s 配置检查未通过: %s", model->Id, e.Text());
  }
  driver::HandlerOptions handler;
  driver::SetScriptDefaults(framework::Store());
  if (common::Error e = driver::ReadScriptSettings(framework::Store(), handler); !e.ok()) {
    return common::Errorf("读取脚本设置失败, %s", e.Text());
  }
  auto sandbox =
      driver::ScriptSandbox::New(t.app, t.mq, driver::mergeConfig(*model), pairs, handler);
  VANTOR_RETURN_IF_ERROR(sandbox);
  t.sandbox = std::move(sandbox.value());
  return common::Error();
}

common::Result<Table> LoadTable(const std::string& instance_file, const std::string& table,
                                const std::string& project, const std::string& config_dir,
                                const Scripts& scripts = {}) {
  auto text = ReadWholeFile(instance_file);
  VANTOR_RETURN_IF_ERROR(text);
  Table t;
  VANTOR_RETURN_IF_ERROR(PrepareApp(t, project, config_dir));
  VANTOR_RETURN_IF_ERROR(LoadSandbox(t, text.value(), table, scripts));
  return t;
}

// The id of the tool's own table, when no instance is given.
constexpr const char* kOwnTable = "script";

// A driver instance with one table of the tool's own: served on every path
// (under /vantor and without it), with the devices `ids` (each its own
// custom id) and the tags `tags` (without rules, so any value is taken).
std::string OwnInstance(const std::string& project, const std::string& data,
                        const std::string& command, const std::set<std::string>& ids,
                        const std::set<std::string>& tags) {
  common::Json devices = common::Json::array();
  for (const auto& id : ids) {
    devices.push_back({{"id", id},
                       {"project", project},
                       {"modelId", kOwnTable},
                       {"device", {{"settings", {{"customID", id}}}}}});
  }
  common::Json tag_list = common::Json::array();
  for (const auto& t : tags) tag_list.push_back({{"id", t}, {"name", t}});
  common::Json settings = {{"path", "/"},          {"isPrefix", true},
                           {"stripPrefix", true},  {"method", common::Json::array()},
                           {"parseHandler", data}, {"commandHandler", command}};
  common::Json table = {{"id", kOwnTable},
                        {"project", project},
                        {"device", {{"tags", tag_list}, {"settings", settings}}},
                        {"devices", devices}};
  common::Json instance = {{"id", "vantor-script"},
                           {"name", "vantor-script"},
                           {"driverType", "vantor"},
                           {"tables", common::Json::array({table})}};
  return instance.dump();
}

// Placeholders for the script a run of the tool's own table does not use.
constexpr const char* kUnusedData = "function handler(context, request) { return {}; }\n";
constexpr const char* kUnusedCommand =
    "function handler(context, serialNo, table, id, command) {\n"
    "  return {url: 'http://127.0.0.1:9/', method: 'GET'};\n"
    "}\n";

// The devices and tags the points of an answer name.
void NamedInAnswer(const common::Json& answer, std::set<std::string>& ids,
                   std::set<std::string>& tags) {
  if (!answer.is_object() || !answer.contains("result") || !answer["result"].is_array()) return;
  for (const auto& entry : answer["result"]) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || id->is_null()) continue;
    std::string text = id->is_string() ? id->get<std::string>() : id->dump();
    text = std::string(driver::TrimSpace(text));
    if (text.empty()) continue;
    ids.insert(text);
    auto values = entry.find("values");
    if (values == entry.end() || !values->is_object()) continue;
    for (const auto& [key, value] : values->items()) tags.insert(key);
  }
}

// The Warn and Error lines among a run's log lines.
std::vector<std::string> WarnLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(" WARN ") != std::string::npos || l.find(" ERROR ") != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

// The answer's header values as the listener sends them: it writes a line
// break (CR or LF) in a value as a blank (driver/http/response.h), so that a
// value never starts a header line of its own.
void AsSent(common::OrderedJson& headers) {
  for (auto& values : headers) {
    for (auto& value : values) {
      if (!value.is_string()) continue;
      std::string text = value.get<std::string>();
      for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      value = std::move(text);
    }
  }
}

common::OrderedJson RunOnce(driver::ScriptSandbox& sandbox, const DataOptions& opts) {
  logger::LogTap logs;
  common::OrderedJson doc = sandbox.RunData(opts.request, opts.remote);
  if (doc.contains("headers")) AsSent(doc["headers"]);
  doc["warnings"] = WarnLines(logs.Take());
  return doc;
}

}  // namespace

common::Error Serve(const ServeOptions& opts) {
  auto text = ReadWholeFile(opts.instance_file);
  VANTOR_RETURN_IF_ERROR(text);
  auto instance = driver::DecodeDriverInstance(text.value());
  if (!instance.ok()) return common::Errorf("解析驱动配置失败, %+v", instance.error());

  framework::Config& c = framework::Cfg();
  settings::ConfigStore& store = framework::Store();
  if (!opts.config_dir.empty()) {
    framework::LoadOutcome o =
        framework::LoadConfig("vantor-script", {"--config", opts.config_dir}, store, c);
    if (o.exit_code >= 0) return common::Error(o.output);
  } else {
    framework::SetFrameworkDefaults(store);
    VANTOR_RETURN_IF_ERROR(framework::DecodeConfig(store, c));
    c.Log.Output = "stderr";
  }
  // The project in the topics: the flag, else the settings', else the
  // tables' own.
  if (!opts.project.empty()) c.Project = opts.project;
  for (const auto& m : instance->Models) {
    if (c.Project.empty()) c.Project = m.ProjectId;
  }
  if (c.Project.empty()) c.Project = "default";
  if (c.ServiceID.empty()) c.ServiceID = "vantor-script";
  if (c.Driver.ID.empty()) c.Driver.ID = "vantor-script";
  if (c.Driver.Name.empty()) c.Driver.Name = "vantor-script";
  c.Pprof.Enable = false;
  if (!opts.mqtt.empty()) {
    size_t colon = opts.mqtt.rfind(':');
    char* end = nullptr;
    long port =
        colon == std::string::npos ? 0 : std::strtol(opts.mqtt.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || colon == 0 || end == nullptr || *end != '\0' || port < 1 ||
        port > 65535) {
      return common::Errorf("--mqtt 应为 HOST:PORT: %s", opts.mqtt);
    }
    c.MQ.Type = "mqtt";
    c.MQ.MQTT.Host = opts.mqtt.substr(0, colon);
    c.MQ.MQTT.Port = port;
  }

  driver::DriverOptions dopts;
  // A port that cannot be listened on shows at once; nothing else waits.
  dopts.Server.StartWait = std::chrono::milliseconds(300);
  driver::SetScriptDefaults(store);
  if (common::Error e = driver::ReadScriptSettings(store, dopts.Server.Handler); !e.ok()) {
    return common::Errorf("读取脚本设置失败, %s", e.Text());
  }
  driver::SetServerDefaults(store);
  if (common::Error e = driver::DecodeListenerOptions(store, dopts.Server.Listener); !e.ok()) {
    return common::Errorf("读取服务设置失败, %s", e.Text());
  }
  driver::SetConsoleDefaults(store);
  if (common::Error e = driver::DecodeConsoleOptions(store, dopts.Console); !e.ok()) {
    return common::Errorf("读取 console 设置失败, %s", e.Text());
  }
  driver::TlsOptions& tls = dopts.Server.Listener.Tls;
  if (!opts.tls_cert.empty()) tls.CertFile = opts.tls_cert;
  if (!opts.tls_key.empty()) tls.KeyFile = opts.tls_key;
  if (!opts.tls_client_ca.empty()) tls.ClientCAFile = opts.tls_client_ca;

  // Connects the broker (a broker that cannot be reached ends the process
  // with exit code 2) and installs the configured logger.
  std::shared_ptr<framework::App> app = AppOrExit({});
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : instance->Models) {
    for (const auto& d : m.Devices) pairs.emplace_back(d.Id, m.Id);
  }
  app->deviceTables().Replace(pairs);

  auto drv = std::make_shared<driver::HttpServerDriver>(nullptr, opts.port, dopts);
  common::Context ctx = logger::NewModuleContext(common::Context(), "启动驱动");
  VANTOR_RETURN_IF_ERROR(drv->Start(ctx, *app, text.value()));
  logger::Default().Infof("vantor-script serve: 监听端口 %d, 设备表 %d 个", drv->BoundPort(),
                          instance->Models.size());
  // Waits for SIGTERM or SIGINT, stops the driver (requests already read
  // are answered), lets the broker client send what it holds, exits 0.
  app->Start(drv);
  return common::Error();  // not reached: Start ends the process
}

common::Result<std::vector<common::OrderedJson>> RunData(const DataOptions& opts) {
  auto script = ScriptFile(opts.script_file);
  VANTOR_RETURN_IF_ERROR(script);
  Table t;
  if (!opts.instance_file.empty()) {
    auto table =
        LoadTable(opts.instance_file, opts.table, opts.project, opts.config_dir, {*script, {}});
    VANTOR_RETURN_IF_ERROR(table);
    t = std::move(table.value());
  } else {
    if (!script->has_value()) return common::Error("缺少 --instance 或 --script");
    VANTOR_RETURN_IF_ERROR(PrepareApp(t, opts.project, opts.config_dir));
    // A first run, with its log lines dropped (the table it runs on has no
    // devices yet), finds the devices and tags the points name.
    std::set<std::string> ids, tags;
    {
      struct Drop : logger::Sink {
        void Write(std::string_view) override {}
      };
      logger::Logger shown = logger::Default();
      logger::SetDefault(logger::Logger(std::make_shared<Drop>(), logger::Form::Text,
                                        std::make_shared<std::atomic<int>>(0)));
      common::Error err = LoadSandbox(
          t, OwnInstance(opts.project, **script, kUnusedCommand, {}, {}), kOwnTable, {});
      common::Json answer;
      if (err.ok()) (void)t.sandbox->RunData(opts.request, opts.remote, &answer);
      logger::SetDefault(shown);
      VANTOR_RETURN_IF_ERROR(err);
      (void)t.mq->Take();
      NamedInAnswer(answer, ids, tags);
    }
    VANTOR_RETURN_IF_ERROR(LoadSandbox(
        t, OwnInstance(opts.project, **script, kUnusedCommand, ids, tags), kOwnTable, {}));
  }
  std::vector<common::OrderedJson> docs;
  for (int i = 0; i < opts.repeat; ++i) docs.push_back(RunOnce(*t.sandbox, opts));
  return docs;
}

common::Result<common::OrderedJson> RunCommand(const CommandToolOptions& opts) {
  auto script = ScriptFile(opts.script_file);
  VANTOR_RETURN_IF_ERROR(script);
  Table t;
  if (!opts.instance_file.empty()) {
    auto table =
        LoadTable(opts.instance_file, opts.table, opts.project, opts.config_dir, {{}, *script});
    VANTOR_RETURN_IF_ERROR(table);
    t = std::move(table.value());
  } else {
    if (!script->has_value()) return common::Error("缺少 --instance 或 --script");
    VANTOR_RETURN_IF_ERROR(PrepareApp(t, opts.project, opts.config_dir));
    VANTOR_RETURN_IF_ERROR(LoadSandbox(
        t, OwnInstance(opts.project, kUnusedData, **script, {opts.device}, {}), kOwnTable, {}));
  }
  logger::LogTap logs;
  auto doc = t.sandbox->RunCommand(opts.device, opts.serial, opts.command, opts.send);
  VANTOR_RETURN_IF_ERROR(doc);
  doc.value()["warnings"] = WarnLines(logs.Take());
  return doc;
}

common::Result<common::OrderedJson> RunReplay(const ReplayOptions& opts, bool* differs) {
  auto script = ScriptFile(opts.script_file);
  VANTOR_RETURN_IF_ERROR(script);
  auto text = ReadWholeFile(opts.exchanges_file);
  VANTOR_RETURN_IF_ERROR(text);
  auto exchanges = driver::ExchangesOf(text.value());
  if (!exchanges.ok()) {
    return common::Errorf("交换记录文件 %s 无效: %s", opts.exchanges_file,
                          exchanges.error().Text());
  }
  auto table =
      LoadTable(opts.instance_file, opts.table, opts.project, opts.config_dir, {*script, {}});
  VANTOR_RETURN_IF_ERROR(table);
  common::OrderedJson doc = driver::Replay(*table->sandbox, exchanges.value(), table->capture);
  *differs = doc["counts"]["differs"].get<size_t>() > 0;
  return doc;
}

}  // namespace vantor::tools
