// Router rules and the listener over real loopback HTTP, with small local
// handlers (no script engine).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <liburing.h>
#include <zlib.h>

#include "common/blocking.h"
#include "driver/config/settings.h"
#include "driver/http/event_loop.h"
#include "driver/http/listener.h"
#include "driver/http/message.h"
#include "driver/http/rate_limit.h"
#include "driver/http/router.h"
#include "driver/http_client.h"
#include "logger/logger.h"
#include "settings/store.h"
#include "support/poll.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::HttpClient;

// Answers with its name, the path and the path variables.
class NamedHandler : public HttpHandler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
    std::string body;
    (void)r.ReadBody(body);  // a failed read leaves the body empty; the listener answers it
    std::string out = name_ + " " + r.Path;
    for (const auto& [k, v] : r.PathVariables) out += " " + k + "=" + v;
    out += " body=" + body;
    (void)w.Write(out);  // the answer is what the tests check
  }

 private:
  std::string name_;
};

TEST(CleanPath, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/vantor/demo", "/vantor/demo"},
      {"/vantor//demo", "/vantor/demo"},
      {"/vantor/./demo", "/vantor/demo"},
      {"/vantor/x/../demo", "/vantor/demo"},
      {"/vantor/demo/", "/vantor/demo/"},
      {"/vantor//demo//", "/vantor/demo/"},
      {"/../a", "/a"},
      {"a/b", "/a/b"},
      {"/a/b/..", "/a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Router, TemplatesExactAndPrefix) {
  Router r;
  auto a = std::make_shared<NamedHandler>("a");
  ASSERT_TRUE(r.Handle("/vantor/demo", false, a).ok());
  ASSERT_TRUE(r.Handle("/vantor/dev/{id}", false, a).ok());
  ASSERT_TRUE(r.Handle("/vantor/num/{n:[0-9]{2}}", false, a).ok());
  ASSERT_TRUE(r.Handle("/vantor/pre", true, a).ok());
  ASSERT_TRUE(r.Handle("/vantor/vp/{id}", true, a).ok());

  struct Case {
    const char* path;
    bool match;
    std::map<std::string, std::string> vars;
  };
  const Case cases[] = {
      {"/vantor/demo", true, {}},
      {"/vantor/demo/", false, {}},  // exact: no trailing slash
      {"/vantor/demox", false, {}},
      {"/vantor/dev/42", true, {{"id", "42"}}},
      {"/vantor/dev/42/x", false, {}},
      {"/vantor/dev/", false, {}},
      {"/vantor/num/12", true, {{"n", "12"}}},
      {"/vantor/num/123", false, {}},
      {"/vantor/pre", true, {}},
      {"/vantor/pre/", true, {}},
      {"/vantor/pre/a/1", true, {}},
      {"/vantor/prex", true, {}},  // prefix routes match any continuation
      {"/vantor/vp/7/more", true, {{"id", "7"}}},
      {"/other", false, {}},
  };
  for (const Case& c : cases) {
    auto m = r.Find(c.path);
    EXPECT_EQ(m.has_value(), c.match) << c.path;
    if (m && c.match) {
      EXPECT_EQ(m->vars, c.vars) << c.path;
    }
  }
}

TEST(Router, InvalidTemplatesNeverMatchAndOrderDecides) {
  Router r;
  auto first = std::make_shared<NamedHandler>("first");
  auto second = std::make_shared<NamedHandler>("second");
  EXPECT_FALSE(r.Handle("demo", false, first).ok());             // no leading slash
  EXPECT_FALSE(r.Handle("/vantor/{id", false, first).ok());      // unbalanced
  EXPECT_FALSE(r.Handle("/vantor/x}", false, first).ok());       // unbalanced
  EXPECT_FALSE(r.Handle("/vantor/{:a}", false, first).ok());     // no name
  EXPECT_FALSE(r.Handle("/vantor/{a}/{a}", false, first).ok());  // repeated name
  EXPECT_FALSE(r.Handle("/vantor/{a:(}", false, first).ok());    // bad pattern
  EXPECT_EQ(r.size(), 6u);
  for (const char* p : {"demo", "/vantor/{id", "/vantor/x}", "/vantor/x", "/vantor/1/2"}) {
    EXPECT_FALSE(r.Find(p).has_value()) << p;
  }
  ASSERT_TRUE(r.Handle("/vantor/same", false, first).ok());
  ASSERT_TRUE(r.Handle("/vantor/same", false, second).ok());
  auto m = r.Find("/vantor/same");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->handler, first);
}

