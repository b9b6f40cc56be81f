// The web console's API through a running driver: the console is served on
// a real diagnostic listener beside the device listener, and both are
// reached over loopback HTTP. Points go through a real point writer into a
// recording broker client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/capture/capture.h"
#include "driver/console/access.h"
#include "driver/console/capture_mq.h"
#include "driver/console/settings.h"
#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/http_client.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_endpoint.h"
#include "framework/observability/metrics_registry.h"
#include "logger/logger.h"
#include "settings/store.h"
#include "support/servers.h"
#include "support/poll.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::Json;
using testing::ModelDef;
using testing::TestApp;

// Logs, echoes the request's headers in its answer (so the capture must
// scrub secrets from answers too), fails on demand and writes one point.
const char* kDataScript =
    "function handler(context, request) {\n"
    "  var b = JSON.parse(request.body || '{}');\n"
    "  console.log('reading', b.v);\n"
    "  if (b.fail) throw new Error('boom');\n"
    "  if (b.peek) return {message: String(context.containsKey('pending'))};\n"
    "  return {message: 'ok ' + JSON.stringify(request.headers),\n"
    "          result: [{id: 'C-1', values: {t: b.v}}]};\n"
    "}\n";

// Leaves a deferred command in the context store and asks to send it.
const char* kCommandScript =
    "function handler(context, serialNo, table, id, command) {\n"
    "  context.put('pending', serialNo);\n"
    "  return {url: 'http://127.0.0.1:9/notify', method: 'POST',\n"
    "          body: JSON.stringify({id: id, params: command.params})};\n"
    "}\n";

// A Server-Sent-Events reader on a socket of its own; reads give up after
// 10 s.
class EventReader {
 public:
  // Connects, sends the request and blocks until the answer's head is in. Any failure on the way
  // returns early with head_ empty, so tests look at head() before they rely on events.
  EventReader(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The limit applies to each recv on its own: bytes that arrive, keep-alive comments included,
    // start a new 10 s wait.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a closed peer return an error; without it SIGPIPE would end the
    // whole test process.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return;
    }
    // Event bytes that came in with the head stay in buf_, where NextExchange finds them.
    head_ = ReadUntil("\r\n\r\n");
  }
  ~EventReader() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor running after an explicit Close cannot close a
    // descriptor number that has since been given to something else.
    fd_ = -1;
  }
  const std::string& head() const { return head_; }
  // The data of the next "exchange" event, parsed; null after 10 s.
  Json NextExchange() {
    while (true) {
      std::string block = ReadUntil("\n\n");
      if (block.empty()) return Json();
      if (block.rfind("event: exchange\n", 0) != 0) continue;  // keep-alive comments
      size_t data = block.find("data: ");
      // Skips the six characters of "data: "; the closing newlines are blanks to the JSON parser.
      // With exceptions off, malformed text gives a discarded value, which fails the callers'
      // is_object() checks.
      return Json::parse(block.substr(data + 6), nullptr, false);
    }
  }

 private:
  // Everything up to and including `end`, or "" when the stream ends first.
  std::string ReadUntil(const std::string& end) {
    // Looks in the buffer before reading, because one recv may bring several events or part of
    // one. If "A\n\nB\n\n" arrives at once, the first call returns "A\n\n" and the second returns
    // "B\n\n" without touching the socket.
    while (true) {
      size_t at = buf_.find(end);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + end.size());
        buf_.erase(0, at + end.size());
        return out;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      // Zero means the peer closed; a negative value is an error or the timeout. Both end the
      // read, and an incomplete block stays in buf_.
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  int fd_ = -1;
  std::string buf_;
  std::string head_;
};

