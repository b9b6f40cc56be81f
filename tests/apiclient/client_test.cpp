// The platform API client against a real etcd and vantor-platform peers
// started by the test: configuration centre, discovery, tokens, table data.
#include "apiclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "logger/logger.h"
#include "logger/sinks.h"
#include "platformerrors/response_error.h"
#include "support/child_process.h"
#include "support/poll.h"
#include "support/servers.h"

namespace vantor::apiclient {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;
using testsupport::Eventually;

// Keeps every log line written through the default logger.
class CaptureSink : public logger::Sink {
 public:
  // Write and text() take the same lock, so a test can read the log while other threads still
  // write to it.
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_ += std::string(line) + "\n";
  }
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Fixture with one etcd process for the whole suite and, for each test, a fresh log capture, etcd
// client, directory and set of peers. Tests start peers with StartPeer and build the client under
// test with Make; TearDown undoes both.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static raw pointer takes ownership here, and TearDownTestSuite deletes it.
    etcd_ = testsupport::StartEtcd().release();
    ASSERT_TRUE(etcd_->ok()) << etcd_->error();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  void SetUp() override {
    // Installed before anything else is created, so the log lines of the whole test are captured,
    // down to debug level.
    sink_ = std::make_shared<CaptureSink>();
    logger::SetDefault(
        logger::Logger(sink_, logger::Form::Text,
                       std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Debug))));
    EtcdConfig ecfg;
    ecfg.Endpoints = {Endpoint()};
    ecfg.DialTimeout = 5s;
    auto c = etcd::Client::New(ecfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    etcd = *c;
    // Each test has a registry and configuration centre of its own.
    ASSERT_TRUE(etcd->Delete(ctx, "/microservices/", true).ok());
    ASSERT_TRUE(etcd->Delete(ctx, "/cc/", true).ok());
    // The process id keeps test programs running at the same time out of each other's database
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantor-client-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The peers go before the directory, since their rows.db lies in it.
    peers_.clear();
    // Empty when the test made no client or has already released it; calling an empty
    // std::function would throw.
    if (release_) release_();
    std::filesystem::remove_all(dir_);
    // Puts a stderr logger back, so later output does not go into this test's sink.
    logger::SetDefault(
        logger::Logger(logger::NewStreamSink(stderr), logger::Form::Initial,
                       std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Info))));
  }

  static std::string Endpoint() { return "127.0.0.1:" + std::to_string(etcd_->port()); }

  // Starts a vantor-platform peer accepting ak1/sk1 for both token kinds.
  ServerProcess* StartPeer(const std::string& id, std::vector<std::string> extra = {}) {
    // The port is chosen up front because both the command line and StartProgram need it.
    int port = testsupport::FreeLoopbackPort();
    std::vector<std::string> argv{vantor::testsupport::BuiltBinary("vantor-platform"),
                                  "--etcd",
                                  Endpoint(),
                                  "--listen",
                                  "127.0.0.1:" + std::to_string(port),
                                  "--id",
                                  id,
                                  "--ak",
                                  "ak1",
                                  "--sk",
                                  "sk1-secret",
                                  "--db",
                                  (dir_ / "rows.db").string()};
    // Extra flags follow the common ones, for example "--token-ttl 600". Peers of one test are all
    // given the same rows.db.
    argv.insert(argv.end(), extra.begin(), extra.end());
    peers_.push_back(testsupport::StartProgram("platform-" + id, argv, port));
    // The pointer survives later StartPeer calls: a growing vector moves the unique_ptr, not the
    // process object. It is valid until TearDown clears peers_.
    ServerProcess* p = peers_.back().get();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(p->ok()) << p->error();
    // The peer says so once its registry records are written.
    EXPECT_TRUE(Eventually([&] {
      return p->Output().find("vantor-platform: serving") != std::string::npos;
    })) << p->Output();
    return p;
  }

  // Settings that a peer from StartPeer accepts. Tests change single fields, and empty AK or set
  // Timeout to 0 where another source has to fill them.
  Config Settings() {
    Config cfg;
    cfg.EtcdConfig = "/cc/pro.json";
    cfg.Type = "tenant";
    cfg.AK = "ak1";
    cfg.SK = "sk1-secret";
    cfg.Timeout = 10;
    return cfg;
  }

  // Builds a client on the fixture's etcd connection and keeps its release function for TearDown.
  // A second successful call overwrites release_, so a test making several clients must call it
  // first. On an error it returns before release_ changes.
  common::Result<std::shared_ptr<Client>> Make(const Config& cfg, settings::ConfigStore& store,
                                               std::vector<std::string> env = {},
                                               std::function<int64_t()> now = {}) {
    NewClientOptions opts;
    opts.environ = env;
    opts.now = std::move(now);
    auto r = NewClient(etcd, cfg, store, opts);
    VANTOR_RETURN_IF_ERROR(r);
    release_ = r->release;
    return r->client;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Resumes one character after each hit, so overlapping hits count as well: "aa" is found twice
    // in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  // The server process shared by the suite; `etcd` below, without the underscore, is this test's
  // client connected to it.
  static ServerProcess* etcd_;
  std::shared_ptr<etcd::Client> etcd;
  common::Context ctx;
  std::shared_ptr<CaptureSink> sink_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<ServerProcess>> peers_;
  // Releases the client made last. Tests that call it themselves set it to null afterwards or let
  // Make replace it.
  std::function<void()> release_;
};
ServerProcess* ClientTest::etcd_ = nullptr;