TEST(HttpHelpers, HeadersQueryCookies) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FOO-bar"), "X-Foo-Bar");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");

  auto q = ParseQuery("a=1&a=2&b=x+y%21&c&bad=%zz&s=1;2");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(q["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.count("s"), 0u);

  HttpHeader h{{"Cookie", {"a=1; b=\"q\"; a=2", "c=3; bad name=4"}}};
  auto c = ParseCookies(h);
  EXPECT_EQ(c, (std::map<std::string, std::string>{{"a", "2"}, {"b", "q"}, {"c", "3"}}));
}

// A listener serving `router` on a free loopback port.
struct Served {
  explicit Served(std::shared_ptr<Router> router, ListenerOptions opts = {})
      : listener(std::move(router), common::Context::Background(), opts) {
    EXPECT_TRUE(listener.Listen(0).ok());
    listener.Serve([this](common::Error e) { result.set_value(std::move(e)); });
  }
  int port() const { return listener.Port(); }
  std::promise<common::Error> result;  // outlives the listener's thread
  HttpListener listener;
};

TEST(Listener, NotFoundRedirectAndRoutes) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(
      router->Handle("/vantor/demo/{id}", false, std::make_shared<NamedHandler>("demo")).ok());
  Served s(router);

  auto r = Fetch(s.port(), "GET", "/nothing");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  r = Fetch(s.port(), "GET", "/vantor//demo/1?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/vantor/demo/1?x=1");
  r = Fetch(s.port(), "POST", "/vantor/demo/./2");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/vantor/demo/2");

  r = Fetch(s.port(), "POST", "/vantor/demo/42", "hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "demo /vantor/demo/42 id=42 body=hello");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  // Escaped characters are decoded before matching.
  r = Fetch(s.port(), "GET", "/vantor/demo/a%20b");
  EXPECT_EQ(r.body, "demo /vantor/demo/a b id=a b body=");
}

TEST(Listener, KeepAliveChunkedAndUnreadBodies) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  // Answers without reading the body.
  struct Lazy : HttpHandler {
    void ServeHTTP(ResponseWriter& w, HttpRequest&) override { (void)w.Write("lazy"); }
  };
  ASSERT_TRUE(router->Handle("/lazy", false, std::make_shared<Lazy>()).ok());
  Served s(router);

  HttpClient c(s.port());
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do("POST", "/echo", "n" + std::to_string(i));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "e /echo body=n" + std::to_string(i));
  }
  auto r = c.Do("POST", "/lazy", std::string(5000, 'x'));
  EXPECT_EQ(r.body, "lazy");
  r = c.Do("POST", "/echo", "chunks", {}, /*chunked=*/true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "e /echo body=chunks");
  r = c.Do("POST", "/echo", "after");  // the same connection still works
  EXPECT_EQ(r.body, "e /echo body=after");
}

// Requests pipelined on one connection are answered in the order sent,
// whether the handler answers inline on the connection's loop or later from
// the work pool.
TEST(Listener, PipelinedRequestsAreAnsweredInOrder) {
  struct Echo : HttpHandler {
    void ServeHTTP(ResponseWriter& w, HttpRequest& r) override { (void)w.Write(r.RawQuery); }
  };
  struct Inline : Echo {
    void ServeAsync(HttpRequest r, WorkPool&, Reply reply) override {
      ResponseWriter w;
      ServeHTTP(w, r);
      reply(std::move(w), Dispatched::kServed);
    }
  };
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/inline", false, std::make_shared<Inline>()).ok());
  ASSERT_TRUE(router->Handle("/pooled", false, std::make_shared<Echo>()).ok());
  Served s(router, ListenerOptions{.IoThreads = 2});
  constexpr int kRequests = 100;
  std::string burst;
  for (int i = 0; i < kRequests; i++) {
    burst += std::string("GET /") + (i % 3 == 0 ? "pooled" : "inline") + "?" + std::to_string(i) +
             " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  HttpClient c(s.port());
  ASSERT_TRUE(c.WriteRaw(burst));
  for (int i = 0; i < kRequests; i++) {
    auto r = c.RawDo("");
    ASSERT_TRUE(r.ok) << "answer " << i << ": " << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(i));
  }
}

TEST(Listener, BodyLimitAnswers413) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  Served s(router, ListenerOptions{.BodyLimit = 100});
  auto r = Fetch(s.port(), "POST", "/echo", std::string(101, 'x'));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 413);
  HttpClient c(s.port());
  r = c.Do("POST", "/echo", std::string(300, 'y'), {}, /*chunked=*/true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 413);
  r = Fetch(s.port(), "POST", "/echo", std::string(100, 'x'));
  EXPECT_EQ(r.status, 200);
}