// Runs the driver with one table, c1, on two listeners: Device() speaks to the driver's own port
// and Console() to the diagnostic one. Tests compare what a device was answered with what the
// console reports about it.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mq_ = std::make_shared<CaptureMQ>();
    app_ = std::make_unique<TestApp>(mq_);
    app_->metrics = &registry_;
    // The same route table goes to the app and to the diagnostic server, so it must exist before
    // either uses it. It is the link through which a driver started later can serve its console on
    // a server that is already running.
    app_->routes = std::make_shared<framework::DiagRoutes>();
    diag_ = framework::StartDiagServer(
        "127.0.0.1:0", [](const common::Error& e) { ADD_FAILURE() << e.Text(); },
        [](std::string_view) { return std::optional<framework::DiagReply>(); }, app_->routes);
    auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 10s);
    // Port 0 in the listen address lets the system choose, so the real port is known only once the
    // server is bound. The wait is limited to 10 s, and a result that is not positive stops the
    // set-up.
    console_port_ = diag_->WaitBound(ctx);
    cancel();
    ASSERT_GT(console_port_, 0);

    DriverOptions opts;
    opts.Server.StartWait = 100ms;
    // Small enough that a test can push old exchanges out with a handful of requests.
    opts.Console.Capture.Ring = 3;
    port_ = testsupport::FreeLoopbackPort();
    driver_ = std::make_unique<HttpServerDriver>(nullptr, port_, opts);
    ModelDef m;
    m.id = "c1";
    m.path = "/c";
    m.methods = {"POST"};
    m.parse = kDataScript;
    m.command = kCommandScript;
    // One device has a custom id and the other has none, so both ways of naming a device can be
    // tried. The data script writes its point for C-1, which is why points turn up under dev1.
    m.devices = {{"dev1", "C-1"}, {"dev2", ""}};
    m.tags = {"t"};
    ASSERT_TRUE(driver_->Start(common::Context(), *app_, testing::InstanceJson({m})).ok());
  }
  void TearDown() override {
    // The driver is missing when set-up stopped early, and TearDown still runs then.
    if (driver_) {
      EXPECT_TRUE(driver_->Stop(common::Context(), *app_).ok());
    }
  }

  testing::Reply Device(const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The route is the model's path "/c" behind the prefix "/vantor".
    return Fetch(port_, "POST", "/vantor/c", body, std::move(headers));
  }
  testing::Reply Console(const std::string& method, const std::string& target,
                         const std::string& body = "",
                         std::vector<std::pair<std::string, std::string>> headers = {
                             {"Content-Type", "application/json"}}) {
    // The content type defaults to JSON because the API's POST calls refuse other types with 415;
    // the refusal cases pass their own headers.
    return Fetch(console_port_, method, target, body, std::move(headers));
  }
  Json ConsoleJson(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    auto r = Console(method, target, body);
    // A wrong status is recorded but does not stop the test, and the body is parsed without
    // exceptions, so callers go on with whatever value came back.
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // The table's capture figures.
  Json Capture() { return ConsoleJson("GET", "/console/api/tables")["tables"][0]["capture"]; }

  // Members are destroyed in reverse order: the driver first, then the server, the app, the broker
  // client and last the registry. The app holds a plain pointer to the registry, so the registry
  // has to stay declared before it.
  framework::metrics::Registry registry_;
  std::shared_ptr<CaptureMQ> mq_;
  std::unique_ptr<TestApp> app_;
  std::unique_ptr<framework::DiagServer> diag_;
  std::unique_ptr<HttpServerDriver> driver_;
  int port_ = 0;
  int console_port_ = 0;
};

TEST_F(ConsoleTest, PageTablesScriptsAndRefusals) {
  auto page = Console("GET", "/console");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(Device(R"({"v": 1})").status, 200);

  Json t = ConsoleJson("GET", "/console/api/tables")["tables"];
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["id"], "c1");
  EXPECT_EQ(t[0]["route"], "/vantor/c");
  EXPECT_EQ(t[0]["methods"], Json::array({"POST"}));
  EXPECT_EQ(t[0]["devices"][0], Json::parse(R"({"id": "dev1", "customId": "C-1"})"));
  // Exactly one, from the single device request above: the console's own requests go to the other
  // listener and are not counted for the table.
  EXPECT_EQ(t[0]["requests"], Json::parse(R"([{"method": "POST", "status": 200, "count": 1}])"));
  EXPECT_EQ(t[0]["failures"]["throw"], 0);
  EXPECT_EQ(t[0]["capture"]["ring"], 3);

  Json scripts = ConsoleJson("GET", "/console/api/tables/c1/script");
  EXPECT_EQ(scripts["data"], kDataScript);
  EXPECT_EQ(scripts["command"], kCommandScript);

  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Every case is sent with the body "not json". The 400 is therefore the parse failure, and the
  // 415 shows that the content type is judged before the body is read as JSON.
  const Case cases[] = {
      {"GET", "/console/api/tables/nope/traffic", {}, 404},
      {"GET", "/console/api/other", {}, 404},
      {"POST", "/console/api/tables", {{"Content-Type", "application/json"}}, 405},
      {"GET", "/console/api/tables/c1/playground", {}, 405},
      // A form post (what another site's page can send without asking) is refused.
      {"POST", "/console/api/tables/c1/playground", {{"Content-Type", "text/plain"}}, 415},
      {"POST", "/console/api/tables/c1/dryrun", {{"Content-Type", "application/json"}}, 400},
  };
  for (const auto& c : cases) {
    auto r = Console(c.method, c.target, "not json", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    // Refusals are JSON objects with an "error" member, so the page can show a reason for each of
    // these statuses.
    EXPECT_TRUE(Json::parse(r.body, nullptr, false).contains("error")) << r.body;
  }
  // The body is 1,100,000 bytes and not JSON either, so 413 rather than 400 shows that the size is
  // checked before parsing.
  auto big = Console("POST", "/console/api/tables/c1/playground", std::string(1100000, 'x'));
  EXPECT_EQ(big.status, 413);
}

