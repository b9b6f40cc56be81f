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

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// One answer of a diagnostic handler.
struct DiagReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};
// Answers a request for `path` (the target without its query); nothing for
// an unknown path (404).
using DiagHandler = std::function<std::optional<DiagReply>(std::string_view path)>;

// Starts serving the profiling pages on `address` ("host:port", "[v6]:port" or ":port" for all
// interfaces). Returns at once.
std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error);
// Starts serving `handler` on `address`.
std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error,
                                            DiagHandler handler);

// "host:port", with the host in brackets when it contains a ":".
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace vantor::framework