// Blocks each request until released; counts requests inside.
class Gate : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, HttpRequest&) override {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    (void)w.Write("released");
  }
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// Answers "after" once `gate` is open, "before" while it is closed: a request
// it serves shows on which side of the opening it was served.
class GateWitness : public HttpHandler {
 public:
  explicit GateWitness(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void ServeHTTP(ResponseWriter& w, HttpRequest&) override {
    (void)w.Write(gate_->IsOpen() ? "after" : "before");
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// A wait shorter than the watch's grace period keeps the loop on its thread
// (no spare); a longer one hands the loop over, so a handler queued behind
// the waiting one runs and can end the wait.
TEST(EventLoop, WaitsHandTheLoopOverOnlyPastTheGracePeriod) {
  {
    LoopWatch watch(std::chrono::hours(1));
    EventLoop loop(0, &watch);
    watch.Add(&loop);
    watch.Start();
    loop.Start();
    std::promise<void> done;
    loop.Post([&] {
      for (int i = 0; i < 100; ++i) common::BlockingRegion waiting;
      done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(loop.Spares(), 0u);
    loop.Stop();
  }
  {
    LoopWatch watch(std::chrono::microseconds(200));
    EventLoop loop(0, &watch);
    watch.Add(&loop);
    watch.Start();
    loop.Start();
    std::promise<void> released, done;
    loop.Post([&] {
      auto f = released.get_future();
      // Runs only once a spare has taken the loop over.
      EventLoop::Current()->Post([&] { released.set_value(); });
      common::Blocking([&] { f.wait(); });
      done.set_value();
    });
    done.get_future().wait();
    EXPECT_GE(loop.Spares(), 1u);
    loop.Stop();
  }
}

// `data` compressed with zlib's window setting (gzip: 31, zlib: 15, raw
// deflate: -15).
std::string Compressed(const std::string& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Listener, CompressedBodiesAreDecodedBeforeTheHandler) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/c", false, std::make_shared<NamedHandler>("c")).ok());
  ListenerOptions opts;
  opts.BodyLimit = 1 << 20;
  Served s(router, opts);
  const std::string text = R"({"temp":21.5,"hum":40})";
  const std::string gz = Compressed(text, 31);
  struct Case {
    std::string name, encoding, body;
    int status;
    std::string seen;  // the body the handler got (200 only)
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", gz, 200, text},
      {"x-gzip, any case", "X-Gzip", gz, 200, text},
      {"zlib deflate", "deflate", Compressed(text, 15), 200, text},
      {"raw deflate", "deflate", Compressed(text, -15), 200, text},
      {"identity", "identity", text, 200, text},
      {"two codings", "deflate, gzip", Compressed(Compressed(text, 15), 31), 200, text},
      {"gzip members", "gzip", Compressed("ab", 31) + Compressed("cd", 31), 200, "abcd"},
      // 8 MiB of zeros in a few KiB: stopped at the 1 MiB limit.
      {"bomb", "gzip", Compressed(std::string(8 << 20, '0'), 31), 413, ""},
      {"unknown coding", "br", text, 415, ""},
      {"unknown in a list", "gzip, br", gz, 415, ""},
      {"not gzip", "gzip", text, 400, ""},
      {"truncated", "gzip", gz.substr(0, gz.size() / 2), 400, ""},
      {"trailing bytes", "deflate", Compressed(text, 15) + "xx", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fetch(s.port(), "POST", "/c", c.body, {{"Content-Encoding", c.encoding}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "c /c body=" + c.seen);
    }
  }
}

TEST(RateLimiter, BucketsRefillAndStayBounded) {
  constexpr int64_t kSecond = 1'000'000'000;
  RateLimiter rl({.PerSecond = 2, .Burst = 3, .MaxClients = 32});
  // A burst of three, then refused until a token is back.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rl.Take("198.51.100.7", 0)) << i;
  auto wait = rl.Take("192.0.2.1", 0);
  EXPECT_FALSE(wait);  // another client has its own bucket
  wait = rl.Take("198.51.100.7", 0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 1);
  // Half a second gives one token at two a second.
  EXPECT_FALSE(rl.Take("198.51.100.7", kSecond / 2));
  EXPECT_TRUE(rl.Take("198.51.100.7", kSecond / 2));
  // A long pause refills up to the burst, not beyond.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rl.Take("198.51.100.7", 100 * kSecond)) << i;
  EXPECT_TRUE(rl.Take("198.51.100.7", 100 * kSecond));
  // Many clients: the buckets stay within the bound, idle ones go first.
  for (int i = 0; i < 1000; ++i) (void)rl.Take("client-" + std::to_string(i), 200 * kSecond + i);
  EXPECT_LE(rl.Clients(), 32u + 16u);
  // Off: nothing is refused.
  RateLimiter off({});
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(off.Take("198.51.100.7", 0));
}

TEST(Listener, RateLimitIsPerClientAddress) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/r", false, std::make_shared<NamedHandler>("r")).ok());
  // Counts the answers by status (the handler has no counter of its own).
  struct ByStatus : AnswerCounter {
    std::mutex mu;
    std::map<int, int> n;
    void Count(std::string_view, int status) override {
      std::lock_guard lock(mu);
      n[status]++;
    }
  };
  auto counter = std::make_shared<ByStatus>();
  ListenerOptions opts;
  opts.Unrouted = counter;
  opts.RateLimit = {.PerSecond = 1, .Burst = 5};
  Served s(router, opts);
  HttpClient a(s.port());
  int ok = 0, limited = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = a.Do("GET", "/r");
    ASSERT_TRUE(r.ok) << r.error;
    if (r.status == 200) ok++;
    if (r.status == 429) {
      limited++;
      EXPECT_GE(std::stoi(r.Header("Retry-After")), 1);
    }
  }
  EXPECT_GE(ok, 5);
  EXPECT_GE(limited, 10);
  {
    std::lock_guard lock(counter->mu);
    EXPECT_EQ(counter->n[429], limited);
    EXPECT_EQ(counter->n[200], ok);
  }
  // The same address on a new connection shares the bucket; another address
  // has its own.
  EXPECT_EQ(Fetch(s.port(), "GET", "/r").status, 429);
  HttpClient b(s.port(), "127.0.0.2");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.Do("GET", "/r").status, 200) << i;
}

// A thread whose loop a spare took over gets the baton back only from that
// spare: when its wait ends while the spare itself waits (not yet handed
// over), it waits for the spare rather than running beside it.
TEST(EventLoop, AThreadBackFromItsWaitDoesNotRunBesideTheSpare) {
  LoopWatch watch(std::chrono::hours(1));  // hand-overs only when asked below
  EventLoop loop(0, &watch);
  watch.Add(&loop);
  watch.Start();
  loop.Start();
  // When the current holder's wait began, once it waits.
  auto holder_waits = [&] {
    int64_t since = 0;
    while ((since = loop.HolderWaitingSince()) == 0) std::this_thread::yield();
    return since;
  };
  std::mutex mu;
  std::vector<std::string> order;
  // A handler that waits until `release` and then notes `name`.
  auto post_waiter = [&](std::string name, std::promise<void>& release, std::promise<void>& done) {
    loop.Post([&, name] {
      auto f = release.get_future();
      common::Blocking([&] { f.wait(); });
      {
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      done.set_value();
    });
  };
  std::promise<void> release_a, release_b, a_done, b_done;
  post_waiter("a", release_a, a_done);
  loop.HandOver(holder_waits());  // a spare takes the loop while A waits
  post_waiter("b", release_b, b_done);
  (void)holder_waits();  // B waits on the spare, which still holds the baton
  release_a.set_value();
  release_b.set_value();
  b_done.get_future().wait();
  a_done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
  loop.Stop();
}

TEST(Listener, BlockedHandlerDoesNotStallOtherConnections) {
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(router->Handle("/gate", false, gate).ok());
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  // A blocked handler holds one work thread; the others serve the rest.
  ListenerOptions opts;
  opts.WorkThreads = 12;
  Served s(router, opts);

  std::vector<std::future<testing::Reply>> blocked;
  for (int i = 0; i < 8; ++i) {
    blocked.push_back(
        std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/gate"); }));
  }
  gate->WaitInside(8);
  for (int i = 0; i < 20; ++i) {
    auto r = Fetch(s.port(), "GET", "/echo");
    ASSERT_EQ(r.status, 200);
  }
  gate->Open();
  for (auto& f : blocked) EXPECT_EQ(f.get().body, "released");
}

TEST(Listener, ShutdownWaitsForRunningRequestsAndClosesIdle) {
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(router->Handle("/gate", false, gate).ok());
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  Served s(router);

  HttpClient idle(s.port());
  ASSERT_EQ(idle.Do("GET", "/echo").status, 200);
  auto running = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/gate"); });
  gate->WaitInside(1);

  std::atomic<bool> returned_open{false};  // whether the gate was open when Shutdown returned
  auto stopped = std::async(std::launch::async, [&] {
    common::Error err = s.listener.Shutdown(std::chrono::seconds(5));
    returned_open = gate->IsOpen();
    return err;
  });
  EXPECT_TRUE(idle.PeerClosed());
  gate->Open();
  EXPECT_EQ(running.get().body, "released");
  EXPECT_TRUE(stopped.get().ok());
  EXPECT_TRUE(returned_open) << "Shutdown returned while a request was still running";
  EXPECT_TRUE(s.result.get_future().get().Is(ErrServerClosed()));
  EXPECT_FALSE(Fetch(s.port(), "GET", "/echo").ok);
}

TEST(Listener, ShutdownGivesUpAfterTheLimit) {
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(router->Handle("/gate", false, gate).ok());
  Served s(router);
  auto running = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/gate"); });
  gate->WaitInside(1);
  common::Error err = s.listener.Shutdown(std::chrono::milliseconds(100));
  EXPECT_TRUE(err.Is(common::ErrDeadlineExceeded()));
  gate->Open();
  running.get();
}

// Header fields longer than a header field can hold (65,534 bytes and more)
// in the request or in the answer never end the process.
TEST(Listener, OversizedHeaderFieldsAreAnsweredNotFatal) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  struct LongHeader : HttpHandler {
    void ServeHTTP(ResponseWriter& w, HttpRequest&) override {
      w.Header()["X-Long"] = {std::string(70000, 'v')};
      (void)w.Write("never sent");
    }
  };
  ASSERT_TRUE(router->Handle("/long", false, std::make_shared<LongHeader>()).ok());
  Served s(router);

  const std::string big_value(65534, 'a');
  const std::string raw_requests[] = {
      "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + big_value + "\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: x\r\n" + std::string(65534, 'n') + ": v\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n",
  };
  for (const auto& raw : raw_requests) {
    HttpClient c(s.port());
    auto r = c.RawDo(raw);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 431);
  }
  // Just under the field size is served.
  auto r = Fetch(s.port(), "GET", "/echo", "", {{"X-Big", std::string(65000, 'a')}});
  EXPECT_EQ(r.status, 200);

  // A redirect whose Location would not fit.
  r = Fetch(s.port(), "GET", "/echo//" + std::string(70000, 'p'));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 500);
  // A handler's header value that does not fit.
  r = Fetch(s.port(), "GET", "/long");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Fetch(s.port(), "GET", "/echo").status, 200);
}

