/*
 * Turns command-line flags, built-in defaults, the environment and one configuration file into a
 * settings store, and the store into a typed record. InitConfigOrExit runs LoadConfig on the
 * process-wide pair; LoadConfig lets LoadSettings fill the store and DecodeConfig copy its keys
 * into a fresh record. LoadSettings and LoadConfig report through LoadOutcome, whose negative exit
 * code means go on, so the writing of messages and the exit stay in InitConfigOrExit. The metrics
 * settings are not part of the record and are decoded straight from the store. The ToPrintable
 * functions build the printable form of the record.
 */
#include "framework/host/config.h"
#include "framework/state/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "common/local_time.h"

namespace vantor::logger {

// A free function, so Config::ToPrintable has to call it by name for Log, while its other nested
// records are passed to Field as they are.
common::Printable ToPrintable(const Config& c) {
  return common::PrintRecordBuilder()
      .Field("Level", c.Level)
      .Field("Format", c.Format)
      .Field("Output", c.Output)
      .Field("OutputFile", c.OutputFile)
      .Field("MaxAge", c.MaxAge)
      .Field("RotationTime", c.RotationTime)
      .Field("RotationSize", c.RotationSize)
      .Field("RotationCount", c.RotationCount)
      .Field("Syslog", common::PrintRecordBuilder()
                           .Field("ServiceName", c.Syslog.ServiceName)
                           .Field("ProjectId", c.Syslog.ProjectId)
                           .Build())
      .Build();
}

}  // namespace vantor::logger

namespace vantor::framework {

using common::Error;
using common::Json;

namespace fs = std::filesystem;

common::Printable DriverInfo::ToPrintable() const {
  return common::PrintRecordBuilder().Field("ID", ID).Field("Name", Name).Build();
}

common::Printable HealthConfig::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("RequestTime", RequestTime)
      .Field("Retry", Retry)
      .Build();
}

common::Printable DriverGrpcConfig::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("Host", Host)
      .Field("Port", Port)
      .Field("Health", Health)
      .Field("WaitTime", WaitTime)
      .Field("Timeout", Timeout)
      .Field("Limit", Limit)
      .Build();
}

common::Printable PprofConfig::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("Enable", Enable)
      .Field("Host", Host)
      .Field("Port", Port)
      .Build();
}

// Nothing is masked at this level: MQ is handed over whole, so the masking of broker passwords
// rests on the form that MQ itself prints.
common::Printable Config::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("ServiceID", ServiceID)
      .Field("GroupID", GroupID)
      .Field("Project", Project)
      .Field("Driver", Driver)
      .Field("DriverGrpc", DriverGrpc)
      .Field("Log", logger::ToPrintable(Log))
      .Field("MQ", MQ)
      .Field("Pprof", Pprof)
      .Build();
}

namespace {

// The current group id. Readers are on every request's path: each thread
// keeps a copy and refreshes it (under the lock) only after the version
// moved, which a start request does when it sets a new group id.
struct FlagDef {
  // Serves both as the text after "--" and as the settings key the flag is bound to, so renaming a
  // flag also moves its key.
  const char* name;
  const char* def;  // nullptr: no default
  const char* help;
};

// The command-line flags, in the order the usage text lists them (by name).
const FlagDef kFlags[] = {
    {"config", "./etc/", "配置文件"},
    {"groupId", nullptr, "组id"},
    {"project", "default", "项目id"},
    {"serviceId", nullptr, "服务id"},
};

// The first loop finds the widest left column, the second pads to it. The 15 is the length of the
// fixed text around a name: 8 for the indent and "--", 7 for " string". With "serviceId" the width
// is 24, so "config" (21 characters) gets 6 spaces and "serviceId" gets 3. Changing either literal
// means changing the 15, or the unsigned subtraction could wrap.
std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  size_t width = 0;
  for (const auto& f : kFlags) width = std::max(width, std::string(f.name).size() + 15);
  for (const auto& f : kFlags) {
    std::string left = std::string("      --") + f.name + " string";
    out += left;
    out.append(width - left.size() + 3, ' ');
    out += f.help;
    // Tests for null before looking at the first character; a flag with a null or empty default
    // shows no default.
    if (f.def && *f.def) out += common::Sprintf(" (default %q)", f.def);
    out += "\n";
  }
  return out;
}

const char* kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                             "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

}  // namespace

// Built on the first call, so it can be used from other static initialisers. The language guards
// only the construction; access through the returned reference is not locked here.
Config& Cfg() {
  static Config c;
  return c;
}

settings::ConfigStore& Store() {
  static settings::ConfigStore s;
  return s;
}

std::string PlainLogPrefix() {
  return common::LocalDateTime(std::chrono::system_clock::now(), '/') + " ";
}

