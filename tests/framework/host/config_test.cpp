/*
 * Checks how driver settings are assembled from command-line flags, environment variables, a YAML
 * file and defaults, and what is reported when that fails. Most tests write a file into a
 * temporary directory, call Load and compare the resulting Config and LoadOutcome; the environment
 * is a map behind a lookup function, so a test chooses which variables are seen. An exit_code of
 * -1 means loading succeeded, 0 goes with the help text, 1 with reading or decoding errors and 2
 * with flag errors. The last tests use a ConfigStore or a Config directly, without Load.
 */
#include "framework/host/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace vantor;
using namespace vantor::framework;
namespace fs = std::filesystem;

namespace {

// A temporary configuration directory removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() /
           ("vantor-cfg-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Process ids come round again, so a directory left by a run that was killed is cleared first;
    // a stale config file there could change which file is found.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary that closes at the end of the statement, so the text is written
    // before a following Load. Writing a name again replaces its content.
    std::ofstream(path / name) << text;
  }
};

settings::EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup outlives the caller's map. An unset name gives
  // nullopt, which stays distinct from a variable set to empty text.
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Result of one load. The store is held by pointer, so it keeps its address when a Loaded is
// moved.
struct Loaded {
  LoadOutcome outcome;
  Config cfg;
  std::unique_ptr<settings::ConfigStore> store;
};

Loaded Load(const TempDir& dir, std::vector<std::string> args = {},
            std::map<std::string, std::string> env = {}) {
  Loaded l;
  l.store = std::make_unique<settings::ConfigStore>(FakeEnv(std::move(env)));
  // This goes last, so args must not end in a flag still waiting for its value: that flag could
  // swallow --config.
  args.push_back("--config=" + dir.path.string());
  l.outcome = LoadConfig("drv", args, *l.store, l.cfg);
  return l;
}

}  // namespace