TEST_F(ConsoleTest, TrafficIsCapturedOnlyWhileWatchedWithSecretsMasked) {
  // Nobody watches: nothing is kept.
  EXPECT_EQ(Device(R"({"v": 1})").status, 200);
  // The request was answered as usual, yet it left no exchange behind.
  EXPECT_EQ(ConsoleJson("GET", "/console/api/tables/c1/traffic")["exchanges"].size(), 0u);
  EXPECT_EQ(Capture()["watchers"], 0);

  {
    // The reader lives only in this inner block; its destructor closes the stream, which is what
    // the checks after the block depend on.
    EventReader events(console_port_, "/console/api/tables/c1/events");
    ASSERT_NE(events.head().find("text/event-stream"), std::string::npos) << events.head();
    // The watcher is already registered once the head has arrived, so a device request sent after
    // the constructor returns cannot be missed.
    EXPECT_EQ(Capture()["watchers"], 1);

    // The script puts all request headers into its message, so both secrets also come back in the
    // answer body and have to be masked there as well.
    auto r = Device(R"({"v": 21})", {{"Authorization", "Bearer s3cret-tok"},
                                     {"X-Api-Key", "k3y-value"},
                                     {"X-Plain", "visible"}});
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.body.find("s3cret-tok"), std::string::npos);  // the device sees its own answer
    Json e = events.NextExchange();
    ASSERT_TRUE(e.is_object()) << "no exchange event";
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["target"], "/vantor/c");
    EXPECT_EQ(e["status"], 200);
    // The header's name stays and its value is replaced. Values are arrays because a header may
    // occur more than once.
    EXPECT_EQ(e["request"]["headers"]["Authorization"], Json::array({"***"}));
    EXPECT_EQ(e["request"]["headers"]["X-Api-Key"], Json::array({"***"}));
    EXPECT_EQ(e["request"]["headers"]["X-Plain"], Json::array({"visible"}));
    EXPECT_EQ(e["request"]["body"], R"({"v": 21})");
    ASSERT_EQ(e["points"].size(), 1u);
    // The script names the point C-1, the custom id, while the topic carries the device id dev1.
    EXPECT_EQ(e["points"][0]["topic"], "data/proj/c1/dev1");
    EXPECT_EQ(e["points"][0]["payload"]["fields"]["t"], 21);
    // Searches for a part of the line, so text the logger may put around the script's message does
    // not matter.
    bool logged = false;
    for (const auto& line : e["logs"])
      logged |= line.get<std::string>().find("reading 21") != std::string::npos;
    EXPECT_TRUE(logged) << e["logs"].dump();
    // The secrets appear nowhere in what the console shows.
    std::string shown = e.dump();
    // Dumping the whole exchange also covers places not checked one by one, such as the echoed
    // answer body and the log lines.
    EXPECT_EQ(shown.find("s3cret-tok"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("k3y-value"), std::string::npos) << shown;

    auto failed = Device(R"({"v": 2, "fail": true})");
    EXPECT_EQ(failed.status, 500);
    Json f = events.NextExchange();
    // The device gets a 500, while the console tells what kind of failure it was and the text that
    // was thrown.
    EXPECT_EQ(f["failure"], "throw");
    EXPECT_NE(f["error"].get<std::string>().find("boom"), std::string::npos) << f.dump();

    // The ring keeps the last three, oldest first.
    for (int v = 3; v <= 5; ++v) {
      EXPECT_EQ(Device(R"({"v": )" + std::to_string(v) + "}").status, 200);
      EXPECT_TRUE(events.NextExchange().is_object());
    }
    Json ring = ConsoleJson("GET", "/console/api/tables/c1/traffic")["exchanges"];
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[0]["request"]["body"], R"({"v": 3})");
    EXPECT_EQ(ring[2]["request"]["body"], R"({"v": 5})");
    // Compares sequence numbers only with each other, so the test does not depend on where the
    // numbering starts.
    EXPECT_LT(ring[0]["seq"].get<int>(), ring[2]["seq"].get<int>());
  }
  // The watcher goes with its stream, and capture stops.
  ASSERT_TRUE(testsupport::Eventually([&] { return Capture()["watchers"] == 0; }))
      << "the closed stream still watches";
  // Sent only after the count has reached 0. The server needs a moment to notice the closed
  // socket, and until then it would still capture this request.
  EXPECT_EQ(Device(R"({"v": 6})").status, 200);
  Json ring = ConsoleJson("GET", "/console/api/tables/c1/traffic")["exchanges"];
  // Stopping capture does not empty the ring: v 5 is still the newest entry and v 6 was not added.
  EXPECT_EQ(ring.back()["request"]["body"], R"({"v": 5})");
}

