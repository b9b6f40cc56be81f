/*
 * Runs the driver inside the tool's own process, either as a real server or as a sandbox for one
 * table. Serve loads the settings, applies the flags over them, builds the application and hands
 * control to it until a signal ends the process. RunData and RunCommand both go through LoadTable,
 * which builds an application whose message queue records instead of publishing, then run the
 * script in the sandbox. Both paths write to the process-wide configuration and settings store,
 * and that has to be finished before NewApp is called.
 */
#include "vantor_script/run.h"

#include <fstream>
#include <sstream>

#include "driver/config/model.h"
#include "driver/config/script_settings.h"
#include "driver/config/settings.h"
#include "driver/console/sandbox.h"
#include "driver/driver.h"
#include "driver/http/message.h"
#include "driver/http_server.h"
#include "driver/text.h"
#include "framework/host/app.h"
#include "framework/host/config.h"
#include "framework/points/writer.h"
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
  // The same queue object is held by the application and passed to the sandbox. Members are
  // destroyed in reverse order, so the sandbox goes first, then the application.
  std::shared_ptr<driver::CaptureMQ> mq;
  std::shared_ptr<framework::App> app;
  std::unique_ptr<driver::ScriptSandbox> sandbox;
};

common::Result<Table> LoadTable(const std::string& instance_file, const std::string& table,
                                const std::string& project, const std::string& config_dir) {
  auto text = ReadWholeFile(instance_file);
  VANTOR_RETURN_IF_ERROR(text);
  auto instance = driver::DecodeDriverInstance(text.value());
  if (!instance.ok()) return common::Errorf("解析驱动配置失败, %+v", instance.error());
  // Points into instance, so it's valid just within this function; the sandbox gets a merged
  // configuration built from it before the return.
  const driver::Model* model = nullptr;
  for (const auto& m : instance->Models) {
    if (m.Id == table) model = &m;
  }
  // Checked before PrepareConfig, so an unknown table id fails without touching the shared
  // configuration.
  if (model == nullptr) return common::Errorf("未找到设备表: %s", table);

  VANTOR_RETURN_IF_ERROR(PrepareConfig(project, config_dir));
  Table t;
  t.mq = std::make_shared<driver::CaptureMQ>();
  framework::AppDeps deps;
  // Hands the application the recording queue whatever broker the settings name, so no broker
  // connection is made through this hook.
  deps.new_mq = [mq = t.mq](const framework::mq::Config&) {
    return framework::mq::NewMQResult{mq, nullptr, common::Error()};
  };
  t.app = framework::NewApp(framework::Cfg(), deps);

  // Which device belongs to which table, as a start request records it.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Covers the devices of all tables, not just the chosen one: T1 with d1 and d2 and T2 with d3
  // give (d1,T1), (d2,T1), (d3,T2).
  for (const auto& m : instance->Models) {
    for (const auto& d : m.Devices) pairs.emplace_back(d.Id, m.Id);
  }

  // Checks the table's own configuration before mergeConfig is applied to it, and names the table
  // in the error.
  if (common::Error e = driver::checkModelConfig(model->Id, model->Config); !e.ok()) {
    return common::Errorf("设备表 %s 配置检查未通过: %s", model->Id, e.Text());
  }
  driver::HandlerOptions handler;
  // The defaults go into the store first, since the read below takes its values from there and no
  // settings may have been loaded.
  driver::SetScriptDefaults(framework::Store());
  if (common::Error e = driver::ReadScriptSettings(framework::Store(), handler); !e.ok()) {
    return common::Errorf("读取脚本设置失败, %s", e.Text());
  }
  auto sandbox =
      driver::ScriptSandbox::New(t.app, t.mq, driver::mergeConfig(*model), pairs, handler);
  VANTOR_RETURN_IF_ERROR(sandbox);
  t.sandbox = std::move(sandbox.value());
  return t;
}

}  // namespace

