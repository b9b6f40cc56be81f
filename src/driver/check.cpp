/*
 * Runs the settings through the decoders of a start and gathers what they reject, together with
 * checks across settings, as a list of key and reason. RunEntryCommand picks out the command,
 * loads the settings into a store and prints what CheckConfig returns. CheckConfig does not stop
 * at a problem: each decoder works on the same store and AddDecodeErrors splits its error into
 * entries. The order matters, since defaults are set before the decoder that needs them and
 * unknown keys are asked for after all the reading is done.
 */
#include "driver/check.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apiclient/client.h"
#include "apiclient/config.h"
#include "apiclient/etcd/etcd_config.h"
#include "driver/config/settings.h"
#include "driver/console/settings.h"
#include "driver/http/tls.h"
#include "driver/table/script_settings.h"
#include "framework/host/config.h"
#include "framework/state/settings.h"

namespace vantor::driver {

namespace {

namespace fs = std::filesystem;

// The key a decoder's message names ("cannot parse 'server.readTimeout' as
// ..."): the first quoted dotted name, else `fallback`.
std::string NamedKey(const std::string& line, const std::string& fallback) {
  // "cannot parse 'server.readTimeout' as ..." gives server.readTimeout. A line without a closed
  // pair of quotes, with nothing between them, or with a space in the quoted text gives the
  // fallback, since such a text is no key.
  size_t open = line.find('\'');
  if (open == std::string::npos) return fallback;
  size_t close = line.find('\'', open + 1);
  if (close == std::string::npos || close == open + 1) return fallback;
  std::string key = line.substr(open + 1, close - open - 1);
  if (key.find(' ') != std::string::npos) return fallback;
  return key;
}

// One problem per line of a decoder's error ("2 error(s) decoding:\n\n* a\n* b").
void AddDecodeErrors(std::vector<ConfigProblem>& out, const common::Error& e,
                     const std::string& section, const std::string& prefix = "") {
  if (e.ok()) return;
  std::string text = e.Text();
  bool listed = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
    // Only lines starting with "* " become problems, which drops the heading and the blank line:
    // "2 error(s) decoding:\n\n* a\n* b" yields "a" and "b".
    if (line.rfind("* ", 0) == 0) {
      listed = true;
      std::string reason = line.substr(2);
      std::string key = NamedKey(reason, section);
      // For decoders that name keys relative to their section: with the prefix "etcd.", a message
      // naming 'endpoints' is listed under etcd.endpoints. The fallback key is the section itself
      // and stays without the prefix.
      if (!prefix.empty() && key != section) key = prefix + key;
      out.push_back({key, reason});
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // An error that is not in list form is reported whole under its section, so no failure is lost.
  if (!listed) out.push_back({section, text});
}

// A file a setting names: readable as a regular file.
void CheckReadable(std::vector<ConfigProblem>& out, const std::string& key,
                   const std::string& path) {
  // An empty path means that the setting is not used, which is no problem here.
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overloads keep file system errors from throwing. A path that cannot be examined
  // counts as not existing. The type is asked before the file is opened because opening a
  // directory for reading may succeed.
  if (!fs::exists(path, ec)) {
    out.push_back({key, common::Sprintf("%q: no such file", path)});
  } else if (!fs::is_regular_file(path, ec)) {
    out.push_back({key, common::Sprintf("%q: not a regular file", path)});
  } else if (!std::ifstream(path).good()) {
    out.push_back({key, common::Sprintf("%q: cannot be read", path)});
  }
}

void CheckBrokerTls(std::vector<ConfigProblem>& out, const std::string& where,
                    const framework::mq::BrokerTlsConfig& tls) {
  if (common::Error e = tls.Check(where); !e.ok()) out.push_back({where, e.Text()});
  // The files are checked even when TLS is off, so a wrong path shows up before someone enables
  // it.
  CheckReadable(out, where + ".caFile", tls.CAFile);
  CheckReadable(out, where + ".certFile", tls.CertFile);
  CheckReadable(out, where + ".keyFile", tls.KeyFile);
  if (!tls.Enable && (!tls.CAFile.empty() || !tls.CertFile.empty())) {
    out.push_back({where + ".enable", "false, so the CA and certificate files set are not used"});
  }
}

std::string UpperKind(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const char kHelp[] =
    "vantor-driver: the HTTP device-intake driver. Field devices post to its HTTP\n"
    "listener; each table's data processing script turns a request into an answer\n"
    "and data points, which are published to the broker. The driver manager hosts\n"
    "it over gRPC; it serves until SIGINT or SIGTERM (SIGHUP reloads the TLS files).\n"
    "\n"
    "Usage: vantor-driver [--config DIR] [--serviceId ID] [--groupId ID] [--project ID]\n"
    "       vantor-driver --check-config [--config DIR]\n"
    "\n"
    "      --config DIR       directory of the file config.yaml (or config.yml,\n"
    "                         config.json, ...; always read as YAML) (default \"./etc/\")\n"
    "      --serviceId ID     service id of this driver process\n"
    "      --groupId ID       group id\n"
    "      --project ID       project id (default \"default\")\n"
    "      --check-config     read the settings as a start does (file, environment,\n"
    "                         defaults), connect nowhere, print every problem by its\n"
    "                         key and exit: 0 when there is none, 1 otherwise\n"
    "      --version          print the version, commit, build type and V8 version\n"
    "      --help             print this text\n"
    "\n"
    "Every key of the file may also be set in the environment under its upper-case\n"
    "dotted path (MQ.MQTT.HOST=127.0.0.1); CONFIG_PORT overrides server.port.\n"
    "Settings reference: docs/operating.md (/usr/share/doc/vantor-driver/operating.md\n"
    "when installed from the package).\n"
    "\n"
    "Exit codes: 0 after SIGINT or SIGTERM; 1 for a configuration that cannot be\n"
    "read or used; 2 for failed checks of the framework (no service id, the broker\n"
    "or the metrics port unavailable).\n";

}  // namespace

ConfigProblem UnknownKeyProblem(const settings::ConfigStore::UnknownKey& u) {
  if (u.nearest.empty()) return {u.key, "unknown key"};
  return {u.key, "unknown key; did you mean " + u.nearest + "?"};
}

std::vector<ConfigProblem> CheckConfig(settings::ConfigStore& store,
                                       const std::optional<std::string>& config_port) {
  std::vector<ConfigProblem> out;

  // The framework's record and the checks of its application.
  framework::Config cfg;
  // The checks below run even when decoding failed, so one bad value may lead to more than one
  // problem.
  AddDecodeErrors(out, framework::DecodeConfig(store, cfg), "config");
  if (cfg.ServiceID.empty()) out.push_back({"serviceId", "服务id不能为空 (empty)"});
  if (cfg.Driver.ID.empty()) out.push_back({"driver.id", "驱动id或name不能为空 (empty)"});
  if (cfg.Driver.Name.empty()) out.push_back({"driver.name", "驱动id或name不能为空 (empty)"});
  // Compared in upper case, so "mqtt" and "Mqtt" both pass; the message shows the value as it was
  // written.
  const std::string kind = UpperKind(cfg.MQ.Type);
  if (kind != "MQTT" && kind != "RABBIT" && kind != "KAFKA") {
    out.push_back({"mq.type", common::Sprintf("%q: 未知mq类型 (mqtt, rabbit or kafka)", cfg.MQ.Type)});
  }
  CheckBrokerTls(out, "mq.mqtt.tls", cfg.MQ.MQTT.Tls);
  CheckBrokerTls(out, "mq.rabbit.tls", cfg.MQ.Rabbit.Tls);
  CheckBrokerTls(out, "mq.kafka.tls", cfg.MQ.Kafka.Tls);
  std::error_code ec;
  // A directory that does not exist yet is accepted; only something else already standing at that
  // path is a problem.
  if (!cfg.MQ.Buffer.Dir.empty() && fs::exists(cfg.MQ.Buffer.Dir, ec) &&
      !fs::is_directory(cfg.MQ.Buffer.Dir, ec)) {
    out.push_back({"mq.buffer.dir", common::Sprintf("%q: not a directory", cfg.MQ.Buffer.Dir)});
  }
  if (cfg.Pprof.Enable && cfg.Pprof.Port.empty()) {
    out.push_back({"pprof.port", "empty while pprof.enable is true"});
  }

  framework::MetricsSettings metrics;
  AddDecodeErrors(out, framework::DecodeMetricsSettings(store, metrics), "metrics");
  framework::state::StateSettings state;
  AddDecodeErrors(out, framework::state::DecodeStateSettings(store, state), "state");
  if (state.Store == "memory" && !state.Password.empty()) {
    out.push_back({"state.password", "set while state.store is memory, which takes none"});
  }

  // The entry's keys: the listening port, etcd and the platform client.
  (void)store.GetBool("pprof");
  // Ends up as the port in effect: a positive CONFIG_PORT wins, and in every other case
  // server.port is read. The comparison with the metrics port below relies on this.
  int64_t port = 0;
  if (config_port) {
    auto p = ParseConfigPort(*config_port);
    if (!p.ok()) {
      out.push_back({"CONFIG_PORT", "解析环境变量监听端口失败, " + p.error().Text()});
    } else {
      port = p.value();
    }
  }
  // Reached with 0 when CONFIG_PORT is not set or does not parse, and with the parsed value when
  // that is 0 or negative. A bad CONFIG_PORT may therefore be listed along with a missing
  // server.port.
  if (port <= 0) {
    port = store.GetUint16("server.port");
    if (port == 0) out.push_back({"server.port", "未找到驱动监听端口配置 (0, absent or not a port)"});
  } else if (port > 65535) {
    // Only CONFIG_PORT can lead here, for example with 70000, because a port from server.port is
    // handled in the branch above.
    out.push_back({"CONFIG_PORT", common::Sprintf("%d is not a port", port)});
  }
  apiclient::EtcdConfig etcd;
  AddDecodeErrors(out, apiclient::DecodeEtcdConfig(store, etcd), "etcd", "etcd.");
  if (etcd.Endpoints.empty()) out.push_back({"etcd.endpoints", "empty: no available endpoints"});
  // Both calls below work on this one record: it is decoded first, then completed, so their order
  // must stay.
  apiclient::Config client;
  AddDecodeErrors(out, apiclient::DecodeConfig(store, "grpcClient", client), "grpcClient");
  // The access key pair the client would take from an App.API record.
  AddDecodeErrors(out, apiclient::CompleteFromAppAPI(store, client), "App.API");

  // The driver's own keys, with their defaults, as a start reads them.
  settings::ConfigStore& driver_store = store;
  // In each of the groups below the defaults go into the store before its decoder reads it, so
  // that absent keys are judged by their default values. `driver_store` is the same store under
  // another name, so these reads and defaults also count for the unknown keys.
  SetServerDefaults(driver_store);
  ListenerOptions listener;
  // Kept in a variable because the TLS files further down are loaded only if these options could
  // be decoded.
  common::Error listener_err = DecodeListenerOptions(driver_store, listener);
  AddDecodeErrors(out, listener_err, "server");
  std::chrono::milliseconds wait{0};
  AddDecodeErrors(out, DecodeStartWait(driver_store, wait), "server.startWait");
  SetScriptDefaults(driver_store);
  HandlerOptions handler;
  AddDecodeErrors(out, ReadScriptSettings(driver_store, handler), "script");
  SetConsoleDefaults(driver_store);
  ConsoleOptions console;
  AddDecodeErrors(out, DecodeConsoleOptions(driver_store, console), "console");

  // The device listener's HTTPS files: loaded as the listener loads them.
  size_t before = out.size();
  for (const char* key : {"server.tls.certFile", "server.tls.keyFile", "server.tls.clientCAFile"}) {
    CheckReadable(out, key, store.GetString(key));
  }
  // `before` marks the length of the list ahead of the file checks, so only problems with these
  // three files prevent loading; earlier ones do not matter. With 3 problems before and still 3
  // now the files are loaded; with 4, one is already reported and loading would only repeat it.
  if (listener_err.ok() && listener.Tls.enabled() && out.size() == before) {
    if (auto tls = TlsContextSource::Open(listener.Tls); !tls.ok()) {
      out.push_back({"server.tls", tls.error().Text()});
    }
  }

  // Settings that contradict each other.
  if (metrics.Port != 0 && port == metrics.Port) {
    out.push_back({"metrics.port", common::Sprintf("%d is also the device listener's port", port)});
  }

  // Must stay behind all decoders: a key counts as unknown when nothing reads it, so asking
  // earlier would report keys that are read later.
  for (const auto& u : store.UnknownKeys()) out.push_back(UnknownKeyProblem(u));
  return out;
}

std::optional<int> RunEntryCommand(int argc, char** argv) {
  // Skips the program name. With an argc of 0 there is none, and starting at argv + 1 would put
  // the beginning of the range behind its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool check = false;
  for (const std::string& a : args) {
    if (a == "--") break;
    // Help is answered as soon as it is met, while the check is only noted, so "--check-config
    // --help" prints the help and checks nothing.
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    check = check || a == "--check-config";
  }
  if (!check) return std::nullopt;
  // The flag is handled here, so it is taken out before the other arguments go to the settings
  // loader.
  args.erase(std::remove(args.begin(), args.end(), "--check-config"), args.end());
  settings::ConfigStore store;
  framework::LoadOutcome read = framework::LoadSettings("vantor-driver", args, store);
  // A code of 0 or more means that loading already settled the outcome and left a text to print; a
  // negative one means that the check can go on.
  if (read.exit_code >= 0) {
    std::fputs(read.output.c_str(), read.to_stdout ? stdout : stderr);
    // Codes other than 0 are folded into 1, so this command ends with 0 or 1 only.
    return read.exit_code == 0 ? 0 : 1;
  }
  std::optional<std::string> config_port;
  // An unset variable stays nullopt, while one set to an empty text is passed on and goes through
  // the port parser.
  if (const char* raw = std::getenv("CONFIG_PORT")) config_port = raw;
  std::vector<ConfigProblem> problems = CheckConfig(store, config_port);
  if (problems.empty()) {
    std::printf("%s: the configuration is clean\n", read.file.c_str());
    return 0;
  }
  // The list of problems is the command's result and goes to standard output, one line each; the
  // exit code tells scripts the outcome.
  std::printf("%s: %zu problem(s)\n", read.file.c_str(), problems.size());
  for (const auto& p : problems) std::printf("%s\n", p.Text().c_str());
  return 1;
}

}  // namespace vantor::driver