TEST(Listener, ListenErrors) {
  HttpListener a(std::make_shared<Router>(), common::Context::Background());
  ASSERT_TRUE(a.Listen(0).ok());
  HttpListener b(std::make_shared<Router>(), common::Context::Background());
  EXPECT_FALSE(b.Listen(a.Port()).ok());
  HttpListener c(std::make_shared<Router>(), common::Context::Background());
  EXPECT_FALSE(c.Listen(70000).ok());
}

// ListenerOptions::Host picks the interface; without one the listener takes
// all of them. A host that does not resolve is named in the error.
TEST(Listener, HostPicksTheInterface) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  struct Case {
    std::string host;
    std::string bound;
  };
  for (const Case& c : std::vector<Case>{{"", "::"}, {"127.0.0.1", "127.0.0.1"}}) {
    SCOPED_TRACE(c.host);
    Served s(router, ListenerOptions{.Host = c.host});
    EXPECT_EQ(s.listener.Address(), c.bound);
    auto r = Fetch(s.port(), "POST", "/echo", "x");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
  }
  HttpListener bad(router, common::Context::Background(), ListenerOptions{.Host = "no-such-host.invalid"});
  common::Error e = bad.Listen(0);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("listen tcp no-such-host.invalid:0: "), std::string::npos) << e.Text();
}

