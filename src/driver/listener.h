// The HTTP/1.1 listener of the driver on Boost.Beast.
//
// One acceptor thread accepts connections; every connection is served by a
// thread of its own with blocking reads and writes, so a handler that blocks
// (a script that sleeps or waits on the platform) holds up only its own
// connection. Requests go through the router: a path not in clean form is
// redirected (301) to its clean form, a path without a route gets 404 "404
// page not found", otherwise the route's handler answers. Keep-alive stays
// on and no read, write or idle time-outs are set. Request bodies above
// `BodyLimit` are answered with 413 and the connection is closed.
//
// `Shutdown` stops accepting, closes idle connections and waits for running
// requests up to a limit; connections still busy then are cut off and their
// threads joined when the listener is destroyed. All members are safe to call
// from any thread; the router must not change while serving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "driver/http.h"
#include "driver/router.h"
#include "driver/work_pool.h"

namespace vantor::driver {

// Routes one request whose header has been read: a path with a malformed
// escape gets 400, a path not in clean form a 301 to the clean form, a path
// no route matches "404 page not found", and a matching route's handler is
// called with the path variables set. `raw_path` is the request target's
// path as sent. Used by the listener for every request and by tools that
// run a request in-process.
Dispatched Dispatch(const Router& router, ResponseWriter& w, HttpRequest& req,
                    std::string_view raw_path);
// The same without blocking the caller: the route's handler is reached
// through `ServeAsync` (so its blocking work runs on `work` or on the
// handler's own stage); every outcome, the router's own answers included,
// comes back through `reply`, exactly once.
void DispatchAsync(const Router& router, HttpRequest req, std::string_view raw_path,
                   WorkPool& work, Reply reply);

struct ListenerOptions {
  // Largest request body accepted, in bytes.
  size_t BodyLimit = 16 << 20;
  // Threads of the blocking work pool that runs handlers, and how many
  // requests may wait for one (beyond that: 503).
  size_t WorkThreads = 16;
  size_t WorkQueue = 1024;
};

// The error serving ends with after Shutdown.
const common::Error& ErrServerClosed();  // "http: Server closed"

class HttpListener {
 public:
  HttpListener(std::shared_ptr<const Router> router, common::Context base,
               ListenerOptions opts = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Listens on all interfaces at `port` (0 picks a free one).
  common::Error Listen(int port);
  // Serves in a background thread; `done` is called once when serving ends
  // (ErrServerClosed after Shutdown), from that thread.
  void Serve(std::function<void(common::Error)> done);
  // The bound port (after Listen).
  int Port() const { return port_; }
  // Graceful stop within `limit`; the context deadline error when running
  // requests outlast it (they are cut off).
  common::Error Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vantor::driver
