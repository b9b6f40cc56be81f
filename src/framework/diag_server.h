// The diagnostic HTTP listener: a small server with the process's
// diagnostic pages under "/debug/pprof/" (index, command line, process
// status, threads) and "/debug/requests", "/debug/events".
//
// It runs on one background thread owned by the returned object. It has no
// time-outs; destroying the object stops it. When binding or serving fails,
// `on_error` is called once from that thread and the listener ends; the rest
// of the process is not affected.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace vantor::framework {

class DiagServer {
 public:
  virtual ~DiagServer() = default;
  // The bound port (useful when the address asked for port 0); 0 until bound
  // or when binding failed.
  virtual int Port() const = 0;
};

// Starts serving on `address` ("host:port", "[v6]:port" or ":port" for all
// interfaces). Returns at once.
std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error);

// "host:port", with the host in brackets when it contains a ":".
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace vantor::framework
