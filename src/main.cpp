// Process entry of the HTTP device-intake driver.
//
// The framework reads the configuration (flags, environment, file, defaults)
// first. The entry then resolves the settings that belong to this driver (the
// listening port of the device HTTP server, the etcd connection and the
// platform API client, which merges the configuration centre into the
// settings), logging each step through the initial logger (text on standard
// error), creates the framework application with its driver-manager link and
// hands it the driver. The application owns the process from there on: it
// serves until SIGINT or SIGTERM, shuts down in order and exits with code 0;
// before that, either signal ends the process at once.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "apiclient/config.h"
#include "apiclient/etcd/client.h"
#include "apiclient/etcd/etcd_config.h"
#include "common/build_info.h"
#include "common/context.h"
#include "common/format.h"
#include "driver/check.h"
#include "driver/config/settings.h"
#include "driver/console/settings.h"
#include "driver/driver.h"
#include "driver/table/script_settings.h"
#include "framework/dm/client.h"
#include "framework/host/app.h"
#include "framework/host/config.h"
#include "framework/host/signals.h"
#include "framework/observability/diag_server.h"
#include "logger/logger.h"
#include "script/engine.h"

#ifndef VANTOR_VERSION
#define VANTOR_VERSION "v4.1.6"
#endif

namespace {

using namespace vantor;

// The version string carried by the build.
constexpr const char* VERSION = VANTOR_VERSION;

[[noreturn]] void Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The entry's diagnostic listener: the process's diagnostic pages on all
// interfaces, port 10042, when "pprof" reads true. The framework's profiling
// listener ("pprof.enable", "pprof.host", "pprof.port") is a separate one.
constexpr const char* kDiagnosticAddress = ":10042";

void StartDiagnosticListener(const logger::Logger& log) {
  // Kept for the life of the process.
  static std::unique_ptr<framework::DiagServer> diag;
  if (!framework::Store().GetBool("pprof")) return;
  diag = framework::StartDiagServer(kDiagnosticAddress,
                                    [log](const common::Error& e) { log.Errorln(e); });
}

// The device listener's port: CONFIG_PORT from the environment, else
// "server.port". Ends the process when neither gives one.
int64_t ListenPortOrExit(const logger::Logger& log) {
  int64_t port = 0;
  if (const char* raw = std::getenv("CONFIG_PORT"); raw != nullptr) {
    log.Infof("从环境变量读取到监听端口: %s", raw);
    auto p = vantor::driver::ParseConfigPort(raw);
    if (!p.ok()) {
      log.Errorf("解析环境变量监听端口 [CONFIG_PORT=%s] 失败, %+v", raw, p.error());
      Exit(1);
    }
    port = p.value();
  }
  if (port <= 0) {
    port = framework::Store().GetUint16("server.port");
    if (port == 0) {
      log.Errorf("未找到驱动监听端口配置");
      Exit(1);
    }
  }
  log.Infof("监听端口: %d", port);
  return port;
}

// The platform API client over etcd discovery (it merges the configuration
// centre into the settings). Ends the process when it cannot be made.
apiclient::NewClientResult PlatformClientOrExit(const logger::Logger& log) {
  apiclient::EtcdConfig etcd;
  if (common::Error e = apiclient::DecodeEtcdConfig(framework::Store(), etcd); !e.ok()) {
    log.Errorf("读取 etcd 配置失败, %+v", e);
    Exit(1);
  }
  log.Infof("etcd config: %+v", etcd);

  auto etcd_client = apiclient::etcd::Client::New(etcd);
  if (!etcd_client.ok()) {
    log.Errorf("创建 etcd 客户端失败, config = %+v, %+v", etcd, etcd_client.error());
    Exit(1);
  }

  apiclient::Config client_cfg;
  if (common::Error e = apiclient::DecodeConfig(framework::Store(), "grpcClient", client_cfg);
      !e.ok()) {
    log.Errorf("读取 grpc 客户端配置失败, %+v", e);
    Exit(1);
  }

  auto client = apiclient::NewClient(*etcd_client, client_cfg, framework::Store());
  if (!client.ok()) {
    log.Errorf("创建 grpc 客户端失败, config = %+v, %+v", client_cfg, client.error());
    Exit(1);
  }
  return std::move(client.value());
}

// The device listener's threads, time-outs and limits ("server" keys of the
// file, the environment or the configuration centre), the script limits,
// executor pools and request queues ("script" keys) and the console. A
// setting that cannot be read is logged and given back as the error.
common::Error ReadDriverOptions(const logger::Logger& log, vantor::driver::DriverOptions& opts) {
  settings::ConfigStore& store = framework::Store();
  vantor::driver::SetServerDefaults(store);
  if (common::Error e = vantor::driver::DecodeListenerOptions(store, opts.Server.Listener);
      !e.ok()) {
    log.Errorf("读取 server 配置失败, %+v", e);
    return e;
  }
  if (common::Error e = vantor::driver::DecodeStartWait(store, opts.Server.StartWait); !e.ok()) {
    log.Errorf("读取 server 配置失败, %+v", e);
    return e;
  }
  vantor::driver::SetScriptDefaults(store);
  if (common::Error e = vantor::driver::ReadScriptSettings(store, opts.Server.Handler); !e.ok()) {
    log.Errorf("读取脚本设置失败, %s", e.Text());
    return e;
  }
  vantor::driver::SetConsoleDefaults(store);
  if (common::Error e = vantor::driver::DecodeConsoleOptions(store, opts.Console); !e.ok()) {
    log.Errorf("读取 console 配置失败, %+v", e);
    return e;
  }
  return {};
}

[[noreturn]] void RunEntry() {
  // The entry's logger, derived from the initial default.
  common::Context ctx = logger::NewModuleContext(common::Context::Background(), "执行指令");
  logger::Logger log = logger::Default().WithContext(ctx);

  log.Infoln("版本: ", VERSION);
  StartDiagnosticListener(log);
  int64_t port = ListenPortOrExit(log);

  // The platform client is shared by the driver and the scripts' work-table
  // functions; the entry keeps it for the life of the process. Its release
  // runs only if the application's Start ever returns, or before an exit
  // below.
  apiclient::NewClientResult client = PlatformClientOrExit(log);
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{client.release};

  // A start the framework refuses ends with its text on standard error and
  // exit code 2.
  framework::AppDeps deps;
  deps.connection = framework::dm::NewClientFactory();
  common::Error app_error = framework::DecodeAppSettings(framework::Store(), deps);
  std::shared_ptr<framework::App> app;
  if (app_error.ok()) {
    auto made = framework::NewApp(framework::Cfg(), std::move(deps));
    if (made.ok()) {
      app = std::move(made.value());
    } else {
      app_error = made.error();
    }
  }
  if (!app_error.ok()) {
    std::fprintf(stderr, "%s\n", app_error.Text().c_str());
    release.fn();
    release.fn = nullptr;
    Exit(2);
  }

  // A port beyond the int range stays out of range (it fails at listening).
  int listen_port = port > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                           : static_cast<int>(port);
  vantor::driver::DriverOptions driver_opts;
  if (common::Error e = ReadDriverOptions(log, driver_opts); !e.ok()) {
    release.fn();
    release.fn = nullptr;
    Exit(1);
  }
  // Every setting has been read: the file's keys that nothing read are
  // probably misspelt.
  for (const auto& u : framework::Store().UnknownKeys()) {
    logger::Default().WithContext(ctx).Warnf("%s", vantor::driver::UnknownKeyProblem(u).Text());
  }
  std::shared_ptr<vantor::driver::HttpServerDriver> drv = vantor::driver::NewDriver(
      vantor::driver::NewClientAttacher(client.client, app->GetProjectId()), listen_port,
      driver_opts);
  app->Start(drv);
  std::abort();  // Start ends the process itself
}

}  // namespace

int main(int argc, char** argv) {
  // --version, --help and --check-config answer without starting anything.
  if (vantor::common::IsVersionRequest(argc, argv)) {
    std::fputs(vantor::common::VersionText("vantor-driver", vantor::script::V8Version()).c_str(),
               stdout);
    return 0;
  }
  if (std::optional<int> code = vantor::driver::RunEntryCommand(argc, argv)) return *code;
  // Until the application's Start takes SIGINT and SIGTERM over, either one
  // ends the process at once (also while etcd, the platform client or the
  // broker is still being tried).
  vantor::framework::EndOnTerminationSignalsUntilStart();
  vantor::framework::InitConfigOrExit(argc, argv);
  RunEntry();
}