// Many clients that send their request slowly (half a body, a partial
// header) hold no thread: with a single I/O thread a fast client is still
// served, and the slow ones are answered once their requests are whole.
TEST(Listener, SlowSendersDoNotBlockAFastClient) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  ListenerOptions opts;
  opts.IoThreads = 1;
  Served s(router, opts);

  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<HttpClient>(s.port());
    ASSERT_TRUE(c->WriteRaw(i % 2 ? "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"
                                  : "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Le"));
    slow.push_back(std::move(c));
  }
  for (int i = 0; i < 5; ++i) {
    auto r = Fetch(s.port(), "POST", "/echo", "fast");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "e /echo body=fast");
  }
  for (int i = 0; i < 64; ++i) {
    auto r = slow[i]->RawDo(i % 2 ? "def" : "ngth: 3\r\n\r\nxyz");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, i % 2 ? "e /echo body=abcdef" : "e /echo body=xyz");
  }
}

TEST(Listener, IdleAndSlowConnectionsAreClosed) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  {
    // An idle keep-alive connection is closed after the idle time-out.
    ListenerOptions opts;
    opts.IdleTimeout = 150ms;
    Served s(router, opts);
    HttpClient c(s.port());
    ASSERT_EQ(c.Do("GET", "/echo").status, 200);
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  {
    // A header (or body) that does not arrive within the read time-out is
    // cut off, on a new connection and on a kept-alive one alike; the idle
    // time-out is far away.
    ListenerOptions opts;
    opts.ReadTimeout = 150ms;
    opts.IdleTimeout = 60s;
    Served s(router, opts);
    HttpClient fresh(s.port());
    ASSERT_TRUE(fresh.WriteRaw("GET /echo HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(fresh.ClosedWithin(10s));

    HttpClient kept(s.port());
    ASSERT_EQ(kept.Do("GET", "/echo").status, 200);
    ASSERT_TRUE(kept.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"));
    EXPECT_TRUE(kept.ClosedWithin(10s));

    // A connection that never sends anything is a slow one too.
    HttpClient silent(s.port());
    ASSERT_TRUE(silent.Connect());
    EXPECT_TRUE(silent.ClosedWithin(10s));
    EXPECT_EQ(Fetch(s.port(), "GET", "/echo").status, 200);
  }
}

TEST(Listener, ConnectionLimitClosesTheLongestWaitingFirst) {
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(router->Handle("/gate", false, gate).ok());
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  ASSERT_TRUE(router->Handle("/witness", false, std::make_shared<GateWitness>(gate)).ok());
  ListenerOptions opts;
  opts.MaxConnections = 3;
  Served s(router, opts);

  // Three idle keep-alive connections fill the listener; a new client still
  // gets in, and the connection idle the longest made room for it.
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<HttpClient>(s.port()));
    ASSERT_EQ(idle.back()->Do("GET", "/echo").status, 200);
  }
  EXPECT_EQ(Fetch(s.port(), "GET", "/echo").status, 200);
  EXPECT_TRUE(idle[0]->ClosedWithin(10s));
  idle.clear();

  // Connections being served are never closed for room: with all of them
  // busy (the one taken beyond the limit to find that out included), a new
  // one waits in the backlog until one of them is done.
  // Each is inside the handler before the next connects: a connection still
  // sending its request would be closed to make room.
  std::vector<std::future<testing::Reply>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(
        std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/gate"); }));
    gate->WaitInside(i + 1);
  }
  auto waiting = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/witness"); });
  gate->Open();
  for (auto& f : running) EXPECT_EQ(f.get().body, "released");
  testing::Reply served = waiting.get();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "after");  // not served while the four held every connection
}