std::string Text(const common::Error& e) { return e.Text(); }

TEST_F(ClientTest, ConfigurationCentreMergesIntoTheStoreBelowEnvironment) {
  // Covers the three placeholder forms: MQ_HOST is in the environment given to Make, so its
  // default "mqtt" must lose; NOT_SET falls back to the text after the colon, or to an empty text
  // when there is none.
  ASSERT_TRUE(etcd->Put(ctx, "/cc/pro.json",
                        R"({"mq":{"host":"centre-host","port":1883},"topic":"${MQ_HOST:mqtt}",)"
                        R"("plain":"${NOT_SET:fallback}","gone":"${NOT_SET}",)"
                        R"("App":{"API":{"ak":"centre-ak","sk":"centre-sk","timeout":30,)"
                        R"("metadata":{"zone":"a"}}}})")
                  .ok());
  // Merged after the first, at the top level.
  ASSERT_TRUE(etcd->Put(ctx, "/cc/pro.json/later.json", R"({"mq":{"host":"later-host"}})").ok());
  // The store asks for "log.level" under the name "LOG.LEVEL". This lookup is separate from the
  // environment list handed to Make, and the test needs both to see which one wins.
  settings::ConfigStore store([](const std::string& k) -> std::optional<std::string> {
    if (k == "LOG.LEVEL") return "from-env";
    return std::nullopt;
  });
  // Gives the centre something to override (mq.host) and something to leave alone (mq.user).
  ASSERT_TRUE(
      store.ReadYAML("mq:\n  host: file-host\n  user: file-user\nlog:\n  level: info\n").ok());
  Config cfg = Settings();
  // AK and Timeout are emptied so that App.API can supply them; SK stays set, so "centre-sk" must
  // not replace it.
  cfg.AK = "";
  cfg.Timeout = 0;
  // "_LEADING=x" must come out under the key "leading", and "log.level=centre-env" must lose to
  // the store's own lookup.
  auto c = Make(cfg, store, {"MQ_HOST=env-mq", "_LEADING=x", "log.level=centre-env"});
  ASSERT_TRUE(c.ok()) << Text(c.error());
  // Three sources set mq.host: the file, then pro.json with "centre-host", then later.json, whose
  // merge comes last and wins.
  EXPECT_EQ(store.GetString("mq.host"), "later-host");
  EXPECT_EQ(store.GetString("mq.user"), "file-user");  // the file's other keys stay
  EXPECT_EQ(store.GetString("topic"), "env-mq");
  EXPECT_EQ(store.GetString("plain"), "fallback");
  EXPECT_EQ(store.GetString("gone"), "");
  EXPECT_EQ(store.GetString("leading"), "x");
  // The store's own environment still wins over the centre.
  EXPECT_EQ(store.GetString("log.level"), "from-env");
  // App.API fills what the local settings leave empty, nothing else.
  const Config& got = (*c)->config();
  EXPECT_EQ(got.AK, "centre-ak");
  EXPECT_EQ(got.SK, "sk1-secret");
  EXPECT_EQ(got.Timeout, 30u);
  EXPECT_EQ(got.Metadata.at("zone"), "a");
  EXPECT_EQ(got.Type, "tenant");
}