// Eight connections send 40 requests each, 320 in all, while one stream reads along. The stream
// has to deliver every exchange although the ring keeps only three, so delivery cannot depend on
// what the ring still holds.
TEST_F(ConsoleTest, UnderConcurrentLoadTheWatcherSeesEveryExchangeAndTheRingStaysBounded) {
  EventReader events(console_port_, "/console/api/tables/c1/events");
  ASSERT_NE(events.head().find("200 OK"), std::string::npos) << events.head();
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> devices;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    devices.emplace_back([&, t] {
      // Each thread has a connection of its own. A thread that cannot connect just returns, and
      // the total in answered then falls short.
      testing::HttpClient c(port_);
      if (!c.Connect()) return;
      for (int i = 0; i < kEach; ++i) {
        // Values differ across threads because i stays below 1000: thread 7 sends 7000 to 7039.
        auto r = c.Do("POST", "/vantor/c", R"({"v": )" + std::to_string(t * 1000 + i) + "}");
        if (r.ok && r.status == 200) ++answered;
      }
    });
  }
  std::set<int> seqs;
  // Reads while the threads are still sending, so the stream is drained as it fills.
  for (int i = 0; i < kThreads * kEach; ++i) {
    Json e = events.NextExchange();
    if (!e.is_object()) {
      // Records the failure and leaves the loop instead of using ASSERT: returning here would
      // destroy threads that are not joined, and that ends the process. Stopping at the first gap
      // also avoids a full timeout for each missing event.
      ADD_FAILURE() << "exchange " << i << " not streamed";
      break;
    }
    seqs.insert(e["seq"].get<int>());
  }
  for (auto& d : devices) d.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  // 320 events with 320 different numbers: none was lost and none was sent twice.
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));  // each once
  Json capture = Capture();
  EXPECT_EQ(capture["held"], 3);
  EXPECT_EQ(ConsoleJson("GET", "/console/api/tables/c1/traffic")["exchanges"].size(), 3u);
}

TEST_F(ConsoleTest, PlaygroundAndDryRunRunApartFromTheDriver) {
  // The table's own script on a sample request: answer, points, logs;
  // nothing reaches the driver's broker client.
  Json run = ConsoleJson("POST", "/console/api/tables/c1/playground",
                         R"({"request": {"method": "POST", "target": "/vantor/c",
                             "headers": {"X-A": ["1", "2"]}, "body": "{\"v\": 7}"}})");
  // An empty error means the run itself worked; the script's result is in the other fields.
  EXPECT_EQ(run["error"], "");
  EXPECT_EQ(run["status"], 200);
  ASSERT_EQ(run["messages"].size(), 1u);
  EXPECT_EQ(run["messages"][0]["topic"], "data/proj/c1/dev1");
  // The sample body holds v 7, and the script maps v to the tag t.
  EXPECT_EQ(run["messages"][0]["payload"]["fields"]["t"], 7);
  EXPECT_NE(run["logs"].dump().find("reading 7"), std::string::npos) << run["logs"].dump();
  // The points were reported in the answer only; the recording client of the running driver saw
  // none.
  EXPECT_TRUE(mq_->Take().empty());

  // An edited script.
  Json edited = ConsoleJson(
      "POST", "/console/api/tables/c1/playground",
      R"({"script": "function handler(c, r) { return {statusCode: 202, message: 'edited'}; }",
          "request": {"target": "/vantor/c", "body": ""}})");
  // The script in the request takes the place of the table's own for this run: its statusCode
  // becomes the status and its message the body.
  EXPECT_EQ(edited["status"], 202);
  EXPECT_EQ(edited["body"], "edited");
  // A script that does not compile says why.
  Json broken =
      ConsoleJson("POST", "/console/api/tables/c1/playground",
                  R"({"script": "function handler(", "request": {"target": "/vantor/c"}})");
  // Accepts either form of report, an error text or a status of 500.
  EXPECT_TRUE(broken["error"] != "" || broken["status"] == 500) << broken.dump();
  auto no_target = Console("POST", "/console/api/tables/c1/playground", R"({"request": {}})");
  // The request object is there but has no target, which is refused before a script runs.
  EXPECT_EQ(no_target.status, 400);

  // The command script builds its request; nothing is sent, and the
  // running table's context store is left alone.
  Json dry = ConsoleJson(
      "POST", "/console/api/tables/c1/dryrun",
      R"({"device": "C-1", "serial": "sn-9", "command": {"name": "go", "params": {"x": 1}}})");
  EXPECT_EQ(dry["error"], "") << dry.dump();
  EXPECT_EQ(dry["request"]["url"], "http://127.0.0.1:9/notify");
  // The script already returns its body as a string, and the request carries that string encoded
  // as JSON once more. The quotes inside are therefore preceded by backslashes, which the raw
  // literal spells out.
  EXPECT_NE(dry["request"]["body"].get<std::string>().find(R"(\"id\":\"C-1\")"), std::string::npos)
      << dry["request"].dump();
  // What the script put into its context is returned with the answer, so the deferred command can
  // be inspected.
  EXPECT_EQ(dry["context"]["pending"], "sn-9");
  // A response could only come from sending the request, so its absence fits a run that stops at
  // building it.
  EXPECT_FALSE(dry.contains("response"));
  // A device without a custom id is named by its id.
  EXPECT_EQ(ConsoleJson("POST", "/console/api/tables/c1/dryrun",
                        R"({"device": "dev2", "command": "{\"name\": \"go\"}"})")["request"]["url"],
            "http://127.0.0.1:9/notify");
  // Asks the running table whether its store has 'pending'. The dry runs above both set that key,
  // so "false" shows that they worked on a different store.
  EXPECT_EQ(Device(R"({"peek": true})").body, "false");
  auto unknown = Console("POST", "/console/api/tables/c1/dryrun",
                         R"({"device": "nobody", "command": {"name": "go"}})");
  EXPECT_EQ(unknown.status, 400);
  // The error names the device that was asked for, so a mistyped id can be spotted.
  EXPECT_NE(unknown.body.find("nobody"), std::string::npos);
}

