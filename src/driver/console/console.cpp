/*
 * Routes requests under "/console" to the page, its editor or the JSON API. Serve asks access_
 * first, then matches the path, looks the table up in a snapshot of the served tables and passes
 * on to a reply builder. Plain reads are answered at once, and live events through a stream tied
 * to a capture watcher. Playground, replay and dry run check the body first and return a deferred
 * reply, whose closure owns copies of what it needs because it runs after Serve's locals are gone.
 * Each such run builds its own sandbox application over a recording message queue.
 */
#include "driver/console/console.h"

#include <vector>

#include "driver/console/replay.h"
#include "driver/console/sandbox.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_registry.h"
#include "framework/points/writer.h"
#include "logger/logger.h"

extern "C" {
// The editor's bundle, embedded by the build (console_editor.S).
extern const char vantor_console_editor_begin[];
extern const char vantor_console_editor_end[];
}

namespace vantor::driver {

// The symbols mark the bundle's first byte and the one past its last, so their difference is its
// length and no closing zero is needed. The view refers to the binary's own data and stays valid
// while the program runs.
std::string_view ConsoleEditor() {
  return std::string_view(
      vantor_console_editor_begin,
      static_cast<size_t>(vantor_console_editor_end - vantor_console_editor_begin));
}

namespace {

using framework::DiagReply;
using framework::DiagRequest;

std::string Dump(const common::OrderedJson& j) {
  // Bodies and script output may hold bytes that are not UTF-8.
  return j.dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace);
}

DiagReply JsonReply(int status, const common::OrderedJson& j) {
  return DiagReply{status, "application/json; charset=utf-8", Dump(j) + "\n"};
}

DiagReply ErrorReply(int status, const std::string& text) {
  common::OrderedJson j;
  j["error"] = text;
  return JsonReply(status, j);
}

// The failure kinds as the figures name them, and as the console does.
const std::pair<const char*, const char*> kFailureKinds[] = {{"throw", "throw"},
                                                             {"time_limit", "timeLimit"},
                                                             {"heap_limit", "heapLimit"},
                                                             {"bad_answer", "badAnswer"}};

// Empty when the label is absent, so AddFigures passes over series that carry no "table" label.
std::string Label(const prometheus::ClientMetric& m, const std::string& name) {
  for (const auto& l : m.label) {
    if (l.name == name) return l.value;
  }
  return {};
}

// Reads a counter or a gauge alike: a series fills one of them, and a counter at zero falls
// through to an unset gauge, which is zero as well.
double Value(const prometheus::ClientMetric& m) {
  if (m.counter.value != 0) return m.counter.value;
  return m.gauge.value;
}

// The figures /metrics has for one table.
void AddFigures(common::OrderedJson& t, const std::string& table,
                const std::vector<prometheus::MetricFamily>& families) {
  // The zeros are set beforehand so that the page finds these keys even when a series does not
  // exist yet or there is no registry.
  common::OrderedJson executors;
  executors["idle"] = 0;
  executors["busy"] = 0;
  common::OrderedJson requests = common::OrderedJson::array();
  common::OrderedJson failures, command_failures;
  for (const auto& [metric, name] : kFailureKinds) {
    failures[name] = 0;
    command_failures[name] = 0;
  }
  double queue = 0;
  for (const auto& f : families) {
    for (const auto& m : f.metric) {
      // The families hold the series of all tables together; this picks out those of one.
      if (Label(m, "table") != table) continue;
      if (f.name == "vantor_requests_total") {
        common::OrderedJson one;
        one["method"] = Label(m, "method");
        std::string status = Label(m, "status");
        one["status"] = std::atoi(status.c_str());
        one["count"] = static_cast<uint64_t>(m.counter.value);
        requests.push_back(std::move(one));
      } else if (f.name == "vantor_script_failures_total") {
        std::string kind = Label(m, "kind");
        // Translates the metric's spelling to the console's: "time_limit" is stored under
        // "timeLimit". A kind that is not in the list is left out.
        for (const auto& [metric, name] : kFailureKinds) {
          if (kind != metric) continue;
          // Failures whose script label is anything but "command" count as the data script's.
          auto& into = Label(m, "script") == "command" ? command_failures : failures;
          into[name] = static_cast<uint64_t>(m.counter.value);
        }
      } else if (f.name == "vantor_script_executors") {
        // The state label is itself the key, so "idle" and "busy" overwrite the zeros set above.
        executors[Label(m, "state")] = static_cast<uint64_t>(Value(m));
      } else if (f.name == "vantor_request_queue_length") {
        queue = Value(m);
      }
    }
  }
  t["executors"] = std::move(executors);
  t["queue"] = static_cast<uint64_t>(queue);
  t["requests"] = std::move(requests);
  t["failures"] = std::move(failures);
  t["commandFailures"] = std::move(command_failures);
}

// Every device of every table, as a start request records it.
std::vector<std::pair<std::string, std::string>> DeviceTables(
    const std::map<std::string, std::shared_ptr<ModelHandler>>& tables) {
  // Pairs run from device to table: a table "t1" with devices "a" and "b" gives {"a", "t1"} and
  // {"b", "t1"}.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [id, h] : tables) {
    for (const auto& d : h->config().Devices) pairs.emplace_back(d.Id, id);
  }
  return pairs;
}