TEST(Listener, FullWorkQueueAnswers503) {
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(router->Handle("/gate", false, gate).ok());
  ListenerOptions opts;
  opts.WorkThreads = 1;
  opts.WorkQueue = 1;
  Served s(router, opts);
  auto running = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/gate"); });
  gate->WaitInside(1);
  // One more fits in the queue; of two more requests one is refused at
  // once.
  std::future<testing::Reply> more[2];
  for (auto& f : more) {
    f = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/gate"); });
  }
  int refused = -1;
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (int k = 0; k < 2; ++k) {
      if (more[k].wait_for(0s) == std::future_status::ready) refused = k;
    }
    return refused >= 0;
  }));
  auto r = more[refused].get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "1");
  gate->Open();
  EXPECT_EQ(running.get().body, "released");
  EXPECT_EQ(more[1 - refused].get().body, "released");
}

TEST(Listener, ShutdownClosesConnectionsStillSendingTheirRequest) {
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(router->Handle("/gate", false, gate).ok());
  Served s(router);
  HttpClient partial(s.port());
  ASSERT_TRUE(partial.WriteRaw("GET /gate HTTP/1.1\r\nHost"));
  auto running = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/gate"); });
  gate->WaitInside(1);
  auto stopped = std::async(std::launch::async, [&] { return s.listener.Shutdown(5s); });
  EXPECT_TRUE(partial.ClosedWithin(10s));
  gate->Open();
  auto r = running.get();
  EXPECT_EQ(r.body, "released");
  EXPECT_TRUE(stopped.get().ok());
}

