// The diagnostic HTTP listener: a small server with the process's
// diagnostic pages under "/debug/pprof/" (index, command line, process
// status, threads) and "/debug/requests", "/debug/events".
//
// The same server also carries the metrics and health endpoints on a port
// of their own (see metrics_endpoint.h), with a handler of its own.
//
// It runs on one background thread owned by the returned object. It has no
// time-outs; destroying the object stops it. When binding or serving fails,
// `on_error` is called once from that thread and the listener ends; the rest
// of the process is not affected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vantor::framework {

class DiagServer {
 public:
  virtual ~DiagServer() = default;
  // The bound port (useful when the address asked for port 0); 0 until bound
  // or when binding failed.
  virtual int Port() const = 0;
  // Waits until the listener is bound or binding failed, at most until the
  // deadline of `ctx`; the bound port, or 0 when binding failed or the
  // deadline passed first.
  virtual int WaitBound(const common::Context& ctx) const = 0;
};

class DiagStream;

// One answer of a diagnostic handler.
struct DiagReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // Further headers of the answer (Set-Cookie, WWW-Authenticate), in order.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Routes only (see DiagRoutes). For an event stream: the headers of a
  // text/event-stream answer go out and `stream` gets the open stream, on
  // the listener's thread (it must not block); the answer ends when the
  // client goes or the stream is dropped by everyone who holds it.
  std::function<void(std::shared_ptr<DiagStream>)> stream = {};
  // Routes only. For work that may take a while (a script run): it runs on
  // one of the listener's worker threads and what it returns is the answer.
  // When every worker is taken and several are waiting, 503.
  std::function<DiagReply()> deferred = {};
};

// An event stream being answered (Server-Sent Events). The listener sends a
// comment line now and then, so a client that left is noticed. Safe for use
// from any thread.
class DiagStream {
 public:
  virtual ~DiagStream() = default;
  // Queues one event ("event: <event>" and one "data:" line per line of
  // `data`); false once the client has gone or the stream fell too far
  // behind (it is then closed and sends nothing more).
  virtual bool Send(std::string_view event, std::string_view data) = 0;
  virtual bool Open() const = 0;
  // `fn` runs once when the stream closes (at once when it is closed
  // already), on the listener's thread or the caller's.
  virtual void OnClose(std::function<void()> fn) = 0;
};

// What a route sees of a request.
struct DiagRequest {
  std::string method;         // "GET"
  std::string path;           // the target without its query
  std::string query;          // without "?"
  std::string content_type;   // the Content-Type header
  std::string body;           // at most 1 MiB (a longer body is answered 413)
  std::string remote;         // the client's address, "host:port"
  std::string authorization;  // the Authorization header
  std::string cookie;         // the Cookie header(s), joined with "; "
};
using DiagRoute = std::function<std::optional<DiagReply>(const DiagRequest&)>;

// Routes added to a running diagnostic listener by path prefix (the
// driver's console on the metrics listener); the listener asks them before
// its own handler. Safe for concurrent use.
class DiagRoutes {
 public:
  DiagRoutes();
  ~DiagRoutes();
  DiagRoutes(const DiagRoutes&) = delete;
  DiagRoutes& operator=(const DiagRoutes&) = delete;

  // Keeps a route added while alive.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&& other) noexcept;
    ~Handle();
    void Reset();
    bool Registered() const { return id_ != 0; }

   private:
    friend class DiagRoutes;
    struct State;
    Handle(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // `route` serves the path `prefix` and every path under `prefix` + "/".
  [[nodiscard]] Handle Add(std::string prefix, DiagRoute route);
  // The answer of the route for `r`'s path; nothing when no route takes it.
  std::optional<DiagReply> Serve(const DiagRequest& r) const;

 private:
  std::shared_ptr<Handle::State> state_;
};
// Answers a request for `path` (the target without its query); nothing for
// an unknown path (404).
using DiagHandler = std::function<std::optional<DiagReply>(std::string_view path)>;

// Starts serving the profiling pages on `address` ("host:port", "[v6]:port" or ":port" for all
// interfaces). Returns at once.
std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error);
// Starts serving `handler` on `address`, and `routes` (when given) before it.
std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error,
                                            DiagHandler handler,
                                            std::shared_ptr<const DiagRoutes> routes = nullptr);

// "host:port", with the host in brackets when it contains a ":".
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace vantor::framework