TEST(ConsoleMasking, SecretHeadersAndTheirEchoes) {
  // The lower-case entry shows that names match whatever their case, as HTTP header names do.
  for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "Set-Cookie",
                           "X-Api-Key", "X-Auth-Token", "X-Client-Secret", "X-Signature"}) {
    EXPECT_TRUE(IsSecretHeader(name)) << name;
  }
  for (const char* name : {"Content-Type", "X-Device", "Accept", "User-Agent"}) {
    EXPECT_FALSE(IsSecretHeader(name)) << name;
  }
  // The secret counts both as the full value "Bearer abc.def" and as the bare "abc.def". The full
  // value must be replaced first: otherwise the first log line would become "header Bearer ***"
  // instead of "header ***". The plain header's "abc" is part of the secret but is left alone.
  HttpHeader request{{"Authorization", {"Bearer abc.def"}}, {"X-Plain", {"abc"}}};
  Exchange e;
  e.logs = {"header Bearer abc.def", "token abc.def alone", "plain abc"};
  e.answerBody = "echo Bearer abc.def";
  ScrubSecrets(e, request);
  EXPECT_EQ(e.logs, (std::vector<std::string>{"header ***", "token *** alone", "plain abc"}));
  EXPECT_EQ(e.answerBody, "echo ***");
  EXPECT_EQ(MaskSecrets(request)["Authorization"], std::vector<std::string>{"***"});
  EXPECT_EQ(MaskSecrets(request)["X-Plain"], std::vector<std::string>{"abc"});
}

