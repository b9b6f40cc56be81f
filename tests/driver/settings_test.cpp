// Every limit of the driver (listener, scripts, executor pools, queues) and
// the framework's outage buffer and metrics listener, read the way the
// process reads them: the framework's configuration loading with --config
// naming the directory of the file, the environment, then the driver's keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "driver/config/settings.h"
#include "driver/console/settings.h"
#include "driver/table/script_settings.h"
#include "framework/host/config.h"

namespace vantor::driver {
namespace {

namespace fs = std::filesystem;

// Carries one load from Load() to the assertions. The framework's loading fills `cfg` and the four
// decoders fill the other records. When the loading itself ends early, those records keep their
// initial values, so a field tells something about the configuration only if `error` is empty.
struct Loaded {
  std::string error;  // of the loading or of a decoder; empty: none
  framework::Config cfg;
  ListenerOptions listener;
  HandlerOptions handler;
  framework::MetricsSettings metrics;
  ConsoleOptions console;
};

// Loads a configuration whose file holds `yaml` (after the driver's id and
// name) with `env` as the environment.
Loaded Load(const std::string& yaml, const std::map<std::string, std::string>& env) {
  // The process id keeps parallel test processes apart and the hash keeps different texts apart.
  // Two loads of the same text in one process share the path, which works because each call
  // removes the directory before it returns.
  fs::path dir = fs::temp_directory_path() / ("vantor-settings-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(std::hash<std::string>{}(yaml)));
  fs::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loading reads it. `yaml` is appended at the top level and therefore has to start in
  // the first column.
  std::ofstream(dir / "config.yaml") << "driver:\n  id: d1\n  name: n1\n" << yaml;
  // The lookup stands in for the process environment and holds its own copy of the map. Names must
  // match exactly. A variable set to "" is returned as an empty string, which is distinct from
  // nullopt for one that is not set.
  settings::ConfigStore store([env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  Loaded l;
  framework::LoadOutcome o =
      framework::LoadConfig("vantor-driver", {"--config", dir.string()}, store, l.cfg);
  // Removed before the outcome is looked at, so that the early return below leaves no directory
  // behind.
  fs::remove_all(dir);
  // A negative exit code means that the start goes on. Zero or more means that it would end here,
  // and the output then serves as the error text.
  if (o.exit_code >= 0) {
    l.error = o.output;
    return l;
  }
  // The defaults join the store only after the file was read, yet values from the file and the
  // environment still win over them. They have to be in place before the decoders run.
  SetServerDefaults(store);
  SetScriptDefaults(store);
  SetConsoleDefaults(store);
  // The braced list is evaluated in full, left to right, before the first pass of the loop. A
  // failing decoder therefore does not keep the later ones from running, and their errors are
  // collected one per line.
  for (common::Error e :
       {DecodeListenerOptions(store, l.listener), ReadScriptSettings(store, l.handler),
        framework::DecodeMetricsSettings(store, l.metrics),
        DecodeConsoleOptions(store, l.console)}) {
    if (!e.ok()) l.error += e.Text() + "\n";
  }
  return l;
}

// The YAML for one dotted key: "a.b: v" as nested records.
std::string Yaml(const std::string& key, const std::string& value) {
  // "mq.buffer.count" with "500" gives "mq:", then "buffer:" indented by two blanks, then count:
  // "500" indented by four. A key without a dot skips the loop and becomes a single line.
  std::string out, indent;
  size_t start = 0;
  for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
    out += indent + key.substr(start, dot - start) + ":\n";
    indent += "  ";
    start = dot + 1;
  }
  // The value is quoted, so YAML takes text such as ::1 as a plain string and the decoders have to
  // parse numbers from text. Nothing is escaped: a value must not hold a double quote or a
  // backslash.
  return out + indent + key.substr(start) + ": \"" + value + "\"\n";
}

// Gives the environment's name for a key: "server.ioThreads" becomes "SERVER.IOTHREADS", with the
// dots kept. The cast to unsigned char is needed because toupper is undefined for negative values
// other than EOF.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The console's token and masked body fields from the file or the
// environment, and whether the metrics listener it is served on is loopback.
TEST(Settings, ConsoleTokenMaskedFieldsAndWhereItIsServed) {
  Loaded defaults = Load("", {});
  ASSERT_EQ(defaults.error, "");
  EXPECT_EQ(defaults.console.Access.Token, "");
  EXPECT_TRUE(defaults.console.Access.Loopback);  // metrics.host 127.0.0.1
  EXPECT_EQ(defaults.console.Capture.MaskBodyKeys,
            (std::vector<std::string>{"password", "token", "secret"}));

  Loaded file = Load(
      "console:\n  token: from-file\n  maskBodyKeys: [pin, apiKey]\n"
      "metrics:\n  host: 0.0.0.0\n",
      {});
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.console.Access.Token, "from-file");
  EXPECT_EQ(file.console.Capture.MaskBodyKeys, (std::vector<std::string>{"pin", "apiKey"}));
  EXPECT_FALSE(file.console.Access.Loopback);

  // The token is set in both places, to show which one wins, while the empty host comes from the
  // file alone.
  Loaded env = Load("console:\n  token: from-file\nmetrics:\n  host: \"\"\n",
                    {{"CONSOLE.TOKEN", "from-env"}});
  ASSERT_EQ(env.error, "");
  EXPECT_EQ(env.console.Access.Token, "from-env");
  EXPECT_FALSE(env.console.Access.Loopback);  // "" binds every interface
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    EXPECT_TRUE(Load("", {{"METRICS.HOST", host}}).console.Access.Loopback) << host;
  }
}

// Every row goes through the defaults, the file, the environment over the file, and the
// environment alone. Its three expected readings differ from each other, so a source that is
// ignored cannot pass by chance.
TEST(Settings, EveryLimitComesFromTheFileOrTheEnvironment) {
  using Read = std::function<std::string(const Loaded&)>;
  // Turns numbers into text so that one table can hold all kinds of settings. Durations are
  // compared as raw counts in the field's own unit: "5s" reads as 5000 for the listener's
  // millisecond timeouts, "200ms" as 200000000 for the nanosecond ones under mq.
  auto n = [](auto v) { return std::to_string(v); };
  const struct {
    const char* key;
    Read read;
    const char* by_default;
    const char* file;  // the value written in the file, and what it reads as
    const char* file_reads;
    const char* env;  // the environment's value, which wins over the file's
    const char* env_reads;
  } cases[] = {
      {"server.host", [](const Loaded& l) { return l.listener.Host; }, "", "127.0.0.1",
       "127.0.0.1", "::1", "::1"},
      {"server.ioThreads", [&](const Loaded& l) { return n(l.listener.IoThreads); }, "0", "3", "3",
       "5", "5"},
      {"server.readTimeout", [&](const Loaded& l) { return n(l.listener.ReadTimeout.count()); },
       "30000", "5s", "5000", "1m30s", "90000"},
      {"server.idleTimeout", [&](const Loaded& l) { return n(l.listener.IdleTimeout.count()); },
       "60000", "90s", "90000", "250ms", "250"},
      {"server.maxConnections", [&](const Loaded& l) { return n(l.listener.MaxConnections); },
       "10000", "50", "50", "60", "60"},
      {"server.bodyLimit", [&](const Loaded& l) { return n(l.listener.BodyLimit); }, "16777216",
       "1024", "1024", "2048", "2048"},
      {"server.workThreads", [&](const Loaded& l) { return n(l.listener.WorkThreads); }, "0", "6",
       "6", "7", "7"},
      {"server.workQueue", [&](const Loaded& l) { return n(l.listener.WorkQueue); }, "1024", "11",
       "11", "12", "12"},
      {"script.timeout",
       [&](const Loaded& l) { return n(l.handler.Pool.Executor.Runtime.Timeout.count()); }, "30000",
       "250ms", "250", "2s", "2000"},
      {"script.heapLimitMB",
       [&](const Loaded& l) { return n(l.handler.Pool.Executor.Runtime.HeapLimitMB); }, "128", "64",
       "64", "96", "96"},
      {"script.modulesDir",
       [](const Loaded& l) { return l.handler.Pool.Executor.Runtime.ModulesDir; }, "", "/opt/a",
       "/opt/a", "/opt/b", "/opt/b"},
      {"script.poolIdleWindow",
       [&](const Loaded& l) { return n(l.handler.Pool.IdleWindow.count()); }, "60000", "5s", "5000",
       "0", "0"},
      {"script.poolSize", [&](const Loaded& l) { return n(l.handler.Pool.Size); }, "0", "3", "3",
       "4", "4"},
      {"script.queueSize", [&](const Loaded& l) { return n(l.handler.QueueSize); }, "1024", "10",
       "10", "20", "20"},
      {"mq.buffer.count", [&](const Loaded& l) { return n(l.cfg.MQ.Buffer.Count); }, "100000",
       "500", "500", "0", "0"},
      {"mq.buffer.bytes", [&](const Loaded& l) { return n(l.cfg.MQ.Buffer.Bytes); }, "67108864",
       "4096", "4096", "8192", "8192"},
      {"mq.buffer.dir", [](const Loaded& l) { return l.cfg.MQ.Buffer.Dir; }, "", "/var/a", "/var/a",
       "/var/b", "/var/b"},
      {"mq.buffer.sync", [&](const Loaded& l) { return n(l.cfg.MQ.Buffer.Sync.count()); },
       "1000000000", "200ms", "200000000", "0", "0"},
      {"mq.buffer.drainTimeout",
       [&](const Loaded& l) { return n(l.cfg.MQ.Buffer.DrainTimeout.count()); }, "10000000000",
       "1m", "60000000000", "3s", "3000000000"},
      {"mq.reconnectMaxDelay", [&](const Loaded& l) { return n(l.cfg.MQ.Reconnect.Max.count()); },
       "0", "30s", "30000000000", "5s", "5000000000"},
      {"driverGrpc.commandQueue", [&](const Loaded& l) { return n(l.cfg.DriverGrpc.CommandQueue); },
       "1024", "16", "16", "0", "0"},
      {"metrics.port", [&](const Loaded& l) { return n(l.metrics.Port); }, "10043", "12345",
       "12345", "0", "0"},
      {"metrics.host", [](const Loaded& l) { return l.metrics.Host; }, "127.0.0.1", "0.0.0.0",
       "0.0.0.0", "::1", "::1"},
  };
  Loaded defaults = Load("", {});
  ASSERT_EQ(defaults.error, "");
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(defaults), c.by_default) << c.key << " by default";
    Loaded file = Load(Yaml(c.key, c.file), {});
    ASSERT_EQ(file.error, "") << c.key;
    EXPECT_EQ(c.read(file), c.file_reads) << c.key << " in the file";
    // The file keeps its own value here, so the reading proves precedence and not just that the
    // variable is seen.
    Loaded env = Load(Yaml(c.key, c.file), {{Upper(c.key), c.env}});
    ASSERT_EQ(env.error, "") << c.key;
    EXPECT_EQ(c.read(env), c.env_reads) << c.key << " in the environment";
    // The environment reaches a key the file does not mention.
    Loaded env_only = Load("", {{Upper(c.key), c.env}});
    EXPECT_EQ(c.read(env_only), c.env_reads) << c.key << " in the environment only";
  }
}

TEST(Settings, MalformedValuesAreNamed) {
  // The rows cover text that does not parse and numbers that parse but are out of range, such as 0
  // connections or port 70000, above the 65535 a port can have.
  const struct {
    // Owns its text, since Yaml() returns a temporary that a plain pointer would outlive.
    std::string yaml;
    const char* want;  // part of the error
  } cases[] = {
      {Yaml("server.readTimeout", "soon"), "readTimeout"},
      {Yaml("server.maxConnections", "0"), "server.maxConnections"},
      {Yaml("script.heapLimitMB", "lots"), "heapLimitMB"},
      {Yaml("mq.buffer.count", "many"), "count"},
      {Yaml("mq.buffer.drainTimeout", "later"), "drainTimeout"},
      {Yaml("metrics.port", "70000"), "metrics.port"},
      {Yaml("metrics.port", "1o043"), "port"},
  };
  for (const auto& c : cases) {
    Loaded l = Load(c.yaml, {});
    // The error may stem from the loading or from a decoder, as both end up in `error`. A value
    // accepted silently leaves it empty, the search finds nothing and the row fails.
    EXPECT_NE(l.error.find(c.want), std::string::npos) << c.yaml << ": " << l.error;
  }
}

}  // namespace
}  // namespace vantor::driver
