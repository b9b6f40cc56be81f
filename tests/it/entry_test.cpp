// Runs the built driver as a child process and checks its start-up lines and
// exit codes for the ways its settings can be wrong.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/servers.h"
#include "support/silent_listener.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Outcome = vantor::testsupport::ChildOutcome;

// Runs the driver with `args` and exactly the environment `env`.
Outcome RunDriver(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  // Because the child gets just `env`, a CONFIG_PORT set in the shell that runs the tests cannot
  // leak in. A case that passes an empty map really tests a start without the variable.
  return vantor::testsupport::RunChild(vantor::testsupport::BuiltBinary("vantor-driver"), args, env);
}

// Gives each test its own configuration directory and runs the driver to its end, so a test judges
// a start by exit code and output. Start may be called repeatedly within one test, each call
// replacing config.yaml. Other files a test puts in dir_ stay until TearDown.
class Entry : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process reuse the name, which works because TearDown removes the directory
    // between them.
    dir_ = fs::temp_directory_path() / ("vantor-entry-cfg-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the config file and runs the driver on it.
  Outcome Start(const std::string& yaml, std::map<std::string, std::string> env = {},
                std::vector<std::string> extra = {}) {
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // the child starts. A named stream still open here could leave the driver reading a partial
    // file. Opening also truncates, so nothing of a previous case's YAML remains.
    std::ofstream(dir_ / "config.yaml") << yaml;
    // The option takes the directory, not the file: the driver looks for config.yaml inside it.
    std::vector<std::string> args{"--config", dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunDriver(args, env);
  }

  fs::path dir_;
};

// etcd on port 1, where nothing listens (not the usual 2379, where a local
// run may have one).
const char* kBase =
    "serviceId: s1\ndriver:\n  id: d\n  name: n\n"
    "etcd:\n  endpoints: [127.0.0.1:1]\n  password: hunter2-secret\n";

// Looks at standard error only, where the start-up log goes. The --check-config report and the
// help text are on standard output, so those tests search `out` themselves.
bool Has(const Outcome& o, const std::string& s) { return o.err.find(s) != std::string::npos; }

}  // namespace

TEST_F(Entry, VersionLineAndPortFromEnvironmentWithBlanks) {
  Outcome o = Start(kBase, {{"CONFIG_PORT", " 8080 "}});
  // The two blanks after the colon are part of this line's expected format.
  EXPECT_TRUE(Has(o, " INFO 版本:  v4.1.6 module=执行指令\n")) << o.err;
  // The raw value is logged with its blanks: one separator plus the value's own blank on either
  // side of 8080.
  EXPECT_TRUE(Has(o, "从环境变量读取到监听端口:  8080  module=执行指令")) << o.err;
  // One blank before the number means the trimmed value. The raw line above has two there, so it
  // cannot satisfy this check by accident.
  EXPECT_TRUE(Has(o, "监听端口: 8080 ")) << o.err;
  // The etcd record is logged with its password masked.
  EXPECT_TRUE(Has(o, "etcd config: {Endpoints:[127.0.0.1:1] ")) << o.err;
  EXPECT_FALSE(Has(o, "hunter2-secret")) << o.err;
  EXPECT_TRUE(Has(o, "Password:******")) << o.err;
  // The port was accepted, yet the exit code is still 1 because etcd cannot be reached. With kBase
  // the code alone says nothing about the port, hence the checks on log lines.
  EXPECT_EQ(o.code, 1);
}