TEST_F(ClientTest, SettingsWithoutAppApiKeepTheirValuesAndGetDefaults) {
  // A lookup that finds nothing keeps the variables of the machine running the test out of the
  // store.
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  Config cfg = Settings();
  cfg.EtcdConfig = "";  // the default prefix: nothing there
  cfg.Timeout = 0;
  auto c = Make(cfg, store);
  ASSERT_TRUE(c.ok()) << Text(c.error());
  EXPECT_EQ((*c)->config().EtcdConfig, DefaultEtcdConfig);
  // Timeout was 0 and no centre value exists, so the client's default of 120 applies, while the AK
  // given locally stays.
  EXPECT_EQ((*c)->config().Timeout, 120u);
  EXPECT_EQ((*c)->config().AK, "ak1");
  // The secret key is logged masked only.
  std::string logs = sink_->text();
  EXPECT_NE(logs.find("algorithm grpc client cc"), std::string::npos) << logs;
  EXPECT_NE(logs.find("SK:******"), std::string::npos) << logs;
  // The masked line alone would not prove enough: the plain key must be absent from the whole
  // captured log.
  EXPECT_EQ(logs.find("sk1-secret"), std::string::npos) << logs;
}

TEST_F(ClientTest, BadConfigurationCentreValuesAreClearErrors) {
  struct Case {
    const char* key;
    const char* value;
    const char* app_api_timeout;  // App.API timeout given as text
    const char* want;
  } cases[] = {
      {"/cc/pro.json", "{not json", nullptr, "加载配置中心错误, key /cc/pro.json: "},
      {"/cc/pro.json", "[1,2]", nullptr, "加载配置中心错误, key /cc/pro.json: document is a array"},
      {"/cc/pro.json.toml", "a = 1", nullptr,
       "加载配置中心错误, unsupported key: /cc/pro.json.toml"},
      {"/cc/pro.json", R"({"App":{"API":{"timeout":"thirty"}}})", "thirty", "复制结构配置错误, "},
  };
  for (const auto& c : cases) {
    // Leaves the case's own document as the sole one; otherwise the broken /cc/pro.json of an
    // earlier case would still be there and could fail first.
    ASSERT_TRUE(etcd->Delete(ctx, "/cc/", true).ok());
    ASSERT_TRUE(etcd->Put(ctx, c.key, c.value).ok());
    settings::ConfigStore store([](const std::string&) { return std::nullopt; });
    Config cfg = Settings();
    cfg.Timeout = 0;  // so that App.API's value is taken
    auto r = Make(cfg, store);
    ASSERT_FALSE(r.ok()) << c.key << " " << c.value;
    // rfind with position 0 matches only at the start, so this is a prefix test; what follows is
    // detail from the parser or decoder.
    EXPECT_EQ(Text(r.error()).rfind(c.want, 0), 0u) << Text(r.error());
  }
  // etcd not reachable: the centre cannot be read.
  EtcdConfig dead;
  // A free port has no listener, so connecting to it fails.
  dead.Endpoints = {"127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())};
  auto dc = etcd::Client::New(dead);
  // Creating the etcd client succeeds even with a dead endpoint; the failure appears when
  // NewClient reads the centre.
  ASSERT_TRUE(dc.ok());
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  // Calls NewClient directly because Make would use the fixture's working connection.
  auto r = NewClient(*dc, Settings(), store, NewClientOptions{std::vector<std::string>{}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Text(r.error()).rfind("加载配置中心错误, rpc error: code = Unavailable", 0), 0u)
      << Text(r.error());
}

TEST_F(ClientTest, TableDataRoundTripThroughDiscoveryAndTokens) {
  ServerProcess* peer = StartPeer("p1");
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  auto c = Make(Settings(), store);
  ASSERT_TRUE(c.ok()) << Text(c.error());
  Client& cl = **c;

  common::Json created;
  ASSERT_TRUE(cl.CreateTableData(ctx, "", "t1", {{"name", "pump"}, {"on", true}}, &created).ok());
  ASSERT_TRUE(created.contains("InsertedID")) << created.dump();
  std::string id = created["InsertedID"];
  // A second row makes the filter matter: with "pump" alone, an ignored filter would also give a
  // count of 1.
  ASSERT_TRUE(cl.CreateTableData(ctx, "", "t1", {{"name", "fan"}}, &created).ok());

  common::Json rows;
  // Starts at -1 so that a count left unwritten cannot pass for a result.
  int64_t count = -1;
  ASSERT_TRUE(
      cl.QueryTableData(ctx, "", "t1", {{"filter", {{"name", "pump"}}}}, &rows, &count).ok());
  EXPECT_EQ(count, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);

  common::Json updated;
  ASSERT_TRUE(cl.UpdateTableData(ctx, "", "t1", id, {{"on", false}}, &updated).ok());
  // "fan" has no "on" field, so just the updated row matches. Its name is still "pump", which
  // shows that an update changes the given fields and keeps the others.
  ASSERT_TRUE(cl.QueryTableData(ctx, "", "t1", {{"filter", {{"on", false}}}}, &rows, &count).ok());
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rows[0]["name"], "pump");

  // Rows are per project; the empty project id is "default".
  ASSERT_TRUE(cl.QueryTableData(ctx, "other", "t1", common::Json::object(), &rows, &count).ok());
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(cl.QueryTableData(ctx, "default", "t1", common::Json::object(), &rows, &count).ok());
  // Both rows were created with an empty project id and are found under "default".
  EXPECT_EQ(count, 2);

  common::Json deleted;
  ASSERT_TRUE(cl.DeleteTableData(ctx, "", "t1", id, &deleted).ok());
  EXPECT_EQ(deleted["DeletedCount"], 1);

  // A reply with status false: Message = info, text = "响应不成功, " + detail.
  common::Error e = cl.DeleteTableData(ctx, "", "t1", id, &deleted);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(Text(e), "响应不成功, id " + id);
  const auto* re = platformerrors::AsResponseError(e);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Message, "记录不存在");
  EXPECT_EQ(re->Code, 0);
  EXPECT_EQ(re->StatusCode, 0);

  // One token served all these calls; every call carried the project.
  std::string out = peer->Output();
  EXPECT_EQ(Count(out, "token tenant ak=ak1"), 1u) << out;
  // The three are the two filtered queries with an empty project id and the one naming "default";
  // the query for "other" is counted apart.
  EXPECT_EQ(Count(out, "call Query project=default"), 3u) << out;
  EXPECT_EQ(Count(out, "call Query project=other"), 1u) << out;
  EXPECT_EQ(sink_->text().find("sk1-secret"), std::string::npos);
}