// A driver whose metrics listener is bound to every interface (metrics.host
// 0.0.0.0, reached through 127.0.0.1), with the console settings read from a
// settings store as the driver reads them.
class ConsoleAccessTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because the token decides how the console behaves
  // and has to be known before the driver starts.
  void Start(const std::string& token) {
    // The token from the environment, as an operator would give it.
    settings::ConfigStore store([token](const std::string& name) -> std::optional<std::string> {
      if (name == "CONSOLE.TOKEN" && !token.empty()) return token;
      // An empty token is reported as not set, so the setting falls back to its default.
      return std::nullopt;
    });
    ASSERT_TRUE(store.ReadYAML("metrics:\n  host: 0.0.0.0\n").ok());
    SetConsoleDefaults(store);
    DriverOptions opts;
    ASSERT_TRUE(DecodeConsoleOptions(store, opts.Console).ok());
    EXPECT_FALSE(opts.Console.Access.Loopback);

    mq_ = std::make_shared<CaptureMQ>();
    app_ = std::make_unique<TestApp>(mq_);
    app_->metrics = &registry_;
    app_->routes = std::make_shared<framework::DiagRoutes>();
    diag_ = framework::StartMetricsServer(
        "0.0.0.0:0", registry_, [](const common::Error& e) { ADD_FAILURE() << e.Text(); },
        app_->routes);
    auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 10s);
    console_port_ = diag_->WaitBound(ctx);
    cancel();
    ASSERT_GT(console_port_, 0);

    opts.Server.StartWait = 100ms;
    port_ = testsupport::FreeLoopbackPort();
    driver_ = std::make_unique<HttpServerDriver>(nullptr, port_, opts);
    ModelDef m;
    m.id = "c1";
    m.path = "/c";
    m.parse = kDataScript;
    m.command = kCommandScript;
    m.devices = {{"dev1", "C-1"}};
    m.tags = {"t"};
    // Opened just before the start and emptied right after it, so start_logs_ holds what was
    // logged while the driver started.
    logger::LogTap tap;
    ASSERT_TRUE(driver_->Start(common::Context(), *app_, testing::InstanceJson({m})).ok());
    start_logs_ = tap.Take();
  }
  void TearDown() override {
    if (driver_) EXPECT_TRUE(driver_->Stop(common::Context(), *app_).ok());
  }
  testing::Reply Get(const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(console_port_, "GET", target, "", std::move(headers));
  }
  // Gives the counter's value, or 0 when the registry does not hold it yet, so a missing counter
  // reads the same as no failures.
  double Failures() {
    for (const auto& f : registry_.Collect()) {
      if (f.name == "vantor_console_auth_failures_total" && !f.metric.empty()) {
        return f.metric[0].counter.value;
      }
    }
    return 0;
  }

  framework::metrics::Registry registry_;
  std::shared_ptr<CaptureMQ> mq_;
  std::unique_ptr<TestApp> app_;
  std::unique_ptr<framework::DiagServer> diag_;
  std::unique_ptr<HttpServerDriver> driver_;
  std::vector<std::string> start_logs_;
  int port_ = 0;
  int console_port_ = 0;
};