TEST_F(Entry, PortResolution) {
  std::string with_port = std::string(kBase) + "server:\n  port: 9001\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;
    // Text to find in standard error. The blank after a port number stops a longer one from
    // matching: "9001 " is not found in "90010 ".
    std::string expect;
    // Whether the start gets past the port step. The etcd record is logged only after a port is
    // accepted, so its presence separates two failures that both exit with 1.
    bool reaches_etcd;
  } cases[] = {
      {"zero falls back", with_port, {{"CONFIG_PORT", "0"}}, "监听端口: 9001 ", true},
      {"negative falls back", with_port, {{"CONFIG_PORT", "-5"}}, "监听端口: 9001 ", true},
      {"empty fails to parse",
       with_port,
       {{"CONFIG_PORT", ""}},
       "ERROR 解析环境变量监听端口 [CONFIG_PORT=] 失败, strconv.Atoi: parsing \"\": invalid syntax",
       false},
      {"text fails even with server.port",
       with_port,
       {{"CONFIG_PORT", "abc"}},
       "解析环境变量监听端口 [CONFIG_PORT=abc] 失败",
       false},
      {"no port at all", kBase, {}, "ERROR 未找到驱动监听端口配置", false},
      {"environment overrides the file's server.port",
       with_port,
       {{"SERVER.PORT", "7070"}},
       "监听端口: 7070 ",
       true},
      {"environment alone does not make server.port known",
       kBase,
       {{"SERVER.PORT", "7070"}},
       "未找到驱动监听端口配置",
       false},
      {"no upper bound from CONFIG_PORT",
       kBase,
       {{"CONFIG_PORT", "70000"}},
       "监听端口: 70000 ",
       true},
  };
  for (const auto& c : cases) {
    Outcome o = Start(c.yaml, c.env);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_TRUE(Has(o, c.expect)) << c.name << "\n" << o.err;
    // Comparing for equality checks both directions: a rejected port must also stop the start
    // before the etcd step.
    EXPECT_EQ(Has(o, "etcd config:"), c.reaches_etcd) << c.name << "\n" << o.err;
  }
  // "CONFIG_PORT" present but empty still logs the read line first.
  Outcome o = Start(with_port, {{"CONFIG_PORT", ""}});
  // An empty value leaves two adjacent blanks, the separators on either side of it.
  EXPECT_TRUE(Has(o, "从环境变量读取到监听端口:  module=执行指令")) << o.err;
}