// Header names and values come from device input through scripts: a value
// with CR or LF is sent with blanks instead, a name that is no token is left
// out with a Warn line.
TEST(Listener, UnsafeAnswerHeadersAreCleaned) {
  struct Injecting : HttpHandler {
    void ServeHTTP(ResponseWriter& w, HttpRequest&) override {
      w.Header()["X-Value"] = {"a\r\nInjected: 1", "b\nc"};
      w.Header()["Bad Name"] = {"x"};
      w.Header()["X-Ok"] = {"fine"};
      EXPECT_TRUE(w.Write("body").ok());
    }
  };
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/inject", false, std::make_shared<Injecting>()).ok());
  Served s(router);
  auto sink = std::make_shared<std::vector<std::string>>();
  struct Sink : logger::Sink {
    std::shared_ptr<std::vector<std::string>> lines;
    std::mutex mu;
    void Write(std::string_view l) override {
      std::lock_guard lock(mu);
      lines->emplace_back(l);
    }
  };
  auto capture = std::make_shared<Sink>();
  capture->lines = sink;
  const logger::Logger before = logger::Default();
  logger::SetDefault(
      logger::Logger(capture, logger::Form::Json,
                     std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Info))));
  auto r = Fetch(s.port(), "GET", "/inject");
  logger::SetDefault(before);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Count("X-Value"), 2u);
  auto values = r.headers.equal_range("X-Value");
  EXPECT_EQ(values.first->second, "a  Injected: 1");
  EXPECT_EQ(std::next(values.first)->second, "b c");
  EXPECT_EQ(r.Count("Injected"), 0u);
  EXPECT_EQ(r.Count("Bad Name"), 0u);
  EXPECT_EQ(r.Header("X-Ok"), "fine");
  EXPECT_EQ(r.body, "body");
  std::lock_guard lock(capture->mu);
  size_t warned = 0;
  for (const auto& l : *sink) {
    if (l.find("响应头名称无效") != std::string::npos && l.find("Bad Name") != std::string::npos) {
      ++warned;
    }
  }
  EXPECT_EQ(warned, 1u);
}

TEST(Listener, BodiesThatFailToReadGet400) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  Served s(router);
  const std::string cases[] = {
      // A chunk size that is no number.
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
  };
  for (const auto& raw : cases) {
    HttpClient c(s.port());
    auto r = c.RawDo(raw);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 400);
  }
  // The body ends before its declared length.
  HttpClient c(s.port());
  ASSERT_TRUE(c.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  c.ShutdownSend();
  auto r = c.RawDo("");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 400);
}

TEST(ResponseWriter, StatusesWithoutBodyRefuseOne) {
  for (int status : {100, 103, 204, 304}) {
    ResponseWriter w;
    w.WriteHeader(status);
    EXPECT_TRUE(w.Write("x").Is(ErrBodyNotAllowed())) << status;
    EXPECT_EQ(w.body(), "") << status;
  }
  ResponseWriter w;
  w.WriteHeader(202);
  EXPECT_TRUE(w.Write("x").ok());
  EXPECT_EQ(w.body(), "x");
}

// The listener settings come from the configuration store: defaults, the
// file and the environment (which wins over the file).
TEST(ListenerSettings, FileEnvironmentAndDefaults) {
  std::map<std::string, std::string> env;
  settings::ConfigStore store([&env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  SetServerDefaults(store);
  ListenerOptions d;
  ASSERT_TRUE(DecodeListenerOptions(store, d).ok());
  EXPECT_EQ(d.ReadTimeout, 30s);
  EXPECT_EQ(d.IdleTimeout, 60s);
  EXPECT_EQ(d.MaxConnections, 10000u);
  EXPECT_EQ(d.BodyLimit, size_t{16} << 20);
  EXPECT_EQ(d.IoThreads, 0u);
  EXPECT_EQ(d.Backend, IoBackend::kIoUring);
  EXPECT_EQ(d.RateLimit.PerSecond, 0u);

  ASSERT_TRUE(store
                  .ReadYAML("server:\n  port: 8080\n  readTimeout: 2s\n  idleTimeout: 1m\n"
                            "  maxConnections: 5\n  bodyLimit: 1024\n  ioThreads: 3\n"
                            "  ioBackend: epoll\n"
                            "  workThreads: 7\n  workQueue: 9\n"
                            "  rateLimit:\n    perClient: 50\n    burst: 80\n")
                  .ok());
  env["SERVER.IDLETIMEOUT"] = "150ms";
  ListenerOptions o;
  ASSERT_TRUE(DecodeListenerOptions(store, o).ok());
  EXPECT_EQ(o.ReadTimeout, 2s);
  EXPECT_EQ(o.IdleTimeout, 150ms);
  EXPECT_EQ(o.MaxConnections, 5u);
  EXPECT_EQ(o.BodyLimit, 1024u);
  EXPECT_EQ(o.IoThreads, 3u);
  EXPECT_EQ(o.Backend, IoBackend::kEpoll);
  EXPECT_EQ(o.WorkThreads, 7u);
  EXPECT_EQ(o.WorkQueue, 9u);
  EXPECT_EQ(o.RateLimit.PerSecond, 50u);
  EXPECT_EQ(o.RateLimit.Burst, 80u);

  // The setting takes effect: the body limit and the idle time-out given
  // above are what the listener applies.
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<NamedHandler>("e")).ok());
  Served s(router, o);
  EXPECT_EQ(Fetch(s.port(), "POST", "/echo", std::string(1025, 'x')).status, 413);
  HttpClient c(s.port());
  ASSERT_EQ(c.Do("POST", "/echo", std::string(1024, 'x')).status, 200);
  EXPECT_TRUE(c.ClosedWithin(10s));

  for (const char* bad : {"notaduration", "0s"}) {
    env["SERVER.READTIMEOUT"] = bad;
    ListenerOptions b;
    auto err = DecodeListenerOptions(store, b);
    EXPECT_FALSE(err.ok()) << bad;
    EXPECT_NE(err.Text().find("readTimeout"), std::string::npos) << err.Text();
  }
  env.erase("SERVER.READTIMEOUT");
  env["SERVER.IOBACKEND"] = "kqueue";
  ListenerOptions b;
  auto err = DecodeListenerOptions(store, b);
  EXPECT_EQ(err.Text(), "server.ioBackend: \"kqueue\" is not epoll or io_uring");
}