TEST_F(ConsoleAccessTest, WithoutATokenOffLoopbackTheConsoleIsNotThere) {
  Start("");
  // The answer is 404 and not 401: without a token nobody could log in, so the console's paths
  // look like paths that do not exist.
  for (const char* target : {"/console", "/console/", "/console/api/tables",
                             "/console/api/tables/c1/traffic", "/console/api/tables/c1/events"}) {
    EXPECT_EQ(Get(target).status, 404) << target;
  }
  EXPECT_EQ(Fetch(console_port_, "POST", "/console/api/tables/c1/playground",
                  R"({"request": {"target": "/vantor/c"}})", {{"Content-Type", "application/json"}})
                .status,
            404);
  // The figures and health stay open.
  EXPECT_EQ(Get("/metrics").status, 200);
  EXPECT_EQ(Get("/healthz").status, 200);
  // The operator should learn once why the console is absent: exactly one line names the setting,
  // and it is a warning.
  int warns = 0;
  for (const auto& line : start_logs_) {
    if (line.find("console.token") != std::string::npos) {
      warns++;
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warns, 1) << testing::Json(start_logs_).dump();
}

TEST_F(ConsoleAccessTest, WithATokenOnlyItsHoldersGetIn) {
  const std::string token = "t0ken-Of-The-Console";
  Start(token);
  // Without it: 401 (the page: the login form); a wrong one: 401.
  auto page = Get("/console");
  EXPECT_EQ(page.status, 401);
  // Even the refusal of the page carries the login form, so a browser user has a way in.
  EXPECT_NE(page.body.find("login-token"), std::string::npos);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Only the whole token after the Bearer scheme opens the API: one extra character, another
  // scheme or the raw token as a cookie fails. The scheme's case and blanks around the token do
  // not matter.
  const Case cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer " + token + "x"}}, 401},
      {{{"Authorization", "Basic " + token}}, 401},
      {{{"Cookie", std::string(kConsoleCookie) + "=" + token}},
       401},  // the cookie is not the token
      {{{"Authorization", "Bearer " + token}}, 200},
      {{{"Authorization", "bearer  " + token + " "}}, 200},
  };
  for (const auto& c : cases) {
    auto r = Get("/console/api/tables", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second) << " "
                                  << r.body;
  }
  // Six answers were 401 by now, the page and five API calls, but the counter stands at 5, so not
  // every 401 adds to it.
  EXPECT_EQ(Failures(), 5);
  EXPECT_EQ(Get("/console", {{"Authorization", "Bearer " + token}}).status, 200);

  // The login sets the cookie that opens the page and the API.
  auto wrong = Fetch(console_port_, "POST", "/console/api/login", R"({"token": "nope"})",
                     {{"Content-Type", "application/json"}});
  EXPECT_EQ(wrong.status, 401);
  // A failed login must not hand out a cookie, and it raises the failure count by one, to 6.
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");
  EXPECT_EQ(Failures(), 6);
  auto login = Fetch(console_port_, "POST", "/console/api/login",
                     R"({"token": ")" + token + R"("})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.Header("Set-Cookie");
  // HttpOnly keeps the cookie from scripts in the page, and SameSite=Strict keeps browsers from
  // sending it with requests that other sites start. The token itself must not be in it.
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(token), std::string::npos) << cookie;
  // Cuts off the attributes after the first ';' and leaves name=value, the form in which a browser
  // sends the cookie back.
  std::string pair = cookie.substr(0, cookie.find(';'));
  // The console's cookie has to be found behind another one in the same header.
  EXPECT_EQ(Get("/console", {{"Cookie", "other=1; " + pair}}).status, 200);
  auto tables = Get("/console/api/tables", {{"Cookie", pair}});
  EXPECT_EQ(tables.status, 200);
  EXPECT_NE(tables.body.find("\"c1\""), std::string::npos);
  EXPECT_EQ(Get("/metrics").status, 200);
  // The token appears in no log line.
  for (const auto& line : start_logs_) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST(ConsoleAccessCheck, RefusalsAreCountedAndLoggedWithTheClientAtMostOnceASecond) {
  framework::metrics::Registry registry;
  // Uses the access check directly, without a server, so that the counter and the log can be
  // compared for a known number of calls.
  ConsoleAccess access({.Token = "abc123", .Loopback = false}, &registry);
  logger::LogTap tap;
  framework::DiagRequest r;
  r.method = "GET";
  r.path = "/console/api/tables";
  r.remote = "127.0.0.1:40000";
  r.authorization = "Bearer abc124";
  // Five refusals in quick succession: each one is counted, but together they give a single log
  // line. This relies on the loop finishing within a second.
  for (int i = 0; i < 5; ++i) {
    auto refused = access.Check(r);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
  }
  r.authorization = "Bearer abc123";
  // An empty result means the request may pass; a refusal comes as the reply to send.
  EXPECT_FALSE(access.Check(r).has_value());
  std::vector<std::string> lines = tap.Take();
  ASSERT_EQ(lines.size(), 1u) << testing::Json(lines).dump();
  EXPECT_NE(lines[0].find("127.0.0.1:40000"), std::string::npos) << lines[0];
  // "abc12" begins both the real token and the wrong one, so a single search shows that neither
  // was logged.
  EXPECT_EQ(lines[0].find("abc12"), std::string::npos) << lines[0];
  EXPECT_NE(registry.Render().find("vantor_console_auth_failures_total 5"), std::string::npos)
      << registry.Render();

  // On loopback without a token the console is open; off loopback, hidden.
  EXPECT_FALSE(ConsoleAccess({.Token = "", .Loopback = true}, nullptr).Check(r).has_value());
  // The request still carries a Bearer value, but with no token configured nothing can match and
  // the console stays hidden. The registry may be null here.
  auto hidden = ConsoleAccess({.Token = "", .Loopback = false}, nullptr).Check(r);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(hidden->status, 404);
}

TEST(ConsoleAccessCheck, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "0.0.0.0", "::", "192.0.2.5", "198.51.100.2", "example.org"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(ConsoleMasking, BodyFieldsNamedInTheSettingsAreMasked) {
  const std::vector<std::string> keys = {"password", "token", "secret"};
  struct Case {
    const char* body;
    const char* shown;
  };
  // A key matches in any case and at any depth, and an object under it is replaced as a whole. A
  // body that was changed is written anew with its fields in order; one without a match comes back
  // as it was, blanks included.
  const Case cases[] = {
      {R"({"user":"u","Password":"hunter22"})", R"({"user":"u","Password":"***"})"},
      {R"({"items":[{"token":"abcdef","v":1}],"secret":{"k":1}})",
       R"({"items":[{"token":"***","v":1}],"secret":"***"})"},
      {R"({"v": 1})", R"({"v": 1})"},              // nothing to mask: unchanged, as sent
      {"password=hunter22", "password=hunter22"},  // not JSON
      {R"({"password": "x", "v": 1)", R"({"password": "x", "v": 1)"},  // cut short: not JSON
  };
  for (const auto& c : cases) {
    std::vector<std::string> masked;
    EXPECT_EQ(MaskBodyFields(c.body, keys, &masked), c.shown) << c.body;
  }
  std::vector<std::string> masked;
  (void)MaskBodyFields(R"({"password":"hunter22","token":"ab"})", keys, &masked);
  // Both values are masked in the body, but only the eight-character one is handed back for
  // finding echoes elsewhere; the two-character "ab" is left out.
  EXPECT_EQ(masked, std::vector<std::string>{"hunter22"});  // short values are not searched for
  // With no keys configured the body is returned as it is, and the list of masked values may be
  // null.
  EXPECT_EQ(MaskBodyFields(R"({"password":"x"})", {}, nullptr), R"({"password":"x"})");
}

TEST_F(ConsoleTest, CapturedBodiesHaveTheirSecretFieldsMasked) {
  EventReader events(console_port_, "/console/api/tables/c1/events");
  ASSERT_NE(events.head().find("200 OK"), std::string::npos) << events.head();
  // The fixture sets no field names of its own, so this also shows that "password" is masked by
  // default.
  ASSERT_EQ(Device(R"({"v": 4, "password": "hunter22-pw"})").status, 200);
  Json e = events.NextExchange();
  ASSERT_TRUE(e.is_object());
  // The blanks of the original body are gone because masking wrote the JSON anew.
  EXPECT_EQ(e["request"]["body"], R"({"v":4,"password":"***"})");
  EXPECT_EQ(e.dump().find("hunter22-pw"), std::string::npos) << e.dump();
}

// The playground names what looks wrong in an answer, and shows a throw's
// source line; the device's answer is the driver's.
TEST_F(ConsoleTest, PlaygroundHintsAndTheSourceOfAnError) {
  Json run = ConsoleJson(
      "POST", "/console/api/tables/c1/playground",
      R"({"script": "function handler(c, r) { return {status: 201, body: 'x', points: [{id: 'C-1', values: {tt: 1}}]}; }",
          "request": {"target": "/vantor/c", "body": ""}})");
  // The misnamed fields have no effect: the status stays at 200, the body is empty and no point is
  // written, and only the hints tell why.
  EXPECT_EQ(run["status"], 200);
  EXPECT_EQ(run["body"], "");
  EXPECT_TRUE(run["messages"].empty());
  // The hints come in order of field name, although the script gives status first.
  EXPECT_EQ(run["hints"],
            Json::array({"`body`: not an answer field; the body goes in `message`",
                         "`points`: not an answer field; points go in `result`",
                         "`status`: not an answer field; the status goes in `statusCode`"}));
  Json thrown = ConsoleJson("POST", "/console/api/tables/c1/playground",
                            R"({"script": "function handler(c, r) {\n  throw new Error('x');\n}",
                                "request": {"target": "/vantor/c"}})");
  EXPECT_EQ(thrown["status"], 500);
  // The \n in the request is a JSON escape, so the script has three lines and the throw is on the
  // second.
  EXPECT_EQ(thrown["scriptError"]["line"], 2);
  EXPECT_EQ(thrown["scriptError"]["excerpt"], "    2 |   throw new Error('x');\n      |   ^");
}