TEST_F(Entry, EtcdSectionThatCannotBeDecoded) {
  // A valid port is needed to get as far as the etcd section. Both endpoints and dialTimeout have
  // the wrong shape, and the password beside them must not appear in the decoding error.
  Outcome o = Start(
      "server:\n  port: 80\netcd:\n  endpoints: {a: 1}\n  dialTimeout: soon\n  password: pw-xyz\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o, "ERROR 读取 etcd 配置失败, ")) << o.err;
  EXPECT_TRUE(Has(o, "time: invalid duration")) << o.err;
  EXPECT_FALSE(Has(o, "pw-xyz")) << o.err;
}

TEST_F(Entry, PprofAsARecordDoesNotStartTheDiagnosticListener) {
  Outcome o = Start(std::string(kBase) + "server:\n  port: 80\npprof:\n  enable: false\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(Has(o, "pprof")) << o.err;
  // Shows that the start got as far as etcd, so the silence about pprof is not merely the result
  // of an early exit.
  EXPECT_TRUE(Has(o, "etcd config:")) << o.err;
}

TEST_F(Entry, ConfigurationFailuresOfTheFramework) {
  // A bad flag exits with 2, while an unreadable or undecodable configuration exits with 1. The
  // missing version line shows that the failure came before the start proper.
  Outcome unknown = Start(kBase, {}, {"--bogus=1"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(Has(unknown, "unknown flag: --bogus")) << unknown.err;
  EXPECT_FALSE(Has(unknown, "版本"));

  // Calls RunDriver directly because Start would write a config file; the directory named here is
  // never created.
  Outcome nofile = RunDriver({"--config", (dir_ / "missing").string()}, {});
  EXPECT_EQ(nofile.code, 1);
  EXPECT_TRUE(Has(nofile, "读取配置错误, Config File \"config\" Not Found")) << nofile.err;

  Outcome bad = Start("driverGrpc:\n  timeout: ten seconds\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(Has(bad, "配置解析错误: ")) << bad.err;
  EXPECT_FALSE(Has(bad, "版本"));
}

// --check-config reads the settings as a start does and connects nowhere
// (etcd on port 1, where nothing listens, is never tried): each problem is
// one line naming its key, exit 1; a clean configuration exits 0.
TEST_F(Entry, CheckConfigNamesEachProblemByItsKey) {
  // The text ends inside the server block. A case can therefore add an indented "  tls:" to extend
  // server, or an unindented key to open a new section.
  const std::string base = std::string(kBase) + "server:\n  port: 8080\n";
  // A file that exists but holds no certificate separates a loading failure from a missing path.
  // It also serves as a key file where only the presence of the setting matters.
  fs::path pem = dir_ / "not-a-cert.pem";
  std::ofstream(pem) << "not a certificate\n";
  const struct {
    std::string yaml;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // each must be in the report
  } cases[] = {
      {base, {}, {}},
      {base + "sever:\n  readTimeout: 5s\n", {},
       {"sever.readTimeout: unknown key; did you mean server.readTimeout?"}},
      {base + "mq:\n  mqtt:\n    prot: 1883\n", {},
       {"mq.mqtt.prot: unknown key; did you mean mq.mqtt.port?"}},
      {std::string(kBase) + "server:\n  port: 8080\n  readTimeout: soon\n", {},
       {"server.readTimeout: error decoding 'server.readTimeout': time: invalid duration \"soon\""}},
      {base + "driverGrpc:\n  port: abc\n", {}, {"driverGrpc.port: cannot parse 'driverGrpc.port'"}},
      {base + "mq:\n  type: amqp\n", {}, {"mq.type: \"amqp\": 未知mq类型"}},
      {std::string(kBase), {{"CONFIG_PORT", "abc"}}, {"CONFIG_PORT: 解析环境变量监听端口失败"}},
      {std::string(kBase), {}, {"server.port: 未找到驱动监听端口配置"}},
      {"driver:\n  id: d\n  name: n\netcd:\n  endpoints: []\nserver:\n  port: 8080\n", {},
       {"serviceId: 服务id不能为空", "etcd.endpoints: empty: no available endpoints"}},
      {base + "  tls:\n    certFile: " + (dir_ / "missing.pem").string() + "\n    keyFile: " +
           pem.string() + "\n",
       {},
       {"server.tls.certFile: \"" + (dir_ / "missing.pem").string() + "\": no such file"}},
      {base + "  tls:\n    certFile: " + pem.string() + "\n    keyFile: " + pem.string() + "\n",
       {},
       {"server.tls: server.tls.certFile"}},
      {base + "  tls:\n    keyFile: " + pem.string() + "\n", {},
       {"server: server.tls: keyFile and clientCAFile need certFile"}},
      {base + "metrics:\n  port: 8080\n", {},
       {"metrics.port: 8080 is also the device listener's port"}},
      {base + "state:\n  password: x\n", {}, {"state.password: set while state.store is memory"}},
      {base + "pprof:\n  enable: true\n", {}, {"pprof.port: empty while pprof.enable is true"}},
      {base + "mq:\n  mqtt:\n    tls:\n      caFile: " + (dir_ / "no-ca.pem").string() + "\n", {},
       {"mq.mqtt.tls.caFile: \"" + (dir_ / "no-ca.pem").string() + "\": no such file",
        "mq.mqtt.tls.enable: false, so the CA and certificate files set are not used"}},
      {base + "mq:\n  mqtt:\n    tls:\n      enable: true\n      certFile: " + pem.string() + "\n",
       {},
       {"mq.mqtt.tls: mq.mqtt.tls: certFile and keyFile go together"}},
  };
  for (const auto& c : cases) {
    // Many cases share the same assertions, so the YAML is attached to each failure to tell which
    // one broke.
    SCOPED_TRACE(c.yaml);
    Outcome o = Start(c.yaml, c.env, {"--check-config"});
    // An empty list of lines stands for a clean configuration, so it decides the expected exit
    // code as well as the message checked below.
    EXPECT_EQ(o.code, c.lines.empty() ? 0 : 1) << o.out << o.err;
    for (const auto& line : c.lines) {
      // The leading newline ties the match to the start of a line, so the key must come first and
      // not just appear somewhere in the text. Additional problem lines in the report do not fail
      // the case.
      EXPECT_NE(o.out.find("\n" + line), std::string::npos) << line << "\n" << o.out;
    }
    if (c.lines.empty()) EXPECT_NE(o.out.find("the configuration is clean"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("版本"), std::string::npos) << o.err;  // no start
  }
  // The file cannot be read at all.
  Outcome missing = RunDriver({"--check-config", "--config", (dir_ / "none").string()}, {});
  EXPECT_EQ(missing.code, 1);
  // Failing to read the file is reported on standard error, unlike the problems found in a file
  // that was read.
  EXPECT_NE(missing.err.find("读取配置错误"), std::string::npos) << missing.err;
  // The help names the command.
  Outcome help = RunDriver({"--help"}, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--check-config"), std::string::npos) << help.out;
}

// The steps that build the etcd client and the platform API client, against
// a real etcd where they need one.
class EntryClients : public Entry {
 protected:
  static void SetUpTestSuite() {
    // The suite shares one etcd through a static raw pointer, so ownership is taken from the smart
    // pointer and ended by the delete in TearDownTestSuite. The pointer is stored before the
    // check, which leaves the object reachable for that delete even when the server failed to
    // start.
    etcd_ = vantor::testsupport::StartEtcd().release();
    ASSERT_TRUE(etcd_->ok()) << etcd_->error();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  // Both arguments are blocks of lines indented by two blanks and ending in a newline, since they
  // are pasted directly under their keys. The result ends at a line break, so a caller can append
  // another top-level section, as the broker test does with mq.
  static std::string Config(const std::string& etcd, const std::string& client) {
    return "serviceId: s1\ndriver:\n  id: d\n  name: n\nserver:\n  port: 8080\n"
           "etcd:\n" +
           etcd + "grpcClient:\n" + client;
  }
  // Usable only once SetUpTestSuite has run, because the port is read from the running server.
  static std::string Live() {
    return "  endpoints: [127.0.0.1:" + std::to_string(etcd_->port()) +
           "]\n  dialTimeout: 5s\n  password: etcd-pw-secret\n";
  }
  static vantor::testsupport::ServerProcess* etcd_;
};
vantor::testsupport::ServerProcess* EntryClients::etcd_ = nullptr;

TEST_F(EntryClients, EtcdClientFailures) {
  const std::string client = "  type: tenant\n  ak: a\n  sk: sk-secret\n";
  // An empty endpoint list and a dead endpoint reach the same error prefix by different routes:
  // the first has nothing to dial, the second runs into its 300ms dial timeout.
  Outcome none = Start(Config("  endpoints: []\n  password: etcd-pw-secret\n", client));
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(Has(none, "ERROR 创建 etcd 客户端失败, config = {Endpoints:[] ")) << none.err;
  EXPECT_TRUE(Has(none, "Password:******")) << none.err;
  // The brace closes the printed configuration, so this checks that the cause follows the masked
  // record.
  EXPECT_TRUE(Has(none, "}, etcdclient: no available endpoints")) << none.err;

  int dead = vantor::testsupport::FreeLoopbackPort();
  Outcome unreachable = Start(Config("  endpoints: [127.0.0.1:" + std::to_string(dead) +
                                         "]\n  dialTimeout: 300ms\n  password: etcd-pw-secret\n",
                                     client));
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_TRUE(Has(unreachable, "创建 etcd 客户端失败, config = ")) << unreachable.err;
  EXPECT_TRUE(Has(unreachable, "context deadline exceeded")) << unreachable.err;
  // The client's secret is checked too, although the start fails before that client is built.
  for (const auto* o : {&none, &unreachable}) {
    EXPECT_FALSE(Has(*o, "etcd-pw-secret")) << o->err;
    EXPECT_FALSE(Has(*o, "sk-secret")) << o->err;
  }
}

TEST_F(EntryClients, PlatformClientFailures) {
  // A working etcd section carries the start past the etcd step, so the failure can only be blamed
  // on the grpcClient section.
  Outcome undecodable = Start(Config(Live(), "  timeout: soon\n  sk: sk-secret\n"));
  EXPECT_EQ(undecodable.code, 1);
  EXPECT_TRUE(Has(undecodable, "ERROR 读取 grpc 客户端配置失败, ")) << undecodable.err;

  // A configuration centre document that is not JSON.
  std::ofstream(dir_ / "bad.json") << "{not json";
  int port = vantor::testsupport::FreeLoopbackPort();
  // The platform program is given the broken document and the key /entry/bad.json, the same key
  // the driver's etcdConfig names below. The file has to be complete before this call.
  auto writer = vantor::testsupport::StartProgram(
      "platform-writer",
      {vantor::testsupport::BuiltBinary("vantor-platform"), "--etcd",
       "127.0.0.1:" + std::to_string(etcd_->port()), "--listen",
       "127.0.0.1:" + std::to_string(port), "--services", "", "--config-key", "/entry/bad.json",
       "--config-file", (dir_ / "bad.json").string()},
      port);
  // Fatal, because without the platform running the driver's result would say nothing about a
  // malformed document.
  ASSERT_TRUE(writer->ok()) << writer->error();
  Outcome bad = Start(Config(Live(),
                             "  etcdConfig: /entry/bad.json\n  type: tenant\n"
                             "  ak: a\n  sk: sk-secret\n"));
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(Has(bad, "ERROR 创建 grpc 客户端失败, config = {EtcdConfig:/entry/bad.json "))
      << bad.err;
  EXPECT_TRUE(Has(bad, "SK:******")) << bad.err;
  EXPECT_TRUE(Has(bad, "}, 加载配置中心错误, key /entry/bad.json: ")) << bad.err;
  EXPECT_FALSE(Has(bad, "sk-secret")) << bad.err;
  EXPECT_FALSE(Has(bad, "etcd-pw-secret")) << bad.err;
}

// With both clients built the framework application connects the broker; a
// broker that is not running ends start-up with the framework's exit code.
TEST_F(EntryClients, BrokerNotRunningAtStart) {
  // No test here stores /entry/none.json, and the client must still be built from the ak and sk in
  // the file. An absent document is thus tolerated, while a malformed one ends the start.
  int dead = vantor::testsupport::FreeLoopbackPort();
  Outcome o = Start(Config(Live(),
                           "  etcdConfig: /entry/none.json\n  type: tenant\n"
                           "  ak: a\n  sk: sk-secret\n") +
                    "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(dead) + "\n");
  // The entry's own failures above exit with 1, so 2 shows that the start got beyond both client
  // steps.
  EXPECT_EQ(o.code, 2) << o.err;
  EXPECT_FALSE(Has(o, "创建 etcd 客户端失败")) << o.err;
  EXPECT_FALSE(Has(o, "创建 grpc 客户端失败")) << o.err;
  EXPECT_TRUE(Has(o, "初始化消息队列错误,")) << o.err;
  EXPECT_FALSE(Has(o, "sk-secret")) << o.err;
}

using vantor::testsupport::SilentListener;

// SIGTERM while the entry still waits for etcd (a minute of dial time): the
// signal's default action ends the process at once, instead of the signal
// being held until the etcd step gives up.
TEST_F(Entry, TerminationSignalDuringStartUpEndsTheProcessAtOnce) {
  SilentListener etcd;
  ASSERT_GT(etcd.port(), 0);
  // Written by hand because Start waits for the child to end, and this test needs it still
  // running.
  std::ofstream(dir_ / "config.yaml")
      << "serviceId: s1\ndriver:\n  id: d\n  name: n\nserver:\n  port: 8080\n"
         "etcd:\n  endpoints: [127.0.0.1:"
      << etcd.port() << "]\n  dialTimeout: 60s\n";
  // Returns once the etcd record appears in the output, which comes just before the dial. Waiting
  // for the connection as well makes sure the signal arrives during the dial and not before it.
  auto driver = vantor::testsupport::StartProgramUntilOutput(
      "driver-start-up", {vantor::testsupport::BuiltBinary("vantor-driver"), "--config", dir_.string()},
      "etcd config:", std::chrono::seconds(30));
  ASSERT_TRUE(driver->ok()) << driver->error();
  ASSERT_TRUE(etcd.Connected(std::chrono::seconds(30))) << driver->Output();
  // 128 + SIGTERM is 143, the usual shell notation for death by signal; an orderly exit or a
  // reported failure would give another code. The 20s limit is well below the 60s dial timeout, so
  // a signal held until the dial ends would fail here.
  EXPECT_EQ(driver->SignalAndWait(SIGTERM, std::chrono::seconds(20)), 128 + SIGTERM)
      << driver->Output();
  // The failure line would mean the etcd step had finished by itself before the process ended.
  EXPECT_EQ(driver->Output().find("创建 etcd 客户端失败"), std::string::npos) << driver->Output();
}