// Durations are given as text with a unit because DecodeConfig reads these keys with Duration,
// whereas plain numbers are read with Int or Uint. A key added here reaches the record only if
// DecodeConfig reads it too.
void SetFrameworkDefaults(settings::ConfigStore& s) {
  s.SetDefault("driverGrpc.host", "driver");
  s.SetDefault("driverGrpc.port", 9224);
  s.SetDefault("driverGrpc.health.requestTime", "10s");
  s.SetDefault("driverGrpc.health.retry", 3);
  s.SetDefault("driverGrpc.waitTime", "5s");
  s.SetDefault("driverGrpc.timeout", "600s");
  s.SetDefault("driverGrpc.limit", 100);
  s.SetDefault("driverGrpc.commandQueue", 1024);
  s.SetDefault("log.level", 4);
  s.SetDefault("log.format", "json");
  s.SetDefault("log.output", "stdout");
  s.SetDefault("mq.type", "mqtt");
  s.SetDefault("mq.timeout", "60s");
  s.SetDefault("mq.mqtt.host", "mqtt");
  s.SetDefault("mq.mqtt.port", 1883);
  s.SetDefault("mq.mqtt.username", "admin");
  s.SetDefault("mq.mqtt.password", "kestro");
  s.SetDefault("mq.mqtt.keepAlive", 60);
  s.SetDefault("mq.mqtt.connectTimeout", 20);
  s.SetDefault("mq.mqtt.protocolVersion", 4);
  s.SetDefault("mq.rabbit.host", "rabbit");
  s.SetDefault("mq.rabbit.port", 5672);
  s.SetDefault("mq.rabbit.username", "admin");
  s.SetDefault("mq.rabbit.password", "kestro");
  s.SetDefault("mq.kafka.brokers", Json::array({"kafka:9092"}));
  // The outage buffer of the MQTT and RabbitMQ clients.
  s.SetDefault("mq.buffer.count", 100000);
  // 64 MiB, that is 67108864 bytes.
  s.SetDefault("mq.buffer.bytes", 64 << 20);
  s.SetDefault("mq.buffer.dir", "");
  s.SetDefault("mq.buffer.sync", "1s");
  s.SetDefault("mq.buffer.drainTimeout", "10s");
  // Unset: on with mq.buffer.dir, off without (null keeps the key known,
  // so that the environment may set it).
  s.SetDefault("mq.buffer.refuseUnstored", nullptr);
  s.SetDefault("mq.startWithoutBroker", false);
  s.SetDefault("mq.reconnectMaxDelay", "0s");
  s.SetDefault("mq.reconnectMinDelay", "0s");
  // The metrics and health listener (0 turns it off) and the interface it
  // binds ("127.0.0.1": this machine only; "" or "0.0.0.0": all).
  s.SetDefault("metrics.port", 10043);
  s.SetDefault("metrics.host", "127.0.0.1");
  // Where context stores and the value cache live.
  state::SetStateDefaults(s);
}

// Works on local copies that start from the values in out and assigns them only after both checks,
// so out is unchanged when an error is returned.
Error DecodeMetricsSettings(const settings::ConfigStore& store, MetricsSettings& out) {
  settings::SettingsReader r(store, "metrics");
  // Wider than the target field so that the range check sees the real number: 70000 held in 16
  // bits would become 4464 and pass.
  int64_t port = out.Port;
  std::string host = out.Host;
  r.Int("port", port).Str("host", host);
  VANTOR_RETURN_IF_ERROR(r.Finish());
  if (port < 0 || port > 65535) return common::Errorf("metrics.port 超出范围 0-65535: %d", port);
  out.Port = static_cast<uint16_t>(port);
  out.Host = std::move(host);
  return Error();
}