// A data script that does not compile: the driver's Error line shows the
// line the error points at, with a caret under the column.
TEST(ConsoleSourceLines, TheDriversErrorLineShowsTheSourceOfASyntaxError) {
  auto mq = std::make_shared<CaptureMQ>();
  TestApp app(mq);
  DriverOptions opts;
  opts.Server.StartWait = 100ms;
  HttpServerDriver driver(nullptr, testsupport::FreeLoopbackPort(), opts);
  ModelDef m;
  m.id = "bad";
  m.path = "/bad";
  m.parse = "function handler(c, r) {\n  var a = 1;\n  return {a: }\n}\n";
  logger::LogTap tap;
  // A script that does not compile does not fail the start; the problem shows only in the log, so
  // the tap has to be open before this call.
  ASSERT_TRUE(driver.Start(common::Context(), app, testing::InstanceJson({m})).ok());
  std::string line;
  for (const auto& l : tap.Take()) {
    // If no line matches, line stays empty and the checks below fail.
    if (l.find("注册接口失败") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  // Column 14 is the closing brace: two blanks, "return", a blank, "{a:" and another blank take up
  // 13 columns. The caret has to stand under it.
  EXPECT_NE(line.find("SyntaxError: Unexpected token '}' at script:3:14\n"
                      "    3 |   return {a: }\n"
                      "      |              ^"),
            std::string::npos)
      << line;
  EXPECT_TRUE(driver.Stop(common::Context(), app).ok());
}

}  // namespace
}  // namespace vantor::driver
