// The driver's HTTP server: one listener on one port for all models. Each
// model registers one route (or two) leading to its request handler; the
// handlers are also kept by model id so that platform commands reach the
// right model.
//
// `Register` runs before `start` and the routes and handlers do not change
// afterwards, so serving and command dispatch read them without a lock.
// `start` and `stop` are called by the driver under its own lock; requests
// are served concurrently: connections on one event loop per core, handlers
// inline on them when they can (see http/listener.h).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "driver/http/listener.h"
#include "driver/model.h"
#include "driver/model_handler.h"
#include "driver/http/router.h"
#include "framework/app.h"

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
  HttpServer& operator=(const HttpServer&) = delete;

  // Builds the model's handler and routes (`register`). The handler's
  // construction error is returned; a fault while registering is logged and
  // not returned.
  common::Error Register(const common::Context& ctx, const Model& model);
  // Listens on all interfaces and serves in the background; an error when
  // listening fails or serving ends within the start wait.
  common::Error start(const common::Context& base);
  // Shuts the listener down gracefully within the stop limit.
  void stop();
  // Routes one request in-process exactly as the listener would (no socket):
  // for tools that show what a device would get.
  Dispatched Dispatch(ResponseWriter& w, HttpRequest& r, std::string_view raw_path) const {
    return driver::Dispatch(*service_, w, r, raw_path);
  }
  // Hands a platform command to the handler of its table.
  common::Result<CommandResult> sendCommand(const common::Context& ctx, const std::string& serialNo,
                                            const std::string& tableId, const std::string& deviceId,
                                            const Command& cmd);

  // Whether the listener is up: started and serving has not ended.
  bool Serving() const { return serving_->load(); }
  // The bound port once started (useful with port 0).
  int BoundPort() const { return listener_ ? listener_->Port() : 0; }
  const std::map<std::string, std::shared_ptr<ModelHandler>>& handlers() const { return handlers_; }

 private:
  int port_;
  framework::App* app_;
  ClientAttacher client_;
  ServerOptions opts_;
  std::shared_ptr<Router> service_;
  std::map<std::string, std::shared_ptr<ModelHandler>> handlers_;
  std::unique_ptr<HttpListener> listener_;  // the server; absent until start
  // Set once listening, cleared when serving ends (from the serving thread,
  // which may outlive this object).
  std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(false);
};

std::unique_ptr<HttpServer> NewServer(framework::App* app, int port, ClientAttacher client,
                                      ServerOptions opts = {});

}  // namespace vantor::driver