// Walks the store section by section, each Record callback reading the keys below its prefix. The
// calls in between return no error; the result comes from Finish at the end, so c may be partly
// filled on failure and callers should pass a record they can discard.
Error DecodeConfig(const settings::ConfigStore& store, Config& c) {
  settings::SettingsReader r(store, "");
  r.Str("serviceId", c.ServiceID).Str("groupId", c.GroupID).Str("project", c.Project);
  r.Record("driver", [&](settings::SettingsReader& d) {
    d.Str("id", c.Driver.ID).Str("name", c.Driver.Name);
  });
  r.Record("driverGrpc", [&](settings::SettingsReader& d) {
    d.Str("host", c.DriverGrpc.Host).Int("port", c.DriverGrpc.Port);
    d.Record("health", [&](settings::SettingsReader& h) {
      h.Duration("requestTime", c.DriverGrpc.Health.RequestTime)
          .Int("retry", c.DriverGrpc.Health.Retry);
    });
    d.Duration("waitTime", c.DriverGrpc.WaitTime)
        .Duration("timeout", c.DriverGrpc.Timeout)
        .Int("limit", c.DriverGrpc.Limit)
        .Int("commandQueue", c.DriverGrpc.CommandQueue);
  });
  r.Record("log", [&](settings::SettingsReader& l) {
    l.Uint32("level", c.Log.Level)
        .Str("format", c.Log.Format)
        .Str("output", c.Log.Output)
        .Str("outputFile", c.Log.OutputFile)
        .Int("maxAge", c.Log.MaxAge)
        .Int("rotationTime", c.Log.RotationTime)
        .Int("rotationSize", c.Log.RotationSize)
        .Uint("rotationCount", c.Log.RotationCount);
    l.Record("syslog", [&](settings::SettingsReader& s) {
      s.Str("serviceName", c.Log.Syslog.ServiceName).Str("projectId", c.Log.Syslog.ProjectId);
    });
  });
  // "mq.<kind>.tls": the same keys for every broker.
  auto brokerTls = [](mq::BrokerTlsConfig& tls) {
    // Captures the settings object that tls refers to, not the parameter itself, so the returned
    // reader stays valid after brokerTls has returned, for as long as c lives.
    return [&tls](settings::SettingsReader& t) {
      t.Bool("enable", tls.Enable)
          .Str("caFile", tls.CAFile)
          .Str("certFile", tls.CertFile)
          .Str("keyFile", tls.KeyFile)
          .Bool("verifyServerName", tls.VerifyServerName);
    };
  };
  r.Record("mq", [&](settings::SettingsReader& m) {
    // The key's place and the field's place differ here: startWithoutBroker sits directly under
    // "mq" but is stored in Buffer, and the two reconnect keys go into Reconnect.
    m.Str("type", c.MQ.Type)
        .Duration("timeout", c.MQ.Timeout)
        .Duration("reconnectMaxDelay", c.MQ.Reconnect.Max)
        .Duration("reconnectMinDelay", c.MQ.Reconnect.Min)
        .Bool("startWithoutBroker", c.MQ.Buffer.StartWithoutBroker);
    m.Record("mqtt", [&](settings::SettingsReader& q) {
      q.Str("host", c.MQ.MQTT.Host)
          .Int("port", c.MQ.MQTT.Port)
          .Str("username", c.MQ.MQTT.Username)
          .Str("password", c.MQ.MQTT.Password)
          .Uint("keepAlive", c.MQ.MQTT.KeepAlive)
          .Uint("connectTimeout", c.MQ.MQTT.ConnectTimeout)
          .Uint("protocolVersion", c.MQ.MQTT.ProtocolVersion)
          .Record("tls", brokerTls(c.MQ.MQTT.Tls));
    });
    m.Record("rabbit", [&](settings::SettingsReader& q) {
      q.Str("host", c.MQ.Rabbit.Host)
          .Int("port", c.MQ.Rabbit.Port)
          .Str("username", c.MQ.Rabbit.Username)
          .Str("password", c.MQ.Rabbit.Password)
          .Str("vHost", c.MQ.Rabbit.VHost)
          .Str("exchange", c.MQ.Rabbit.Exchange)
          .Str("queue", c.MQ.Rabbit.Queue)
          .Record("tls", brokerTls(c.MQ.Rabbit.Tls));
    });
    m.Record("buffer", [&](settings::SettingsReader& b) {
      b.Int("count", c.MQ.Buffer.Count)
          .Int("bytes", c.MQ.Buffer.Bytes)
          .Str("dir", c.MQ.Buffer.Dir)
          .Duration("sync", c.MQ.Buffer.Sync)
          .Duration("drainTimeout", c.MQ.Buffer.DrainTimeout)
          .OptBool("refuseUnstored", c.MQ.Buffer.RefuseUnstored);
    });
    m.Record("kafka", [&](settings::SettingsReader& k) {
      k.StrList("brokers", c.MQ.Kafka.Brokers)
          .Str("version", c.MQ.Kafka.Version)
          .Str("groupID", c.MQ.Kafka.GroupID)
          .Str("clientID", c.MQ.Kafka.ClientID)
          .Int("maxOpenRequests", c.MQ.Kafka.MaxOpenRequests)
          .Str("balancer", c.MQ.Kafka.Balancer)
          .OptInt32("partition", c.MQ.Kafka.Partition)
          .OptBool("autoCommit", c.MQ.Kafka.AutoCommit)
          .Record("tls", brokerTls(c.MQ.Kafka.Tls));
    });
  });
  r.Record("pprof", [&](settings::SettingsReader& p) {
    // The port is text here, unlike the gRPC port, which is read as a number.
    p.Bool("enable", c.Pprof.Enable).Str("host", c.Pprof.Host).Str("port", c.Pprof.Port);
  });
  return r.Finish();
}