// No peer is started, so an argument message can come only from a check made before the call goes
// out.
TEST_F(ClientTest, ArgumentChecksComeFirst) {
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  auto c = Make(Settings(), store);
  ASSERT_TRUE(c.ok()) << Text(c.error());
  Client& cl = **c;
  common::Json out;
  // The calls run while this table is built; the loop below just compares their errors. Where
  // several arguments are missing the order of checks shows: an update lacking both changes and id
  // reports the changes.
  struct Case {
    const char* name;
    common::Error err;
    const char* want;
  } cases[] = {
      {"query without table", cl.QueryTableData(ctx, "", "", {}, &out, nullptr), "表为空"},
      {"create without table", cl.CreateTableData(ctx, "", "", {{"a", 1}}, &out), "表为空"},
      {"create without record", cl.CreateTableData(ctx, "", "t", nullptr, &out), "插入数据为空"},
      {"update without table", cl.UpdateTableData(ctx, "", "", "", nullptr, &out), "表为空"},
      {"update without changes and id", cl.UpdateTableData(ctx, "", "t", "", nullptr, &out),
       "更新数据为空"},
      {"update without id", cl.UpdateTableData(ctx, "", "t", "", {{"a", 1}}, &out), "id为空"},
      {"delete without id", cl.DeleteTableData(ctx, "", "t", "", &out), "id为空"},
      {"delete many: table checked after the query", cl.DeleteManyTableData(ctx, "", "", {}, &out),
       "表为空"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.err), c.want) << c.name;
    ASSERT_NE(platformerrors::AsResponseError(c.err), nullptr) << c.name;
  }
  // No instance of core registered: the call fails with a transport error.
  common::Error e = cl.QueryTableData(ctx, "", "t", {}, &out, nullptr);
  EXPECT_EQ(Text(e).rfind("请求错误, ", 0), 0u) << Text(e);
}

