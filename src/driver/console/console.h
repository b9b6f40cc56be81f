// The web console for script authors, served on the metrics listener (so
// on 127.0.0.1 unless the operator binds it elsewhere) under "/console":
// a page bundled into the binary and a small JSON and Server-Sent-Events
// API over the running driver. It reads; it never changes the running
// configuration, the tables' context stores or their value caches.
//
//   GET  /console                         the page
//   GET  /console/editor.js               its script editor
//   GET  /console/api/tables              every table being served and its figures
//   GET  /console/api/tables/{id}/traffic the table's last captured exchanges
//   GET  /console/api/tables/{id}/events  new exchanges as they come (SSE, "exchange");
//                                         capture is on while a stream is open
//   GET  /console/api/tables/{id}/script  the table's data and command scripts
//   POST /console/api/tables/{id}/playground  the data script (or an edited one) on a
//                                         sample request, as vantor-script data runs it
//   POST /console/api/tables/{id}/dryrun  the command script on a command, nothing sent
//   POST /console/api/tables/{id}/replay  the data script (or an edited one) over the
//                                         captured exchanges (or the ones given), each
//                                         compared with its answer then (replay.h)
//   GET  /console/api/tables/{id}/traffic?download  the ring as a file of exchanges
//
//   POST /console/api/login               {"token"}: sets the cookie that opens the
//                                         console (with console.token only)
//
// Who may use these routes is `ConsoleAccess`'s to say (access.h).
// POST bodies must be JSON (Content-Type application/json), which a page
// of another site cannot send here without the browser asking first.
// Errors are JSON: {"error": "..."}. Playground and dry runs have the
// table's script limits and run on the listener's worker threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/capture/capture.h"
#include "driver/console/access.h"
#include "driver/table/model_handler.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_registry.h"

namespace vantor::driver {

// The console settings ("console.*").
struct ConsoleOptions {
  bool Enable = true;  // [console.enable]
  CaptureOptions Capture;
  ConsoleAccessOptions Access;
};

// The page (console.html).
std::string_view ConsolePage();
// The page's script editor (console/editor/, bundled at build time).
std::string_view ConsoleEditor();

class Console {
 public:
  using TableMap = std::map<std::string, std::shared_ptr<ModelHandler>>;
  // The tables being served now, by id.
  using Tables = std::function<TableMap()>;

  // The serving application's configuration, with its project and current
  // group.
  using Serving = std::function<framework::Config()>;

  // `registry` (may be null) gives the figures; `sandbox` the handler
  // settings (script limits) of playground and dry runs, which run in an
  // application of their own built from `serving` at each run.
  // `access` says who may use the console; refusals are counted in
  // `registry` too.
  Console(std::shared_ptr<CaptureHub> captures, Tables tables,
          framework::metrics::Registry* registry, HandlerOptions sandbox, Serving serving,
          ConsoleAccessOptions access = {});

  // The answer for a request under "/console".
  std::optional<framework::DiagReply> Serve(const framework::DiagRequest& r);

 private:
  framework::DiagReply TablesReply();
  // `tables`: every table being served (for the sandbox's device tables).
  framework::DiagReply Playground(const ModelHandler& h, const TableMap& tables,
                                  const std::string& body);
  framework::DiagReply DryRun(const ModelHandler& h, const TableMap& tables,
                              const std::string& body);
  framework::DiagReply ReplayReply(const ModelHandler& h, const TableMap& tables,
                                   const std::string& body);

  ConsoleAccess access_;
  std::shared_ptr<CaptureHub> captures_;
  Tables tables_;
  const framework::metrics::Registry* registry_;
  HandlerOptions sandbox_;
  Serving serving_;
};

}  // namespace vantor::driver