// A sandbox for `model` with its own recording application.
common::Result<std::unique_ptr<ScriptSandbox>> NewSandbox(
    const Model& model, const std::vector<std::pair<std::string, std::string>>& pairs,
    const HandlerOptions& opts, const framework::Config& config) {
  // One queue object goes to both the application and the sandbox, so that what scripts publish
  // through the first can be read back through the second. A new one for each run keeps runs from
  // seeing each other's messages.
  auto mq = std::make_shared<CaptureMQ>();
  auto app = framework::NewDetachedApp(config, mq);
  VANTOR_RETURN_IF_ERROR(app);
  return ScriptSandbox::New(std::move(app.value()), mq, model, pairs, opts);
}

// The request of a playground run: {"method", "target", "headers", "body"};
// a header's value is a text or a list of texts.
common::Result<SampleRequest> ParseSample(const common::Json& j) {
  SampleRequest s;
  // Stays in force when "method" is missing, empty or not a text; none of these is an error.
  s.Method = "POST";
  // Also the way out for a body without "request", for which the caller passes a null value.
  if (!j.is_object()) return common::Error("request: an object is expected");
  if (auto it = j.find("method");
      it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
    s.Method = it->get<std::string>();
  }
  auto target = j.find("target");
  // The order matters: the type and emptiness tests must come before the first character is read.
  if (target == j.end() || !target->is_string() || target->get<std::string>().empty() ||
      target->get<std::string>()[0] != '/') {
    return common::Error("request.target: a path starting with \"/\" is expected");
  }
  s.Target = target->get<std::string>();
  // A null counts as absent, here and for the body. A list repeats the name: {"Accept": ["a",
  // "b"]} adds two Accept entries, in that order.
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return common::Error("request.headers: an object is expected");
    for (const auto& [name, value] : it->items()) {
      if (value.is_string()) {
        s.Headers.emplace_back(name, value.get<std::string>());
      } else if (value.is_array()) {
        for (const auto& v : value) {
          if (!v.is_string()) return common::Error("request.headers." + name + ": texts expected");
          s.Headers.emplace_back(name, v.get<std::string>());
        }
      } else {
        return common::Error("request.headers." + name + ": a text or a list of texts is expected");
      }
    }
  }
  if (auto it = j.find("body"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return common::Error("request.body: a text is expected");
    s.Body = it->get<std::string>();
  }
  return s;
}

