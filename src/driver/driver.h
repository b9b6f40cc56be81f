// The driver object the framework drives: it publishes the schema, builds
// the HTTP server with every model's handler and routes on start, shuts the
// server down on stop, runs single platform commands and refuses the
// operations this driver does not offer.
//
// All operations may be called concurrently from the framework's stream
// threads. `Start` and `Stop` are serialised by one lock; `Run` reads the
// current server under the same lock and runs the command outside it, so a
// command never holds up a start.
#pragma once

#include "common/mutex.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "apiclient/table_data.h"
#include "driver/console/console.h"
#include "driver/table/table_routes.h"
#include "framework/host/app.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_registry.h"

namespace vantor::driver {

struct DriverOptions {
  ServerOptions Server;
  // The web console on the application's metrics listener (console.h).
  ConsoleOptions Console;
};

class HttpServerDriver : public framework::Driver {
 public:
  HttpServerDriver(ClientAttacher client, int port, DriverOptions opts = {});
  ~HttpServerDriver() override;

  common::Result<common::Json> BatchRun(const common::Context& ctx, framework::App& app,
                                        const framework::BatchCommand& cmd) override;
  common::Result<common::Json> Debug(const common::Context& ctx, framework::App& app,
                                     const std::string& data) override;
  common::Result<common::Json> HttpProxy(
      const common::Context& ctx, framework::App& app, const std::string& type,
      const std::map<std::string, std::vector<std::string>>& header,
      const std::string& body) override;
  // Accepts the command and runs its turn at once.
  common::Result<common::Json> Run(const common::Context& ctx, framework::App& app,
                                   const framework::Command& cmd) override;
  // Decodes the command and logs that it was received (or why it cannot be
  // decoded); the turn sends it through the current server and reports the
  // outcome.
  CommandTurn Accept(const common::Context& ctx, framework::App& app,
                     const framework::Command& cmd) override;
  common::Result<std::string> Schema(const common::Context& ctx, framework::App& app) override;
  common::Error Start(const common::Context& ctx, framework::App& app,
                      const std::string& config) override;
  common::Error Stop(const common::Context& ctx, framework::App& app) override;
  common::Result<common::Json> WriteTag(const common::Context& ctx, framework::App& app,
                                        const framework::Command& cmd) override;
  // Loads the listener's HTTPS certificate and key again (SIGHUP).
  common::Error Reload(const common::Context& ctx) override;

  // The port the current server listens on (0 before a start).
  int BoundPort() const;

 private:
  void stopLocked(const common::Context& ctx) VANTOR_REQUIRES(mu_);
  // Listens on the port and serves `srv`'s routes; an error when listening
  // fails or serving ends within the start wait (mu_ held).
  common::Error listenLocked(framework::App& app, const std::shared_ptr<HttpServer>& srv)
      VANTOR_REQUIRES(mu_);
  // Registers the listener's readiness check and the command counters with
  // the application's registry, once.
  void registerMetrics(framework::App& app) VANTOR_REQUIRES(mu_);
  // Serves the console on the application's metrics listener, once.
  void registerConsole(framework::App& app) VANTOR_REQUIRES(mu_);
  void countCommand(framework::App& app, const std::string& table, const std::string& state);
  // The turn of an accepted command: `command` is the decoded `cmd`.
  common::Result<common::Json> runAccepted(const common::Context& ctx, framework::App& app,
                                           const framework::Command& cmd, const Command& command);

  ClientAttacher client_;
  int port_;
  DriverOptions opts_;
  mutable common::Mutex mu_;  // serialises Start and Stop
  common::Context ctx_ VANTOR_GUARDED_BY(mu_);
  std::shared_ptr<HttpServer> srv_ VANTOR_GUARDED_BY(mu_);
  // The listener, kept across start requests: a new start hands it the new
  // routes, so the port never closes and no connection is refused.
  std::unique_ptr<HttpListener> listener_ VANTOR_GUARDED_BY(mu_);
  // Whether the current listener serves: set when it starts, cleared when
  // its serving ends (from a loop's thread, which may outlive the listener)
  // unless a newer listener has started since.
  struct Serving {
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> up{false};
  };
  std::shared_ptr<Serving> serving_ = std::make_shared<Serving>();
  // The server that is up, for the readiness check (which must not wait
  // for a start in progress).
  // (A lock, not std::atomic<std::shared_ptr>: ThreadSanitizer does not
  // understand the lock bit the standard library keeps in that pointer.)
  class LiveServer {
   public:
    std::shared_ptr<HttpServer> load() const {
      common::MutexLock lock(mu_);
      return srv_;
    }
    // Whether a server is up, without sharing in its ownership: the
    // readiness check runs under the metrics registry's call lock, and a
    // server whose last owner it were would be destroyed there, removing
    // its tables' registrations, which waits for that very lock.
    bool up() const {
      common::MutexLock lock(mu_);
      return srv_ != nullptr;
    }
    void store(std::shared_ptr<HttpServer> srv) {
      common::MutexLock lock(mu_);
      srv_.swap(srv);
    }

   private:
    mutable common::Mutex mu_;
    std::shared_ptr<HttpServer> srv_ VANTOR_GUARDED_BY(mu_);
  };
  std::shared_ptr<LiveServer> live_ = std::make_shared<LiveServer>();
  framework::metrics::Registration ready_ VANTOR_GUARDED_BY(mu_);
  // Open device connections of every listener, and their figure.
  std::shared_ptr<std::atomic<int64_t>> open_ = std::make_shared<std::atomic<int64_t>>(0);
  framework::metrics::Registration connections_ VANTOR_GUARDED_BY(mu_);
  // The console's captures, shared by every server's handlers (null with
  // the console off), and its route.
  std::shared_ptr<CaptureHub> captures_;
  framework::DiagRoutes::Handle console_ VANTOR_GUARDED_BY(mu_);
};

// The driver the entry hands to the application: `client` attaches the
// platform client's work-table functions to the scripts (empty: none), `port`
// is the listening port of the device HTTP server. Nothing is started yet.
// `opts` carries the listener settings (see settings.h).
std::shared_ptr<HttpServerDriver> NewDriver(ClientAttacher client, int port,
                                            DriverOptions opts = {});

// Attaches the scripts' work-table functions (`client`, `clients`) to each
// executor, calling the platform API client `client` (shared by all
// executors) for `project`. Null `client`: an empty attacher.
ClientAttacher NewClientAttacher(std::shared_ptr<apiclient::TableDataAPI> client,
                                 std::string project);

}  // namespace vantor::driver