TEST(Config, DefaultsFillWhatTheFileLeavesOut) {
  TempDir d;
  d.Write("config.yaml", "driver:\n  id: d1\n  name: n1\n");
  Loaded l = Load(d);
  ASSERT_EQ(l.outcome.exit_code, -1) << l.outcome.output;
  EXPECT_EQ(l.cfg.Project, "default");
  EXPECT_EQ(l.cfg.ServiceID, "");
  EXPECT_EQ(l.cfg.Driver.ID, "d1");
  EXPECT_EQ(l.cfg.DriverGrpc.Host, "driver");
  EXPECT_EQ(l.cfg.DriverGrpc.Port, 9224);
  EXPECT_EQ(l.cfg.DriverGrpc.Health.RequestTime, std::chrono::seconds(10));
  EXPECT_EQ(l.cfg.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(l.cfg.DriverGrpc.Timeout, std::chrono::seconds(600));
  EXPECT_EQ(l.cfg.MQ.Type, "mqtt");
  EXPECT_EQ(l.cfg.MQ.MQTT.Host, "mqtt");
  EXPECT_EQ(l.cfg.MQ.MQTT.Port, 1883);
  EXPECT_EQ(l.cfg.MQ.MQTT.Username, "admin");
  EXPECT_EQ(l.cfg.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  EXPECT_EQ(l.cfg.MQ.Buffer.Count, 100000);
  EXPECT_EQ(l.cfg.MQ.Buffer.Bytes, 64 << 20);
  EXPECT_EQ(l.cfg.Log.Level, 4u);
  EXPECT_EQ(l.cfg.Log.Format, "json");
  EXPECT_FALSE(l.cfg.Pprof.Enable);
}

TEST(Config, PrecedenceFlagThenEnvThenFileThenDefault) {
  TempDir d;
  d.Write("config.yaml",
          "serviceId: from-file\nproject: file-proj\nmq:\n  type: rabbit\n  mqtt:\n    host: "
          "file-host\n");
  // Flag beats environment and file.
  Loaded l =
      Load(d, {"--serviceId", "from-flag"}, {{"SERVICEID", "from-env"}, {"MQ.TYPE", "kafka"}});
  ASSERT_EQ(l.outcome.exit_code, -1) << l.outcome.output;
  EXPECT_EQ(l.cfg.ServiceID, "from-flag");
  // Environment beats the file.
  EXPECT_EQ(l.cfg.MQ.Type, "kafka");
  // File beats the default and the flag's own default.
  EXPECT_EQ(l.cfg.MQ.MQTT.Host, "file-host");
  EXPECT_EQ(l.cfg.Project, "file-proj");
  // Environment beats a default the file does not mention.
  Loaded e = Load(
      d, {}, {{"DRIVERGRPC.PORT", "7000"}, {"PROJECT", "env-proj"}, {"MQ.BUFFER.COUNT", "500"}});
  EXPECT_EQ(e.cfg.DriverGrpc.Port, 7000);
  EXPECT_EQ(e.cfg.MQ.Buffer.Count, 500);
  // The file does set project, to file-proj, so this value shows the environment winning over the
  // file too.
  EXPECT_EQ(e.cfg.Project, "env-proj");
}

// Whether points that can be neither sent nor kept are refused follows the
// buffer directory unless set, also from the environment; starting without
// the broker is off unless asked for.
TEST(Config, RefusingUnstoredPointsFollowsTheBufferDirectoryUnlessSet) {
  // file is appended to a fixed driver section, so it must begin with a top-level key. start_away
  // is compared with StartWithoutBroker, whose key sits directly under mq although the field
  // belongs to Buffer.
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    bool refuses;
    bool start_away;
  };
  // The third case has a directory, which alone would give true, and an explicit false that wins
  // over it. The last has no directory, so its true comes from the environment.
  const std::vector<Case> cases = {
      {"no directory", "", {}, false, false},
      {"a directory", "mq:\n  buffer:\n    dir: /var/spool/v\n", {}, true, false},
      {"a directory, set off",
       "mq:\n  startWithoutBroker: true\n  buffer:\n    dir: /v\n    refuseUnstored: false\n",
       {},
       false,
       true},
      {"set on in the environment", "", {{"MQ.BUFFER.REFUSEUNSTORED", "true"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.Write("config.yaml", "driver:\n  id: d1\n  name: n1\n" + c.file);
    Loaded l = Load(d, {}, c.env);
    ASSERT_EQ(l.outcome.exit_code, -1) << l.outcome.output;
    EXPECT_EQ(l.cfg.MQ.Buffer.RefusesUnstored(), c.refuses);
    EXPECT_EQ(l.cfg.MQ.Buffer.StartWithoutBroker, c.start_away);
  }
}

TEST(Config, EveryBrokerReadsTheSameTlsKeys) {
  TempDir d;
  d.Write("config.yaml",
          "mq:\n"
          "  mqtt:\n    tls:\n      enable: true\n      caFile: /m/ca.pem\n"
          "      certFile: /m/c.pem\n      keyFile: /m/c.key\n      verifyServerName: false\n"
          "  rabbit:\n    tls:\n      enable: true\n      caFile: /r/ca.pem\n"
          "  kafka:\n    tls:\n      caFile: /k/ca.pem\n");
  Loaded l = Load(d, {}, {{"MQ.RABBIT.TLS.CAFILE", "/r/env.pem"}});
  ASSERT_EQ(l.outcome.exit_code, -1) << l.outcome.output;
  const auto& m = l.cfg.MQ.MQTT.Tls;
  EXPECT_TRUE(m.Enable);
  EXPECT_EQ(m.CAFile, "/m/ca.pem");
  EXPECT_EQ(m.CertFile, "/m/c.pem");
  EXPECT_EQ(m.KeyFile, "/m/c.key");
  EXPECT_FALSE(m.VerifyServerName);
  const auto& r = l.cfg.MQ.Rabbit.Tls;
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.CAFile, "/r/env.pem");
  EXPECT_EQ(r.CertFile, "");
  EXPECT_TRUE(r.VerifyServerName);
  // Naming a CA file does not switch TLS on; enable has to be set as well.
  EXPECT_FALSE(l.cfg.MQ.Kafka.Tls.Enable);
  EXPECT_EQ(l.cfg.MQ.Kafka.Tls.CAFile, "/k/ca.pem");
}

TEST(Config, EnvironmentOnlyReachesKnownKeys) {
  TempDir d;
  d.Write("config.yaml", "driver:\n  id: d\n");
  // Neither name is a key in the file. driver.id is there, but a neighbour in the same section
  // does not make driver.name known.
  Loaded l = Load(d, {}, {{"PPROF.ENABLE", "true"}, {"DRIVER.NAME", "env-name"}});
  ASSERT_EQ(l.outcome.exit_code, -1);
  EXPECT_FALSE(l.cfg.Pprof.Enable);
  EXPECT_EQ(l.cfg.Driver.Name, "");  // the file knows driver.id only
  // The file now mentions pprof.enable, which makes the key known, and the environment's true
  // replaces the file's false.
  d.Write("config.yaml", "driver:\n  id: d\npprof:\n  enable: false\n");
  Loaded k = Load(d, {}, {{"PPROF.ENABLE", "true"}});
  EXPECT_TRUE(k.cfg.Pprof.Enable);
}

TEST(Config, ValueForms) {
  TempDir d;
  d.Write("config.yaml",
          "driverGrpc:\n  port: \"9300\"\n  waitTime: 5\n  timeout: 1m30s\n"
          "mq:\n  kafka:\n    brokers: a:1,b:2\n    Partition: 3\npprof:\n  enable: \"true\"\n"
          "log:\n  OutputFile: /tmp/x.log\n");
  Loaded l = Load(d);
  ASSERT_EQ(l.outcome.exit_code, -1) << l.outcome.output;
  EXPECT_EQ(l.cfg.DriverGrpc.Port, 9300);
  // A bare YAML number counts nanoseconds, so 5 means 5ns. Text has to carry units, as in 1m30s,
  // which is 60 + 30 = 90 seconds.
  EXPECT_EQ(l.cfg.DriverGrpc.WaitTime, std::chrono::nanoseconds(5));
  EXPECT_EQ(l.cfg.DriverGrpc.Timeout, std::chrono::seconds(90));
  EXPECT_EQ(l.cfg.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(l.cfg.MQ.Kafka.Partition, std::optional<int32_t>(3));
  // The field is optional, so a key left out stays distinct from one set to false.
  EXPECT_FALSE(l.cfg.MQ.Kafka.AutoCommit.has_value());
  EXPECT_TRUE(l.cfg.Pprof.Enable);
  EXPECT_EQ(l.cfg.Log.OutputFile, "/tmp/x.log");
}

TEST(Config, DecodingFailuresEndWithExitCode1) {
  // Each file is paired with a part of the message it must cause. Here waitTime is quoted, which
  // makes it text, so it fails for lack of a unit where an unquoted 5 is accepted.
  struct {
    const char* yaml;
    const char* fragment;
  } cases[] = {
      {"driverGrpc:\n  timeout: ten seconds\n", "time: invalid duration \"ten seconds\""},
      {"driverGrpc:\n  waitTime: \"5\"\n", "time: missing unit in duration \"5\""},
      {"driverGrpc:\n  port: abc\n", "cannot parse 'driverGrpc.port' as int"},
      {"log:\n  level: -1\n", "overflows uint"},
      {"driver: 5\n", "'driver' expected a map"},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("config.yaml", c.yaml);
    Loaded l = Load(d);
    EXPECT_EQ(l.outcome.exit_code, 1) << c.yaml;
    EXPECT_NE(l.outcome.output.find("配置解析错误: "), std::string::npos) << l.outcome.output;
    EXPECT_NE(l.outcome.output.find(c.fragment), std::string::npos) << l.outcome.output;
  }
  // The env value is a text too: a duration without unit fails.
  TempDir d;
  d.Write("config.yaml", "driver:\n  id: x\n");
  Loaded l = Load(d, {}, {{"MQ.TIMEOUT", "30"}});
  EXPECT_EQ(l.outcome.exit_code, 1);
}

TEST(Config, FileLookupOrderAndYamlWhateverTheExtension) {
  TempDir d;
  d.Write("config.yml", "project: from-yml\n");
  d.Write("config.ini", "project: from-ini\n");
  EXPECT_EQ(Load(d).cfg.Project, "from-yml");
  // Each Load searches the directory afresh, so this later file now wins over both config.yml and
  // config.ini.
  d.Write("config.json", "project: from-json-but-yaml\n");
  EXPECT_EQ(Load(d).cfg.Project, "from-json-but-yaml");
  TempDir bare;
  bare.Write("config", "project: bare\n");
  EXPECT_EQ(Load(bare).cfg.Project, "bare");
}

TEST(Config, ReadFailuresAndFlagErrors) {
  TempDir empty;
  Loaded none = Load(empty);
  EXPECT_EQ(none.outcome.exit_code, 1);
  EXPECT_NE(none.outcome.output.find("读取配置错误, Config File \"config\" Not Found"),
            std::string::npos)
      << none.outcome.output;
  TempDir bad;
  bad.Write("config.yaml", "a: [1, 2\n");
  Loaded broken = Load(bad);
  EXPECT_EQ(broken.outcome.exit_code, 1);
  EXPECT_NE(broken.outcome.output.find("读取配置错误, "), std::string::npos);

  TempDir d;
  d.Write("config.yaml", "project: p\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--nope=1"}, {"-serviceId", "x"}, {"--serviceId"}}) {
    settings::ConfigStore s(FakeEnv({}));
    Config c;
    // Unlike in Load, --config goes in front: placed after --serviceId it could be taken as that
    // flag's value, and the expected error would not appear. The faulty argument is therefore
    // args[1].
    args.insert(args.begin(), "--config=" + d.path.string());
    LoadOutcome o = LoadConfig("drv", args, s, c);
    EXPECT_EQ(o.exit_code, 2) << args[1];
    EXPECT_NE(o.output.find("Usage of drv:"), std::string::npos);
  }
  // Both flag forms work; --help prints the usage on standard output.
  Loaded eq = Load(d, {"--groupId=g1", "--project", "p2"});
  EXPECT_EQ(eq.cfg.GroupID, "g1");
  EXPECT_EQ(eq.cfg.Project, "p2");
  settings::ConfigStore s(FakeEnv({}));
  Config c;
  // No --config is given, so the help has to be answered without a configuration file.
  LoadOutcome help = LoadConfig("drv", {"--help"}, s, c);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.to_stdout);
}

TEST(Config, StoreReadersForTheEntry) {
  settings::ConfigStore s(FakeEnv({{"SERVER.PORT", "8088"}}));
  ASSERT_TRUE(
      s.ReadYAML("pprof:\n  enable: true\nserver:\n  port: 1\nflag: true\nbig: 70000\n").ok());
  EXPECT_FALSE(s.GetBool("pprof"));  // a record reads as false
  EXPECT_TRUE(s.GetBool("flag"));
  EXPECT_EQ(s.GetUint16("server.port"), 8088);
  // 70000 is above 65535, the largest uint16_t. It reads as 0, not as the wrapped value 4464, and
  // so looks the same as a missing key.
  EXPECT_EQ(s.GetUint16("big"), 0);
  EXPECT_EQ(s.GetUint16("missing"), 0);
}

// The file's keys that no reader asked for, named as the file spells them,
// with the nearest read key when one is a few letters off. Sections left
// empty whose keys are read, and records of free names, are not unknown.
TEST(Config, UnknownKeysOfTheFile) {
  settings::ConfigStore s(FakeEnv({}));
  ASSERT_TRUE(s.ReadYAML("sever:\n  readTimeout: 5s\nserver:\n  port: 1\n  readTimout: 1s\n"
                         "driverGrpc:\nlog:\n  level: 3\nzzz: 1\n"
                         "grpcClient:\n  metadata:\n    Any-Name: x\n")
                  .ok());
  // These are sever.readTimeout, server.port, server.readTimout, the empty driverGrpc, log.level,
  // zzz and grpcClient.metadata.Any-Name.
  EXPECT_EQ(s.UnknownKeys().size(), 7u);  // nothing read yet
  Config c;
  ASSERT_TRUE(DecodeConfig(s, c).ok());  // reads log.*, driverGrpc.*, ...
  (void)s.GetUint16("server.port");
  settings::SettingsReader server(s, "server");
  std::chrono::nanoseconds read{0};
  // The file lacks this key, but asking for it records it as read, which makes it the suggestion
  // for the two misspelt names expected below.
  server.Duration("readTimeout", read);
  settings::SettingsReader client(s, "grpcClient");
  (void)client.Free("metadata");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& u : s.UnknownKeys()) got.emplace_back(u.key, u.nearest);
  // The order counts: server comes before sever here, alphabetically, although the file has sever
  // first.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"server.readTimout", "server.readTimeout"},
                     {"sever.readTimeout", "server.readTimeout"},
                     {"zzz", ""}}));
  // What the configuration centre merges in is not the file's.
  ASSERT_TRUE(s.MergeConfigMap(common::Json{{"centreOnly", 1}}).ok());
  EXPECT_EQ(s.UnknownKeys().size(), 3u);
}

TEST(Config, DebugDumpMasksBrokerPasswords) {
  // A Config built without LoadConfig has no defaults, so the last check expects an empty Host and
  // Port 0, not driver and 9224.
  Config c;
  c.MQ.MQTT.Password = "kestro";
  c.MQ.Rabbit.Password = "secret2";
  std::string s = common::Sprintf("配置: %+v", c);
  EXPECT_EQ(s.find("kestro"), std::string::npos) << s;
  EXPECT_EQ(s.find("secret2"), std::string::npos) << s;
  EXPECT_NE(s.find("Password:******"), std::string::npos) << s;
  EXPECT_NE(s.find("DriverGrpc:{Host: Port:0 Health:{RequestTime:0s Retry:0}"), std::string::npos)
      << s;
}