// Returns to the caller just on failure, which is why main passes the result straight to its error
// exit.
common::Error Serve(const ServeOptions& opts) {
  // The raw text is kept because the driver's Start takes it; the decoded form serves the project
  // lookup, the device pairs and the table count.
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
    // Without a settings directory the framework's defaults still have to be decoded into c, as
    // this application runs with a real broker and logger.
    framework::SetFrameworkDefaults(store);
    VANTOR_RETURN_IF_ERROR(framework::DecodeConfig(store, c));
    c.Log.Output = "stderr";
  }
  // The project in the topics: the flag, else the settings', else the
  // tables' own.
  if (!opts.project.empty()) c.Project = opts.project;
  for (const auto& m : instance->Models) {
    // Assigns just while the project is empty, so the first table that has one wins: "", "p1",
    // "p2" gives "p1".
    if (c.Project.empty()) c.Project = m.ProjectId;
  }
  if (c.Project.empty()) c.Project = "default";
  if (c.ServiceID.empty()) c.ServiceID = "vantor-script";
  if (c.Driver.ID.empty()) c.Driver.ID = "vantor-script";
  if (c.Driver.Name.empty()) c.Driver.Name = "vantor-script";
  c.Pprof.Enable = false;
  if (!opts.mqtt.empty()) {
    // Splits at the last colon, so a host may contain colons itself. "broker:1883" gives colon 6,
    // host "broker" and port 1883.
    size_t colon = opts.mqtt.rfind(':');
    char* end = nullptr;
    long port =
        colon == std::string::npos ? 0 : std::strtol(opts.mqtt.c_str() + colon + 1, &end, 10);
    // end stays null if there was no colon to parse after. "broker:" parses as port 0 and fails
    // the range check; "broker:18x" leaves end at 'x'.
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
  // The script, server and console settings follow the same order: defaults into the store, then
  // decode into dopts, stopping at the first error.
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
  // Applied after the listener options are decoded, as decoding later could overwrite the flags.
  // Each flag replaces just its own setting, so a certificate from the settings can be paired with
  // a key from the command line.
  driver::TlsOptions& tls = dopts.Server.Listener.Tls;
  if (!opts.tls_cert.empty()) tls.CertFile = opts.tls_cert;
  if (!opts.tls_key.empty()) tls.KeyFile = opts.tls_key;
  if (!opts.tls_client_ca.empty()) tls.ClientCAFile = opts.tls_client_ca;

  // Connects the broker (a broker that cannot be reached ends the process
  // with exit code 2) and installs the configured logger.
  std::shared_ptr<framework::App> app = framework::NewApp(framework::Cfg());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : instance->Models) {
    for (const auto& d : m.Devices) pairs.emplace_back(d.Id, m.Id);
  }
  // Filled before the driver starts, because requests can arrive as soon as the port is listening.
  app->deviceTables().Replace(pairs);

  auto drv = std::make_shared<driver::HttpServerDriver>(nullptr, opts.port, dopts);
  common::Context ctx = logger::NewModuleContext(common::Context(), "启动驱动");
  // A failed start returns here, before the application takes over the process.
  VANTOR_RETURN_IF_ERROR(drv->Start(ctx, *app, text.value()));
  // Logs the bound port instead of opts.port, which may be 0 to ask for a free one.
  logger::Default().Infof("vantor-script serve: 监听端口 %d, 设备表 %d 个", drv->BoundPort(),
                          instance->Models.size());
  // Waits for SIGTERM or SIGINT, stops the driver (requests already read
  // are answered), lets the broker client send what it holds, exits 0.
  app->Start(drv);
  return common::Error();  // not reached: Start ends the process
}

common::Result<std::vector<common::OrderedJson>> RunData(const DataOptions& opts) {
  auto table = LoadTable(opts.instance_file, opts.table, opts.project, opts.config_dir);
  VANTOR_RETURN_IF_ERROR(table);
  std::vector<common::OrderedJson> docs;
  // The table is loaded once and all runs use the same sandbox, with the documents kept in run
  // order. main takes the first document when --repeat is absent, so repeat has to be at least 1.
  for (int i = 0; i < opts.repeat; ++i) {
    docs.push_back(table->sandbox->RunData(opts.request, opts.remote));
  }
  return docs;
}

common::Result<common::OrderedJson> RunCommand(const CommandToolOptions& opts) {
  auto table = LoadTable(opts.instance_file, opts.table, opts.project, opts.config_dir);
  VANTOR_RETURN_IF_ERROR(table);
  // With send false the sandbox just reports the request the script built; the result is formed
  // before table and its sandbox are destroyed.
  return table->sandbox->RunCommand(opts.device, opts.serial, opts.command, opts.send);
}

}  // namespace vantor::tools
