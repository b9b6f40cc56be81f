// The HTTP/1.1 listener of the driver on Boost.Asio and Beast's parser.
//
// One event loop per core (see event_loop.h), each with its own connections:
// a connection is handed to a loop once, when it is accepted, and its reads,
// its handler calls and its writes stay on that loop, with no strand and no
// hand-over between threads. Once a request is read whole it goes through the
// router (router.h): a path not in clean form is redirected (301), a path
// without a route gets 404 "404 page not found", otherwise the route's
// handler gets it through `ServeAsync`. A handler that answers inline has its
// answer gathered with the answers to the requests pipelined behind it, and
// they leave with one write; a handler that answers later (from the work
// pool, or a stage of its own) has its answer queued to the loop.
//
// Limits that keep slow or idle clients from holding the server:
//   - `ReadTimeout` bounds reading one request (header and body, counted
//     from the first byte, or from the accept for a connection's first
//     request) and writing its answer; a client that is too slow is cut off.
//   - `IdleTimeout` closes a keep-alive connection that sends no new request.
//   - `MaxConnections` bounds the open connections. A connection accepted
//     beyond it makes room: the connections not being served are closed,
//     idle keep-alive ones first, then those still sending their request,
//     longest waiting first. When every connection is being served, that one
//     stays and new ones wait in the accept backlog until one is done.
// Each loop checks its connections' time limits a few times per limit, so a
// connection is cut off at most a quarter of its limit late.
// Request bodies above `BodyLimit` are answered with 413, bodies that fail
// to read with 400, and the connection is closed.
//
// Every answer sent is counted by method and status with the counter of the
// handler that took the request, or with `Unrouted` when none did.
//
// `Shutdown` stops accepting, closes the connections that are not being
// served, lets the requests already read finish and answers them, up to a
// limit; connections still busy then are cut off. All members are safe to
// call from any thread; `SetRouter` replaces the routes while serving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "driver/http/io_backend.h"
#include "driver/http/message.h"
#include "driver/http/rate_limit.h"
#include "driver/http/router.h"
#include "driver/http/work_pool.h"

namespace vantor::driver {

namespace http_internal {
struct ListenerState;
}

struct ListenerOptions {
  // The interface to listen on: an address ("127.0.0.1", "::1") or a host
  // name; empty: all interfaces.
  std::string Host = {};
  // Event loops (each a thread) that run the connections; 0: one per core.
  size_t IoThreads = 0;
  // How the loops read and write plain HTTP connections. io_uring gathers
  // the reads and writes of a loop's turn into one system call; where the
  // kernel refuses a ring the listener uses epoll (one Info line says so).
  // HTTPS connections use epoll with either.
  IoBackend Backend = IoBackend::kIoUring;
  // Reading one request (header and body) and writing its answer.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(30)};
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};
  // Open connections at most.
  size_t MaxConnections = 10000;
  // Largest request body accepted, in bytes.
  size_t BodyLimit = 16 << 20;
  // Threads of the work pool that runs handlers without a stage of their
  // own, and how many requests may wait for one (beyond that: 503); 0
  // threads: four per core.
  size_t WorkThreads = 0;
  size_t WorkQueue = 1024;
  // How long a handler may wait on its loop (inside a blocking region)
  // before a spare thread takes over the loop's other connections.
  std::chrono::microseconds HandOverAfter{1000};
  // Requests a second per client address (token bucket; off by default):
  // beyond it the answer is 429 with Retry-After.
  RateLimitOptions RateLimit = {};
  // HTTPS (off without a certificate file); the handshake counts toward
  // ReadTimeout and the connection toward MaxConnections.
  TlsOptions Tls = {};
  // Open connections, kept up to date by the listener for whoever shows
  // the figure (several listeners may share one); null: not kept.
  std::shared_ptr<std::atomic<int64_t>> Open = nullptr;
  // Counts the answers to requests that no handler with counts of its own
  // took (see HttpHandler::Counts); null: they are not counted.
  std::shared_ptr<AnswerCounter> Unrouted = nullptr;
};

// The error serving ends with after Shutdown.
const common::Error& ErrServerClosed();  // "http: Server closed"

class HttpListener {
 public:
  HttpListener(std::shared_ptr<const Router> router, common::Context base,
               ListenerOptions opts = {});
  // Shuts down (within 5 seconds) if that has not happened, waits for the
  // handlers still running on the work pool and stops the event loops.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Listens at `port` (0 picks a free one) on the interface of
  // ListenerOptions::Host, all interfaces without one. Raises the
  // process's soft limit of open files towards its hard limit when it is too
  // low for `MaxConnections`. With HTTPS, loads the certificate and key
  // first (their error is the error).
  common::Error Listen(int port);
  // Loads the HTTPS files again for new connections; on failure the old
  // ones stay (logged). A listener also reloads when the files change.
  common::Error ReloadTls();
  // Starts the event loops and accepting; `done` is called once when serving
  // ends (ErrServerClosed after Shutdown), from a loop's thread.
  void Serve(std::function<void(common::Error)> done);
  // The bound port (after Listen).
  int Port() const { return port_; }
  // The bound address without the port ("::" for all interfaces).
  std::string Address() const;
  // Replaces the routes for the requests routed from now on, without closing
  // the listening socket or any connection: requests already routed finish
  // with the handler they reached. Returns once every loop routes with
  // `router`; the old routes are let go on the calling thread (never call
  // it from a loop's thread).
  void SetRouter(std::shared_ptr<const Router> router);
  // Graceful stop within `limit`; the context deadline error when running
  // requests outlast it (they are cut off).
  common::Error Shutdown(std::chrono::milliseconds limit);
  // Connections open now.
  size_t OpenConnections() const;

 private:
  std::shared_ptr<http_internal::ListenerState> impl_;
  std::unique_ptr<WorkPool> work_;
  int port_ = 0;
};

}  // namespace vantor::driver
