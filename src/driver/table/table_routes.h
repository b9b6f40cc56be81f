// The route set of the tables of one start request (`HttpServer`): the
// routes of all models and their handlers. It serves nothing itself; the
// driver hands the routes to its listener (http/listener.h), which it keeps
// across start requests. Each model registers one route (or two) leading to
// its request handler; the handlers are also kept by model id so that
// platform commands reach the right model.
//
// `Register` runs before the routes are handed over and the routes and
// handlers do not change afterwards, so serving and command dispatch read
// them without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "driver/config/model.h"
#include "driver/http/listener.h"
#include "driver/http/router.h"
#include "driver/table/model_handler.h"
#include "framework/host/app.h"

namespace vantor::driver {

// The path every model is reachable under.
inline constexpr std::string_view kDriverPrefix = "/vantor";

struct ServerOptions {
  ListenerOptions Listener;
  HandlerOptions Handler;
  // How long `start` waits for serving to fail before it reports success.
  std::chrono::milliseconds StartWait{std::chrono::seconds(3)};
  // How long `stop` waits for running requests.
  std::chrono::milliseconds StopLimit{std::chrono::seconds(5)};
};

class HttpServer {
 public:
  // `app` must outlive the server.
  HttpServer(framework::App* app, int port, ClientAttacher client, ServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  // Ends the warm-up before the handlers go.
  HttpServer& operator=(const HttpServer&) = delete;

  // Builds the model's handler and routes (`register`). The handler's
  // construction error is returned; a fault while registering is logged and
  // not returned.
  common::Error Register(const common::Context& ctx, const Model& model);
  // The routes, for the listener.
  std::shared_ptr<const Router> router() const { return service_; }
  const ServerOptions& options() const { return opts_; }
  // Routes one request in-process exactly as the listener would (no socket):
  // for tools that show what a device would get.
  Dispatched Dispatch(ResponseWriter& w, HttpRequest& r, std::string_view raw_path) const {
    return driver::Dispatch(*service_, w, r, raw_path);
  }
  // Builds executors in the background on the request stage, one table
  // after another: each table gets `budget` divided by the tables (at least
  // one, at most its pool size) while the budget lasts. Requests go on
  // meanwhile and take turns with it; a table's first request does not wait
  // for it. Without a shared stage nothing is built ahead.
  void WarmUp(size_t budget);
  // Hands a platform command to the handler of its table.
  common::Result<CommandResult> sendCommand(const common::Context& ctx, const std::string& tableId,
                                            const std::string& deviceId,
                                            const std::string& serialNo, const Command& cmd);

  const std::map<std::string, std::shared_ptr<ModelHandler>>& handlers() const { return handlers_; }

 private:
  int port_;
  framework::App* app_;
  ClientAttacher client_;
  ServerOptions opts_;
  std::shared_ptr<Router> service_;
  std::map<std::string, std::shared_ptr<ModelHandler>> handlers_;
  // The warm-up's lane (one job at a time) and its end: a replaced server's
  // queued warm-up jobs return at once.
  std::shared_ptr<std::atomic<bool>> warmEnded_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<WorkPool::Lane> warmLane_;
};

std::unique_ptr<HttpServer> NewServer(framework::App* app, int port, ClientAttacher client,
                                      ServerOptions opts = {});

}  // namespace vantor::driver