TEST_F(ClientTest, TokensAreCachedRefreshedAndRefused) {
  // Tokens live 600 seconds, the limit that the shifted clock below steps over.
  ServerProcess* peer = StartPeer("short", {"--token-ttl", "600"});
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  // The client's clock runs with the system's, shifted by what the test
  // moves it forward.
  std::atomic<int64_t> shift{0};
  // Captures `shift` by reference, so a later change moves the clock of the client already made.
  // It is atomic because the client may read the time from another thread.
  auto now = [&shift] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           shift.load();
  };
  auto c = Make(Settings(), store, {}, now);
  ASSERT_TRUE(c.ok()) << Text(c.error());
  common::Json rows;
  // One token serves every call until it expires; then a new one is
  // requested, which in turn serves the calls until it expires.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE((*c)->QueryTableData(ctx, "p", "t", {}, &rows, nullptr).ok());
  EXPECT_EQ(Count(peer->Output(), "token tenant"), 1u);
  // One second beyond the 600 of the first token, so the next call has to request a second one.
  shift = 601;
  EXPECT_TRUE((*c)->QueryTableData(ctx, "p", "t", {}, &rows, nullptr).ok());
  EXPECT_EQ(Count(peer->Output(), "token tenant"), 2u);
  // With the clock back, the second token is within its lifetime and the count stays at 2.
  shift = 0;
  EXPECT_TRUE((*c)->QueryTableData(ctx, "p", "t", {}, &rows, nullptr).ok());
  EXPECT_EQ(Count(peer->Output(), "token tenant"), 2u);

  // Project keys: the token request carries the project id.
  release_();
  release_ = nullptr;
  Config pcfg = Settings();
  pcfg.Type = "project";
  pcfg.ProjectId = "proj-9";
  auto pc = Make(pcfg, store);
  ASSERT_TRUE(pc.ok());
  ASSERT_TRUE((*pc)->QueryTableData(ctx, "p", "t", {}, &rows, nullptr).ok());
  // The token request carries the ProjectId of the settings, "proj-9", not the project "p" named
  // in the call.
  EXPECT_EQ(Count(peer->Output(), "token project ak=ak1 project=proj-9 present=1"), 1u);

  // Two cases have a wrong secret key. The third has the right key but an unknown type, so it is
  // the type that gets refused.
  struct Case {
    const char* type;
    const char* sk;
    const char* want;
  } cases[] = {
      {"tenant", "wrong-sk",
       "请求错误, 响应token不成功, ak或sk错误 access key ak1 is not accepted"},
      {"project", "wrong-sk", "请求错误, 响应token不成功, ak或sk错误 "},
      {"other", "sk1-secret", "请求错误, 未知ak、sk类型"},
  };
  for (const auto& k : cases) {
    release_();
    release_ = nullptr;
    Config bad = Settings();
    bad.Type = k.type;
    bad.SK = k.sk;
    auto bc = Make(bad, store);
    ASSERT_TRUE(bc.ok());
    // The arguments are valid, so the error comes from getting the token; GetToken called directly
    // must fail too.
    common::Error e = (*bc)->CreateTableData(ctx, "p", "t", {{"a", 1}}, &rows);
    EXPECT_EQ(Text(e).rfind(k.want, 0), 0u) << Text(e);
    auto t = (*bc)->GetToken();
    EXPECT_FALSE(t.ok());
  }
  std::string logs = sink_->text();
  // A refused key must stay out of the log just like an accepted one.
  EXPECT_EQ(logs.find("wrong-sk"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("sk1-secret"), std::string::npos) << logs;
}

