// The "data" command of the script test tool: runs one table of a driver
// instance configuration on a sample request, in-process, through the
// driver's own code (configuration check and merge, routing, the model
// handler, the script executors, point writing with tag conversion), with a
// broker client that records instead of sending.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "vantor_script/raw_request.h"

namespace vantor::tools {

struct DataOptions {
  // Without an instance the script (`script_file`, required then) runs on a
  // table of its own: one run finds the devices (custom ids) and tags its
  // points name, and the run shown is made with a table that has them.
  std::string instance_file;
  std::string table;
  std::string script_file;  // optional with an instance: replaces the table's data script
  SampleRequest request;
  std::string remote = "127.0.0.1:12345";
  std::string project = "default";
  int repeat = 1;
  std::string config_dir;  // optional: settings for the log form
};

// One document per run: {"status", "headers", "body", "messages",
// "hints", "scriptError", "warnings"} (see ScriptSandbox::RunData; the
// Warn and Error lines the run logged); a configuration problem is an
// error.
common::Result<std::vector<common::OrderedJson>> RunData(const DataOptions& opts);

// The "command" command: runs a table's command processing script on a
// platform command for one device, through the driver's own command path,
// and shows the request it builds; with `send` also sends it, runs
// `callback` on the answer and shows the command result.
struct CommandToolOptions {
  // Without an instance the script (`script_file`, required then) runs on a
  // table of its own with the one device `device`.
  std::string instance_file;
  std::string table;
  std::string script_file;  // optional with an instance: replaces the table's command script
  std::string device;       // custom id of the target device
  std::string command;      // the platform command as JSON
  std::string serial = "vantor-script";
  bool send = false;
  std::string project = "default";
  std::string config_dir;  // optional: settings for the log form
};

// {"request", "response", "result", "error", "context"}: what the script
// asked to send, the device's answer and the result (null when the run did
// not get that far), the run's error text (null without one) and the
// entries of the table's context store afterwards. A configuration problem,
// an unknown device or an undecodable command is an error.
common::Result<common::OrderedJson> RunCommand(const CommandToolOptions& opts);

// The "replay" command: a table's data script (`script_file`, else the
// table's own) over a file of exchanges saved from the console, each
// compared with what the driver answered and published then (see
// driver/console/replay.h).
struct ReplayOptions {
  std::string instance_file;
  std::string table;
  std::string script_file;
  std::string exchanges_file;
  std::string project = "default";
  std::string config_dir;
};

// The replay document; `differs` is set when any exchange differs.
common::Result<common::OrderedJson> RunReplay(const ReplayOptions& opts, bool* differs);

// The "serve" command: serves every table of a driver instance
// configuration on a real port through the driver itself (its listener,
// request path, executors and point writing) and publishes to the
// configured broker, until SIGTERM or SIGINT.
struct ServeOptions {
  std::string instance_file;
  int port = 0;
  std::string config_dir;  // optional: framework and script settings
  std::string mqtt;        // optional HOST:PORT: publish to this MQTT broker
  std::string project;     // optional: overrides the configured and the tables' project
  // Optional HTTPS: certificate and key, and a CA for client certificates
  // (over what the configuration's server.tls gives).
  std::string tls_cert, tls_key, tls_client_ca;
};

// Returns only when serving cannot start (the error); after a termination
// signal the process ends with exit code 0.
common::Error Serve(const ServeOptions& opts);

}  // namespace vantor::tools
