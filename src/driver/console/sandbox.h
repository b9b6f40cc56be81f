// One table's scripts run apart from any serving driver, through the
// driver's own code (routing, the model handler, the script executors,
// point writing with tag conversion): the script test tool's "data" and
// "command" and the console's playground and command dry run.
//
// The sandbox has an HTTP server with only that table registered, one
// executor, and an application whose broker client records instead of
// sending (see capture_mq.h), so a run publishes nothing and changes
// nothing of a running driver: its context store and value cache are its
// own. Runs of one sandbox happen one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "driver/config/model.h"
#include "driver/console/capture_mq.h"
#include "driver/table/table_routes.h"
#include "framework/host/app.h"

namespace vantor::driver {

// A device request to run a data script on.
struct SampleRequest {
  std::string Method = "GET";
  std::string Target = "/";  // path and query, as sent
  std::string Proto = "HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, names as written
  std::string Body;
};

// A run's error for people: {"text"} and, when it points into the
// script's source, "script", "line", "column" and "excerpt" (the source
// line with a caret under the column); null for no error.
common::OrderedJson ScriptErrorJSON(const common::Error& err);

class ScriptSandbox {
 public:
  // Registers the table `merged` (its configuration checked and merged) on
  // a server of `app`, whose broker client is `mq`. `device_tables` tells
  // which device belongs to which table (as a start request records it).
  // `handler` gives the script limits; the pool keeps one executor.
  static common::Result<std::unique_ptr<ScriptSandbox>> New(
      std::shared_ptr<framework::App> app, std::shared_ptr<CaptureMQ> mq, const Model& merged,
      const std::vector<std::pair<std::string, std::string>>& device_tables,
      HandlerOptions handler);

  // One run of the data script on `req` from `remote`: {"status",
  // "headers", "body", "messages", "hints", "scriptError"} with the topic
  // and payload of each message the run would have published, what looks
  // wrong in the script's answer (lint.h) and, when the run failed, its
  // error (see ScriptErrorJSON).
  // `answer`, when given, gets the handler's return value as a host value.
  common::OrderedJson RunData(const SampleRequest& req, const std::string& remote,
                              common::Json* answer = nullptr);

  // The command script on the platform command `command` (JSON) for the
  // device whose custom id is `device` (else whose id it is): {"request", "response", "result",
  // "error", "context"} (see vantor-script command); with `send` false
  // nothing is sent and "response" and "result" are left out. An unknown
  // device or an undecodable command is an error.
  common::Result<common::OrderedJson> RunCommand(const std::string& device,
                                                 const std::string& serial,
                                                 const std::string& command, bool send);

  const Model& model() const { return merged_; }

 private:
  ScriptSandbox() = default;

  std::shared_ptr<framework::App> app_;
  std::shared_ptr<CaptureMQ> mq_;
  Model merged_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;  // one run at a time
};

}  // namespace vantor::driver
