// Router rules and the listener over real loopback HTTP, with small local
// handlers (no script engine).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "driver/http.h"
#include "driver/http_client.h"
#include "driver/listener.h"
#include "driver/router.h"

namespace vantor::driver {
namespace {

using testing::Fetch;
using testing::HttpClient;

// Answers with its name, the path and the path variables.
class NamedHandler : public HttpHandler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
    std::string body;
    r.ReadBody(body);
    std::string out = name_ + " " + r.Path;
    for (const auto& [k, v] : r.PathVariables) out += " " + k + "=" + v;
    out += " body=" + body;
    w.Write(out);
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
  router->Handle("/vantor/demo/{id}", false, std::make_shared<NamedHandler>("demo"));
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
  router->Handle("/echo", false, std::make_shared<NamedHandler>("e"));
  // Answers without reading the body.
  struct Lazy : HttpHandler {
    void ServeHTTP(ResponseWriter& w, HttpRequest&) override { w.Write("lazy"); }
  };
  router->Handle("/lazy", false, std::make_shared<Lazy>());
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

TEST(Listener, BodyLimitAnswers413) {
  auto router = std::make_shared<Router>();
  router->Handle("/echo", false, std::make_shared<NamedHandler>("e"));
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
    w.Write("released");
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(Listener, BlockedHandlerDoesNotStallOtherConnections) {
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<Gate>();
  router->Handle("/gate", false, gate);
  router->Handle("/echo", false, std::make_shared<NamedHandler>("e"));
  Served s(router);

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
  router->Handle("/gate", false, gate);
  router->Handle("/echo", false, std::make_shared<NamedHandler>("e"));
  Served s(router);

  HttpClient idle(s.port());
  ASSERT_EQ(idle.Do("GET", "/echo").status, 200);
  auto running = std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/gate"); });
  gate->WaitInside(1);

  auto stopped =
      std::async(std::launch::async, [&] { return s.listener.Shutdown(std::chrono::seconds(5)); });
  EXPECT_TRUE(idle.PeerClosed());
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gate->Open();
  EXPECT_EQ(running.get().body, "released");
  EXPECT_TRUE(stopped.get().ok());
  EXPECT_TRUE(s.result.get_future().get().Is(ErrServerClosed()));
  EXPECT_FALSE(Fetch(s.port(), "GET", "/echo").ok);
}

TEST(Listener, ShutdownGivesUpAfterTheLimit) {
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<Gate>();
  router->Handle("/gate", false, gate);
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
  router->Handle("/echo", false, std::make_shared<NamedHandler>("e"));
  struct LongHeader : HttpHandler {
    void ServeHTTP(ResponseWriter& w, HttpRequest&) override {
      w.Header()["X-Long"] = {std::string(70000, 'v')};
      w.Write("never sent");
    }
  };
  router->Handle("/long", false, std::make_shared<LongHeader>());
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

}  // namespace
}  // namespace vantor::driver