// All flags are parsed into a local map before the store is touched, so a help request or a flag
// error returns with the store unchanged. When the file is missing or unreadable, the defaults and
// flags are already in the store.
LoadOutcome LoadSettings(const std::string& program, const std::vector<std::string>& args,
                         settings::ConfigStore& store) {
  // 1. Flags: long form only, "--name value" or "--name=value".
  std::map<std::string, std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // A lone "-" also counts as a non-flag. Scanning goes on after such arguments, so flags may
    // follow positional ones.
    if (a.size() < 2 || a[0] != '-') continue;  // not a flag: left to the program
    // Help wins over mistakes further right, but a bad flag to its left is reported first. In
    // "--config --help" the second word is taken as the directory and never gets here.
    if (a == "--help" || a == "-h") {
      return {0, Usage(program), true};
    }
    if (a[1] != '-') {
      return {2, common::Sprintf("unknown shorthand flag: %q in %s\n", a.substr(1, 1), a) +
                     Usage(program)};
    }
    std::string body = a.substr(2);
    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first "=", so "--config=./a=b" gives the value "./a=b". "--groupId=" gives an
    // empty value that still counts as given and does not consume the next argument.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr) {
      return {2, "unknown flag: --" + name + "\n" + Usage(program)};
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return {2, "flag needs an argument: --" + name + "\n" + Usage(program)};
      }
      // Advances i past the value so that the loop does not parse it as a flag, even when it
      // begins with a dash.
      value = args[++i];
    }
    // A repeated flag overwrites the earlier one, so the last value counts.
    given[name] = *value;
  }

  // 2. Built-in defaults; 3. environment lookup is part of the store.
  SetFrameworkDefaults(store);

  // 5. Bind the flags to the keys of the same name.
  for (const auto& f : kFlags) store.SetFlagDefault(f.name, f.def ? f.def : "");
  // Only flags present on the command line are set this way, which keeps them distinct from the
  // flag defaults bound just before.
  for (const auto& [k, v] : given) store.SetFlag(k, v);

  // 4./6. Find and read the file.
  std::string dir = given.count("config") ? given["config"] : "./etc/";
  // Selects the filesystem overloads that report errors instead of throwing; a path that cannot be
  // examined then simply counts as not found.
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  fs::path found;
  for (const char* ext : kExtensions) {
    fs::path p = abs / (std::string("config.") + ext);
    if (fs::is_regular_file(p, ec)) {
      found = p;
      break;
    }
  }
  // A file named just "config", without extension, is tried only after every extension has failed.
  if (found.empty()) {
    fs::path p = abs / "config";
    if (fs::is_regular_file(p, ec)) found = p;
  }
  if (found.empty()) {
    std::string d = abs.lexically_normal().string();
    // The size test keeps the root directory as "/"; otherwise "/app/etc/" is shown as "/app/etc".
    if (d.size() > 1 && d.back() == '/') d.pop_back();
    return {1, PlainLogPrefix() + "读取配置错误, " +
                   common::Sprintf("Config File %q Not Found in %q", "config", "[" + d + "]") +
                   "\n"};
  }
  if (Error e = store.ReadFile(found); !e.ok()) {
    return {1, PlainLogPrefix() + "读取配置错误, " + e.Text() + "\n", false, found.string()};
  }
  LoadOutcome read;
  read.file = found.string();
  return read;
}

// The file's path is kept in the outcome on success, taken over from LoadSettings.
LoadOutcome LoadConfig(const std::string& program, const std::vector<std::string>& args,
                       settings::ConfigStore& store, Config& cfg) {
  LoadOutcome read = LoadSettings(program, args, store);
  // Zero ends here as well, because a help request is a finished run with exit code 0.
  if (read.exit_code >= 0) return read;
  // 7. Decode everything into the record.
  Config c;
  if (Error e = DecodeConfig(store, c); !e.ok()) {
    return {1, PlainLogPrefix() + "配置解析错误:  " + e.Text() + "\n"};
  }
  // Replaces the caller's record only after the whole decode has succeeded; on failure cfg keeps
  // its old content, though the store stays filled.
  cfg = std::move(c);
  return read;
}

void InitConfigOrExit(int argc, char** argv) {
  // With argc 0 both ends of the range are argv, giving an empty list instead of starting one past
  // the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? fs::path(argv[0]).filename().string() : "vantor-driver";
  LoadOutcome o = LoadConfig(program, args, Store(), Cfg());
  if (o.exit_code < 0) return;
  std::FILE* f = o.to_stdout ? stdout : stderr;
  std::fwrite(o.output.data(), 1, o.output.size(), f);
  std::fflush(f);
  std::exit(o.exit_code);
}

}  // namespace vantor::framework