TEST_F(ClientTest, CallsFollowTheInstancesThatComeAndGo) {
  ServerProcess* a = StartPeer("a");
  ServerProcess* b = StartPeer("b");
  // Records that are not JSON or have no endpoints are passed over.
  ASSERT_TRUE(etcd->Put(ctx, "/microservices/core/broken", "not json").ok());
  ASSERT_TRUE(etcd->Put(ctx, "/microservices/core/noep", R"({"id":"x","name":"core"})").ok());
  // A service whose name only begins like "core" is not core.
  ASSERT_TRUE(etcd->Put(ctx, "/microservices/core-x/1",
                        R"({"id":"y","name":"core-x","endpoints":["grpc://127.0.0.1:1"]})")
                  .ok());
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  Config cfg = Settings();
  cfg.Debug = true;
  auto c = Make(cfg, store);
  ASSERT_TRUE(c.ok()) << Text(c.error());
  Client& cl = **c;
  common::Json rows;
  for (int i = 0; i < 6; ++i) {
    common::Error e = cl.QueryTableData(ctx, "p", "t", {}, &rows, nullptr);
    ASSERT_TRUE(e.ok()) << i << " " << e.Text();
  }
  // Six calls over two instances are shared evenly, three each; a call sent to one of the bad
  // records would have failed in the loop.
  EXPECT_EQ(Count(a->Output(), "call Query"), 3u);
  EXPECT_EQ(Count(b->Output(), "call Query"), 3u);
  auto conn = cl.CoreClient->GetConn();
  ASSERT_TRUE(conn.ok());
  // Two, although the registry also holds "broken", "noep" and the core-x record.
  EXPECT_EQ((*conn)->instances(), 2u);
  std::string logs = sink_->text();
  EXPECT_NE(logs.find("忽略无效的服务注册记录"), std::string::npos) << logs;
  EXPECT_NE(logs.find("client metadata nodes, Scheme: grpc"), std::string::npos) << logs;

  // a leaves (its keys go with it); every call goes to b.
  a->Stop();
  // The client learns of the departure with a delay. Calling before its count drops could still
  // pick the stopped peer.
  ASSERT_TRUE(Eventually([&] { return (*conn)->instances() == 1; }));
  // b has already answered calls, so the check below works on the difference.
  size_t before = Count(b->Output(), "call Query");
  for (int i = 0; i < 4; ++i) {
    common::Error e = cl.QueryTableData(ctx, "p", "t", {}, &rows, nullptr);
    ASSERT_TRUE(e.ok()) << i << " " << e.Text();
  }
  EXPECT_EQ(Count(b->Output(), "call Query"), before + 4);

  // A new instance starts receiving calls.
  ServerProcess* n = StartPeer("n");
  ASSERT_TRUE(Eventually([&] { return (*conn)->instances() == 2; }));
  for (int i = 0; i < 4; ++i) {
    common::Error e = cl.QueryTableData(ctx, "p", "t", {}, &rows, nullptr);
    ASSERT_TRUE(e.ok()) << i << " " << e.Text();
  }
  // Four calls over b and n give two each, so the newcomer gets a full share at once.
  EXPECT_EQ(Count(n->Output(), "call Query"), 2u);
}

TEST_F(ClientTest, InstancesAreSelectedByMetadata) {
  // The table pins the direction of the match: an empty selection takes any instance; otherwise
  // the instance needs metadata, and its entries must all appear in the selection. Selecting
  // env=prod, zone=a takes an instance with zone=a alone, but selecting env=prod refuses one that
  // also has zone=a.
  struct Case {
    std::map<std::string, std::string> selection, instance;
    bool used;
  } cases[] = {
      {{{"env", "prod"}}, {{"env", "prod"}}, true},
      {{{"env", "prod"}}, {{"env", "prod"}, {"zone", "a"}}, false},
      {{{"env", "prod"}}, {}, false},
      {{}, {{"anything", "x"}}, true},
      {{}, {}, true},
      {{{"env", "prod"}, {"zone", "a"}}, {{"zone", "a"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchMetadata(c.selection, c.instance), c.used);
  Config cfg;
  cfg.Metadata = {{"env", "prod"}};
  cfg.Services["core"].Metadata = {{"zone", "a"}};
  cfg.Services["spm"];  // an entry without metadata falls back
  // A service's own metadata replaces the general one and is not merged with it: env=prod does not
  // appear here.
  EXPECT_EQ(SelectionMetadata(cfg, "core"), (std::map<std::string, std::string>{{"zone", "a"}}));
  EXPECT_EQ(SelectionMetadata(cfg, "spm"), cfg.Metadata);
  // "flow" has no entry under Services at all and gets the general metadata, like "spm" with its
  // empty entry.
  EXPECT_EQ(SelectionMetadata(cfg, "flow"), cfg.Metadata);

  // Against the registry: only the instance whose metadata matches gets calls.
  ServerProcess* prod = StartPeer("prod", {"--metadata", "zone=a"});
  // Registered under the same service with another zone, so a client ignoring metadata would send
  // it some of the calls.
  ServerProcess* other = StartPeer("other", {"--metadata", "zone=b"});
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  Config sel = Settings();
  sel.Metadata = {{"zone", "a"}};
  auto c = Make(sel, store);
  ASSERT_TRUE(c.ok()) << Text(c.error());
  common::Json rows;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE((*c)->QueryTableData(ctx, "p", "t", {}, &rows, nullptr).ok());
  // All three calls land on the matching peer, where two equal candidates would have shared them.
  EXPECT_EQ(Count(prod->Output(), "call Query"), 3u);
  EXPECT_EQ(Count(other->Output(), "call Query"), 0u);
}

}  // namespace
}  // namespace vantor::apiclient