// Rings open in the listener (and in this process: `/proc/self/fd` names
// them) exactly when the kernel grants one; where it refuses, as it does
// under the test's `.epoll` run, the listener says so in one Info line and
// serves through epoll. Either way large bodies in both directions (reads
// and writes that take several system calls), pipelined requests and
// closes work alike.
size_t OpenRings() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() == "anon_inode:[io_uring]") n++;
  }
  return n;
}

bool KernelGrantsRings() {
  io_uring probe;
  if (io_uring_queue_init(4, &probe, 0) != 0) return false;
  io_uring_queue_exit(&probe);
  return true;
}

TEST(IoBackends, RingsWhereTheKernelGrantsThemAndEpollElse) {
  struct Echo : HttpHandler {
    void ServeHTTP(ResponseWriter&, HttpRequest&) override {}
    void ServeAsync(HttpRequest r, WorkPool&, Reply reply) override {
      ResponseWriter w;
      std::string body;
      (void)r.ReadBody(body);
      // An answer far larger than a socket's send buffer.
      if (r.RawQuery == "big") body = std::string(8 << 20, 'b');
      (void)w.Write(body.empty() ? r.RawQuery : body);
      reply(std::move(w), Dispatched::kServed);
    }
  };
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/echo", false, std::make_shared<Echo>()).ok());
  const bool granted = KernelGrantsRings();
  for (IoBackend backend : {IoBackend::kIoUring, IoBackend::kEpoll}) {
    SCOPED_TRACE(std::string(IoBackendName(backend)));
    const size_t before = OpenRings();
    std::vector<std::string> lines;
    {
      logger::LogTap tap;
      Served s(router, ListenerOptions{.IoThreads = 2, .Backend = backend});
      lines = tap.Take();
      const bool rings = backend == IoBackend::kIoUring && granted;
      EXPECT_EQ(OpenRings() - before, rings ? 2u : 0u);
      size_t fallbacks = 0;
      for (const auto& l : lines) fallbacks += l.find("内核未提供 io_uring") != std::string::npos;
      EXPECT_EQ(fallbacks, backend == IoBackend::kIoUring && !granted ? 1u : 0u);

      HttpClient c(s.port());
      const std::string upload(3 << 20, 'u');
      auto r = c.Do("POST", "/echo", upload);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, upload);
      r = c.Do("GET", "/echo?big");
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body.size(), size_t{8} << 20);
      ASSERT_TRUE(c.WriteRaw("GET /echo?1 HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /echo?2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(c.RawDo("").body, "1");
      EXPECT_EQ(c.RawDo("").body, "2");
      // A client that goes away in the middle of a request: the listener
      // lets go of its connection.
      {
        HttpClient gone(s.port());
        ASSERT_TRUE(gone.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
      }
      EXPECT_TRUE(testsupport::Eventually([&] { return s.listener.OpenConnections() == 0; }));
    }
    EXPECT_EQ(OpenRings(), before);
  }
}

}  // namespace
}  // namespace vantor::driver