// "tables/{id}/rest" -> {id, rest}
std::pair<std::string, std::string> SplitTablePath(std::string_view path) {
  // Splits at the first slash only: "t1/traffic" gives {"t1", "traffic"}, "t1/a/b" gives {"t1",
  // "a/b"}, and "t1" or "t1/" gives an empty rest, which matches no endpoint.
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

Console::Console(std::shared_ptr<CaptureHub> captures, Tables tables,
                 framework::metrics::Registry* registry, HandlerOptions sandbox, Serving serving,
                 ConsoleAccessOptions access)
    : access_(std::move(access), registry),
      captures_(std::move(captures)),
      tables_(std::move(tables)),
      registry_(registry),
      sandbox_(std::move(sandbox)),
      serving_(std::move(serving)) {
  // Sandbox handlers get these options, and with the hub left in them trial runs could be recorded
  // among the devices' real traffic. Later runs copy sandbox_, so clearing it once here is enough.
  sandbox_.Captures = nullptr;
}

// The returned optional holds a reply on every path, since unknown pages, tables and endpoints are
// answered with a 404 of their own.
std::optional<DiagReply> Console::Serve(const DiagRequest& r) {
  // Must stay ahead of the routing: it also handles the login, and it keeps callers without the
  // token from learning which tables exist.
  if (auto refused = access_.Check(r)) return refused;
  if (r.path == "/console" || r.path == "/console/") {
    if (r.method != "GET") return ErrorReply(405, "GET only");
    return DiagReply{200, "text/html; charset=utf-8", std::string(ConsolePage())};
  }
  if (r.path == "/console/editor.js") {
    if (r.method != "GET") return ErrorReply(405, "GET only");
    return DiagReply{200, "text/javascript; charset=utf-8", std::string(ConsoleEditor())};
  }
  constexpr std::string_view kApi = "/console/api/";
  if (!r.path.starts_with(kApi)) return ErrorReply(404, "no such page");
  std::string_view rest = std::string_view(r.path).substr(kApi.size());
  if (rest == "tables") {
    if (r.method != "GET") return ErrorReply(405, "GET only");
    return TablesReply();
  }
  constexpr std::string_view kTables = "tables/";
  if (!rest.starts_with(kTables)) return ErrorReply(404, "no such endpoint");
  auto [id, what] = SplitTablePath(rest.substr(kTables.size()));
  // Fetched once per request. The map's shared pointers keep the handlers alive until Serve
  // returns, even if the set of served tables changes meanwhile; h below refers into this map.
  auto tables = tables_();
  auto it = tables.find(id);
  if (it == tables.end()) return ErrorReply(404, "no table " + id + " is being served");
  const std::shared_ptr<ModelHandler>& h = it->second;

  // The three endpoints that run scripts. The method is checked before the name is known to be
  // valid, so an unknown endpoint answers 405 to a POST and 404 to a GET.
  const bool post = what == "playground" || what == "dryrun" || what == "replay";
  if (post) {
    if (r.method != "POST") return ErrorReply(405, "POST only");
    if (!r.content_type.starts_with("application/json")) {
      return ErrorReply(415, "the body must be JSON (Content-Type: application/json)");
    }
  } else if (r.method != "GET") {
    return ErrorReply(405, "GET only");
  }

  if (what == "traffic") {
    common::OrderedJson j;
    j["exchanges"] = common::OrderedJson::array();
    for (const auto& e : captures_->For(id)->Snapshot()) j["exchanges"].push_back(e->ToJSON());
    DiagReply reply = JsonReply(200, j);
    // ?download: the same as a file of exchanges (vantor-script replay reads it).
    if (r.query == "download" || r.query.starts_with("download=")) {
      reply.headers.emplace_back("Content-Disposition",
                                 "attachment; filename=\"exchanges-" + id + ".json\"");
    }
    return reply;
  }
  if (what == "events") {
    DiagReply reply;
    // Runs when the stream is opened. The closure shares ownership of the capture, so the capture
    // outlives this request.
    reply.stream = [capture = captures_->For(id)](std::shared_ptr<framework::DiagStream> s) {
      // A strong pointer in the watcher would close a cycle: the stream holds its close callback,
      // that holds the watch, and the watch holds the watcher. Neither would then be freed by
      // dropping the other references.
      std::weak_ptr<framework::DiagStream> weak = s;
      std::shared_ptr<TrafficCapture::Watch> watch =
          TrafficCapture::AddWatcher(capture, [weak](const std::shared_ptr<const Exchange>& e) {
            // An exchange that arrives after the stream is gone is dropped. The result of Send is
            // ignored because the close callback does the cleaning up.
            if (auto stream = weak.lock()) (void)stream->Send("exchange", Dump(e->ToJSON()));
          });
      // The watch (and with it the capture) ends with the stream.
      s->OnClose([watch]() mutable { watch.reset(); });
    };
    return reply;
  }
  if (what == "script") {
    common::OrderedJson j;
    j["data"] = h->config().Config.Settings.ParseScript;
    j["command"] = h->config().Config.Settings.CommandScript;
    return JsonReply(200, j);
  }
  // The builders take the handler and the map by reference, so they may use them only before
  // returning; their deferred closures must copy.
  if (what == "playground") return Playground(*h, tables, r.body);
  if (what == "dryrun") return DryRun(*h, tables, r.body);
  if (what == "replay") return ReplayReply(*h, tables, r.body);
  return ErrorReply(404, "no such endpoint");
}

DiagReply Console::TablesReply() {
  auto tables = tables_();
  std::vector<prometheus::MetricFamily> families;
  // Collected once for the whole list, so all tables' figures come from the same reading. Without
  // a registry the list stays empty and the figures are zero.
  if (registry_ != nullptr) families = registry_->Collect();
  common::OrderedJson list = common::OrderedJson::array();
  for (const auto& [id, h] : tables) {
    const Model& m = h->config();
    const Settings& s = m.Config.Settings;
    common::OrderedJson t;
    t["id"] = id;
    std::string path(s.Path);
    // Shows the full route whichever way the path was configured: one that already starts with the
    // driver's prefix is kept, another gets it put in front.
    t["route"] = path.starts_with(kDriverPrefix) ? path : std::string(kDriverPrefix) + path;
    t["prefix"] = s.IsPrefix;
    t["methods"] = s.Method;
    common::OrderedJson devices = common::OrderedJson::array();
    for (const auto& d : m.Devices) {
      common::OrderedJson one;
      one["id"] = d.Id;
      one["customId"] = d.Config.Settings.CustomId;
      devices.push_back(std::move(one));
    }
    t["devices"] = std::move(devices);
    common::OrderedJson commands = common::OrderedJson::array();
    for (const auto& c : m.Config.Commands) commands.push_back(c.Name);
    t["commands"] = std::move(commands);
    AddFigures(t, id, families);
    auto capture = captures_->For(id);
    common::OrderedJson c;
    c["watchers"] = capture->watchers();
    c["always"] = capture->options().Always;
    c["held"] = capture->held();
    c["ring"] = capture->options().Ring;
    t["capture"] = std::move(c);
    list.push_back(std::move(t));
  }
  common::OrderedJson j;
  j["tables"] = std::move(list);
  return JsonReply(200, j);
}

// Answers a bad body with 400 at once and leaves the run to the deferred closure. A sandbox that
// cannot be built is reported with status 200 and the reason in "error", so the page still
// receives the log lines.
DiagReply Console::Playground(const ModelHandler& h, const TableMap& tables,
                              const std::string& body) {
  common::Json in = common::Json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return ErrorReply(400, "the body is not a JSON object");
  auto sample = ParseSample(in.value("request", common::Json()));
  if (!sample.ok()) return ErrorReply(400, sample.error().Text());
  // A copy, so an edited script replaces only this run's data script and the running handler keeps
  // its own.
  Model model = h.config();
  if (auto it = in.find("script"); it != in.end() && !it->is_null()) {
    if (!it->is_string()) return ErrorReply(400, "script: a text is expected");
    model.Config.Settings.ParseScript = it->get<std::string>();
  }
  DiagReply reply;
  // Everything is captured by value. The configuration and the device pairs are read now, not when
  // the run starts, since the map they come from ends with the request.
  reply.deferred = [model = std::move(model), pairs = DeviceTables(tables),
                    sample = std::move(sample.value()), opts = sandbox_, config = serving_()]() {
    // Opened before the sandbox is built, so that it spans both the loading of the script and its
    // run.
    logger::LogTap logs;
    common::OrderedJson doc;
    auto sandbox = NewSandbox(model, pairs, opts, config);
    if (!sandbox.ok()) {
      doc["error"] = sandbox.error().Text();
    } else {
      doc = sandbox.value()->RunData(sample, "127.0.0.1:0");
      // Set after the run because assigning RunData's result replaces the whole document; "logs"
      // below is added last for the same reason.
      doc["error"] = "";
    }
    doc["logs"] = logs.Take();
    return JsonReply(200, doc);
  };
  return reply;
}

// Takes an edited script as the playground does, but runs it over many exchanges: those in the
// body or, without them, the table's captured ones.
DiagReply Console::ReplayReply(const ModelHandler& h, const TableMap& tables,
                               const std::string& body) {
  common::Json in = common::Json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return ErrorReply(400, "the body is not a JSON object");
  Model model = h.config();
  if (auto it = in.find("script"); it != in.end() && !it->is_null()) {
    if (!it->is_string()) return ErrorReply(400, "script: a text is expected");
    model.Config.Settings.ParseScript = it->get<std::string>();
  }
  common::Json exchanges = common::Json::array();
  // A missing or null list means the captured exchanges; an empty list is taken as given and
  // replays nothing.
  if (auto it = in.find("exchanges"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return ErrorReply(400, "exchanges: a list of exchanges is expected");
    exchanges = *it;
  } else {
    // The snapshot is taken before the run is deferred, so exchanges captured in between are not
    // part of it.
    for (const auto& e : captures_->For(model.Id)->Snapshot()) {
      exchanges.push_back(common::Json::parse(e->ToJSON().dump()));
    }
  }
  DiagReply reply;
  // The hub's capture options are copied along because Replay takes them as well. Unlike the other
  // two runs, this one opens no log tap.
  reply.deferred = [model = std::move(model), pairs = DeviceTables(tables),
                    exchanges = std::move(exchanges), opts = sandbox_, config = serving_(),
                    capture = captures_->options()]() {
    auto sandbox = NewSandbox(model, pairs, opts, config);
    if (!sandbox.ok()) {
      common::OrderedJson doc;
      doc["error"] = sandbox.error().Text();
      return JsonReply(200, doc);
    }
    common::OrderedJson doc = Replay(*sandbox.value(), exchanges, capture);
    doc["error"] = "";
    return JsonReply(200, doc);
  };
  return reply;
}

// Runs the table's own command script; the body cannot replace it. Unlike the playground, a
// sandbox or a command that fails is answered with 400 and no log lines.
DiagReply Console::DryRun(const ModelHandler& h, const TableMap& tables, const std::string& body) {
  common::Json in = common::Json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return ErrorReply(400, "the body is not a JSON object");
  auto device = in.find("device");
  if (device == in.end() || !device->is_string() || device->get<std::string>().empty()) {
    return ErrorReply(400, "device: the custom id or id of a device of the table is expected");
  }
  std::string command;
  auto cmd = in.find("command");
  if (cmd == in.end() || cmd->is_null()) return ErrorReply(400, "command: a command is expected");
  // A text is passed without its quotes and any other JSON value as its compact text: "on" arrives
  // as on, and {"on": true} as {"on":true}.
  command = cmd->is_string() ? cmd->get<std::string>() : cmd->dump();
  // Used when "serial" is missing, empty or not a text.
  std::string serial = "console";
  if (auto it = in.find("serial");
      it != in.end() && it->is_string() && !it->get<std::string>().empty()) {
    serial = it->get<std::string>();
  }
  DiagReply reply;
  // The device's text is copied out because the iterator points into the parsed body, which is
  // gone when the closure runs.
  reply.deferred = [model = h.config(), pairs = DeviceTables(tables),
                    device = device->get<std::string>(), serial, command, opts = sandbox_,
                    config = serving_()]() {
    logger::LogTap logs;
    auto sandbox = NewSandbox(model, pairs, opts, config);
    if (!sandbox.ok()) return ErrorReply(400, sandbox.error().Text());
    // Nothing is to be sent; even a publish would only reach the sandbox's recording queue.
    auto run = sandbox.value()->RunCommand(device, serial, command, /*send=*/false);
    if (!run.ok()) return ErrorReply(400, run.error().Text());
    common::OrderedJson doc = std::move(run.value());
    // Indexing adds a null when the key is missing, so a missing and a null error both become "",
    // while an error text from the run is kept.
    if (doc["error"].is_null()) doc["error"] = "";
    doc["logs"] = logs.Take();
    return JsonReply(200, doc);
  };
  return reply;
}

}  // namespace vantor::driver
