// vantor-script: shows what a table's data processing script does with a
// device request, and what its command processing script does with a
// platform command, before any device is involved; replays saved device
// traffic against an edited script; serves a driver instance without a
// platform.
//
//   vantor-script data [--instance FILE --table ID] [--script FILE]
//       [--request FILE] [--method M] [--url PATH?QUERY]
//       [--header 'Name: value']... [--body TEXT | --body @FILE]
//       [--remote ADDR] [--project P] [--repeat N] [--config DIR]
//   vantor-script command [--instance FILE --table ID] [--script FILE]
//       --device CUSTOMID --command JSON|@FILE [--send] [--serial SN]
//       [--project P] [--config DIR]
//   vantor-script replay --instance FILE --table ID [--script FILE]
//       --exchanges FILE [--project P] [--config DIR]
//   vantor-script serve --instance FILE --port N [--config DIR] [--mqtt HOST:PORT]
//       [--project P]
//
// Prints one JSON document on standard output ("data": a JSON array of N
// documents with --repeat). Log lines, hints about the script's answer and
// the source line an error points at go to standard error. Exit code 0
// when the script ran, 1 for a configuration or usage problem; "replay"
// exits 3 when an exchange differs.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/build_info.h"
#include "common/json.h"
#include "framework/host/signals.h"
#include "script/engine.h"
#include "vantor_script/raw_request.h"
#include "vantor_script/run.h"

namespace {

using namespace vantor;

const char* kDataUsage =
    "usage: vantor-script data [--instance FILE --table ID] [--script FILE]\n"
    "           [--request FILE] [--method M] [--url PATH?QUERY]\n"
    "           [--header 'Name: value']... [--body TEXT | --body @FILE]\n"
    "           [--remote ADDR] [--project P] [--repeat N] [--config DIR]\n"
    "\n"
    "Runs a data processing script on one request, given as a raw HTTP/1.1\n"
    "request file (--request) or by flags (default method GET, url /vantor),\n"
    "and prints the answer, the messages that would be published, hints about\n"
    "the answer, the run's error and its Warn and Error lines as JSON.\n"
    "\n"
    "  --instance FILE  driver instance configuration; --table ID names the table\n"
    "  --script FILE    the data script to run (instead of the table's); without\n"
    "                   --instance, on a table of its own that has the devices and\n"
    "                   tags the script's points name (found by a first, quiet run)\n"
    "  --repeat N       run N times through the same handler (value-cache rules)\n"
    "  --remote ADDR    client address (default 127.0.0.1:12345)\n"
    "  --project P      project in the topics (default \"default\")\n"
    "  --config DIR     the settings file of DIR (log form, script limits)\n";

const char* kCommandUsage =
    "usage: vantor-script command [--instance FILE --table ID] [--script FILE]\n"
    "           --device CUSTOMID --command JSON|@FILE [--send] [--serial SN]\n"
    "           [--project P] [--config DIR]\n"
    "\n"
    "Runs a command processing script on the platform command JSON for the\n"
    "device with custom id CUSTOMID and prints the request it would send; with\n"
    "--send it sends it, runs callback on the answer and prints the answer and\n"
    "the command result.\n"
    "\n"
    "  --script FILE  the command script to run (instead of the table's);\n"
    "                 without --instance, on a table of its own with that device\n"
    "  --serial SN    the command's serial number (default vantor-script)\n";

const char* kReplayUsage =
    "usage: vantor-script replay --instance FILE --table ID [--script FILE]\n"
    "           --exchanges FILE [--project P] [--config DIR]\n"
    "\n"
    "Runs the table's data script (or the one of --script) on every request of\n"
    "a file of exchanges saved from the console (its \"Download\" of the traffic,\n"
    "or GET /console/api/tables/ID/traffic) and shows, per exchange, what\n"
    "differs from what the driver answered and published then: status, body,\n"
    "headers and points. Nothing is published. Exit code 3 when an exchange\n"
    "differs, 0 when none does.\n";

const char* kServeUsage =
    "usage: vantor-script serve --instance FILE --port N [--config DIR]\n"
    "           [--mqtt HOST:PORT] [--project P]\n"
    "           [--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]]\n"
    "\n"
    "Serves every table of FILE on port N (0: a free one) through the driver's\n"
    "own listener and request path and publishes the points to the configured\n"
    "broker (--mqtt: that MQTT broker) until SIGTERM or SIGINT. --tls-cert and\n"
    "--tls-key serve HTTPS with that certificate and key; --tls-client-ca asks\n"
    "devices for a client certificate signed by that CA.\n";

const char* kUsage =
    "usage: vantor-script data|command|replay|serve [flags]   (--help after a command: its flags)\n"
    "       vantor-script --version\n"
    "\n"
    "data:    a data processing script on one request\n"
    "command: a command processing script on one platform command\n"
    "replay:  a data script over saved device traffic, compared with the answers then\n"
    "serve:   every table of a driver instance on a real port\n";

// The usage of the command being read, for --help and usage errors.
const char* current_usage = kUsage;

// Where the JSON document (and a --help text) goes: see
// KeepStdoutForTheDocument.
std::FILE* document_out = stdout;

[[noreturn]] void Fail(const std::string& msg) {
  std::fprintf(stderr, "vantor-script: %s\n", msg.c_str());
  std::exit(1);
}

struct Flag {
  std::string name;
  std::string value;
};

// Reads the flag at args[i] ("--name value" or "--name=value") and moves i
// past its value. A flag listed in `switches` takes no value.
Flag NextFlag(const std::vector<std::string>& args, size_t& i,
              std::initializer_list<std::string_view> switches = {}) {
  const std::string& a = args[i];
  if (a == "--help" || a == "-h") {
    std::fputs(current_usage, document_out);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (a.rfind("--", 0) != 0) Fail("多余的参数 " + a + "\n" + current_usage);
  Flag f{a.substr(2), ""};
  for (std::string_view s : switches) {
    if (f.name == s) return f;
  }
  if (size_t eq = f.name.find('='); eq != std::string::npos) {
    f.value = f.name.substr(eq + 1);
    f.name.resize(eq);
  } else {
    if (i + 1 >= args.size()) Fail("参数 --" + f.name + " 缺少值");
    f.value = args[++i];
  }
  return f;
}

std::string ReadFileOrFail(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(std::string("无法读取") + what + " " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Where the JSON document goes: the standard output the tool was started
// with. Everything else the process would print on standard output (the
// scripts' console.log above all) goes to standard error instead, so that
// standard output holds the one document and nothing else.
void KeepStdoutForTheDocument() {
  std::fflush(stdout);
  int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) return;
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(f);
    return;
  }
  document_out = f;
}

// For people at a terminal, on standard error: the source line a run's
// error points at, and the hints about its answer.
void Explain(const common::OrderedJson& doc) {
  if (!doc.is_object()) return;
  if (auto e = doc.find("scriptError"); e != doc.end() && e->is_object()) {
    std::string text = e->value("text", "");
    std::fprintf(stderr, "vantor-script: 脚本出错: %s\n", text.substr(0, text.find('\n')).c_str());
    if (e->contains("excerpt")) {
      std::fprintf(stderr, "%s\n", (*e)["excerpt"].get<std::string>().c_str());
    }
  }
  if (auto h = doc.find("hints"); h != doc.end() && h->is_array()) {
    for (const auto& hint : *h)
      std::fprintf(stderr, "vantor-script: hint: %s\n", hint.get<std::string>().c_str());
  }
}

// Prints a document and ends the process with `code`.
[[noreturn]] void Print(const common::OrderedJson& doc, int code = 0) {
  common::Result<std::string> out = common::EncodeJSON(doc);
  if (!out.ok()) Fail(out.error().Text());
  std::fflush(stdout);
  std::fwrite(out.value().data(), 1, out.value().size(), document_out);
  std::fputc('\n', document_out);
  std::fflush(nullptr);
  // Executors and the engine hold threads that need no orderly teardown.
  std::_Exit(code);
}

// Stores `value` into the field named `name` among `fields` (flags that take
// their text as it is); false when `name` is none of them.
bool TextFlag(const std::string& name, const std::string& value,
              std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (const auto& [flag, field] : fields) {
    if (name == flag) {
      *field = value;
      return true;
    }
  }
  return false;
}

[[noreturn]] void UnknownFlag(const std::string& name) {
  Fail("未知参数 --" + name + "\n" + current_usage);
}

int ServeMain(const std::vector<std::string>& args) {
  current_usage = kServeUsage;
  tools::ServeOptions opts;
  bool has_port = false;
  for (size_t i = 1; i < args.size(); ++i) {
    auto [name, value] = NextFlag(args, i);
    if (TextFlag(name, value,
                 {{"instance", &opts.instance_file},
                  {"config", &opts.config_dir},
                  {"mqtt", &opts.mqtt},
                  {"project", &opts.project},
                  {"tls-cert", &opts.tls_cert},
                  {"tls-key", &opts.tls_key},
                  {"tls-client-ca", &opts.tls_client_ca}})) {
      continue;
    }
    if (name != "port") UnknownFlag(name);
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < 0 || n > 65535) Fail("--port 应为端口号: " + value);
    opts.port = static_cast<int>(n);
    has_port = true;
  }
  if (opts.instance_file.empty()) Fail("缺少 --instance");
  if (!has_port) Fail("缺少 --port");
  common::Error err = tools::Serve(opts);
  Fail(err.Text());
}

// --script and --instance/--table: a table of the instance (its script
// replaced when --script is given), or the tool's own table for the script.
void CheckTableFlags(const std::string& instance, const std::string& table,
                     const std::string& script) {
  if (instance.empty() && script.empty()) Fail("缺少 --instance (与 --table) 或 --script");
  if (!instance.empty() && table.empty()) Fail("缺少 --table");
  if (instance.empty() && !table.empty()) Fail("--table 需要 --instance");
}

int CommandMain(const std::vector<std::string>& args) {
  current_usage = kCommandUsage;
  tools::CommandToolOptions opts;
  bool has_command = false;
  for (size_t i = 1; i < args.size(); ++i) {
    auto [name, value] = NextFlag(args, i, {"send"});
    if (name == "send") {
      opts.send = true;
      continue;
    }
    if (TextFlag(name, value,
                 {{"instance", &opts.instance_file},
                  {"table", &opts.table},
                  {"script", &opts.script_file},
                  {"device", &opts.device},
                  {"serial", &opts.serial},
                  {"project", &opts.project},
                  {"config", &opts.config_dir}})) {
      continue;
    }
    if (name != "command") UnknownFlag(name);
    opts.command =
        !value.empty() && value[0] == '@' ? ReadFileOrFail(value.substr(1), "指令文件") : value;
    has_command = true;
  }
  CheckTableFlags(opts.instance_file, opts.table, opts.script_file);
  if (opts.device.empty()) Fail("缺少 --device");
  if (!has_command) Fail("缺少 --command");
  auto doc = tools::RunCommand(opts);
  if (!doc.ok()) Fail(doc.error().Text());
  Print(doc.value());
}

int ReplayMain(const std::vector<std::string>& args) {
  current_usage = kReplayUsage;
  tools::ReplayOptions opts;
  for (size_t i = 1; i < args.size(); ++i) {
    auto [name, value] = NextFlag(args, i);
    if (!TextFlag(name, value,
                  {{"instance", &opts.instance_file},
                   {"table", &opts.table},
                   {"script", &opts.script_file},
                   {"exchanges", &opts.exchanges_file},
                   {"project", &opts.project},
                   {"config", &opts.config_dir}})) {
      UnknownFlag(name);
    }
  }
  if (opts.instance_file.empty()) Fail("缺少 --instance");
  if (opts.table.empty()) Fail("缺少 --table");
  if (opts.exchanges_file.empty()) Fail("缺少 --exchanges");
  bool differs = false;
  auto doc = tools::RunReplay(opts, &differs);
  if (!doc.ok()) Fail(doc.error().Text());
  const auto& counts = doc.value()["counts"];
  std::fprintf(stderr, "vantor-script: replay: %d exchanges, %d the same, %d differ, %d skipped\n",
               counts["total"].get<int>(), counts["same"].get<int>(), counts["differs"].get<int>(),
               counts["skipped"].get<int>());
  for (const auto& e : doc.value()["exchanges"]) {
    if (e["outcome"] != "differs") continue;
    std::string what;
    for (const auto& d : e["differences"])
      what += (what.empty() ? "" : ", ") + d["what"].get<std::string>();
    std::fprintf(stderr, "vantor-script: replay: #%d %s %s differs: %s\n", e["seq"].get<int>(),
                 e["method"].get<std::string>().c_str(), e["target"].get<std::string>().c_str(),
                 what.c_str());
  }
  Print(doc.value(), differs ? 3 : 0);
}

int DataMain(const std::vector<std::string>& args) {
  current_usage = kDataUsage;
  tools::DataOptions opts;
  std::string request_file;
  bool by_flags = false;
  bool repeat_given = false;
  opts.request.Target = "/vantor";
  for (size_t i = 1; i < args.size(); ++i) {
    auto [name, value] = NextFlag(args, i);
    if (TextFlag(name, value,
                 {{"instance", &opts.instance_file},
                  {"table", &opts.table},
                  {"script", &opts.script_file},
                  {"request", &request_file},
                  {"remote", &opts.remote},
                  {"project", &opts.project},
                  {"config", &opts.config_dir}})) {
      continue;
    }
    if (name == "method") {
      opts.request.Method = value;
      by_flags = true;
    } else if (name == "url") {
      if (value.empty() || value[0] != '/') Fail("--url 应以 / 开头: " + value);
      opts.request.Target = value;
      by_flags = true;
    } else if (name == "header") {
      auto h = tools::ParseHeaderLine(value);
      if (!h.ok()) Fail(h.error().Text());
      opts.request.Headers.push_back(h.value());
      by_flags = true;
    } else if (name == "body") {
      opts.request.Body =
          !value.empty() && value[0] == '@' ? ReadFileOrFail(value.substr(1), "请求体文件") : value;
      by_flags = true;
    } else if (name == "repeat") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 100000)
        Fail("--repeat 应为正整数: " + value);
      opts.repeat = static_cast<int>(n);
      repeat_given = true;
    } else {
      UnknownFlag(name);
    }
  }
  CheckTableFlags(opts.instance_file, opts.table, opts.script_file);
  if (!request_file.empty()) {
    if (by_flags) Fail("--request 不能与 --method/--url/--header/--body 同时使用");
    auto r = tools::ParseRawRequest(ReadFileOrFail(request_file, "请求文件"));
    if (!r.ok()) Fail("请求文件 " + request_file + " 无效: " + r.error().Text());
    opts.request = std::move(r.value());
  }

  auto docs = tools::RunData(opts);
  if (!docs.ok()) Fail(docs.error().Text());
  for (const auto& d : docs.value()) Explain(d);
  Print(repeat_given ? common::OrderedJson(docs.value()) : docs.value().front());
}

}  // namespace

int main(int argc, char** argv) {
  if (common::IsVersionRequest(argc, argv)) {
    std::fputs(common::VersionText("vantor-script", script::V8Version()).c_str(), stdout);
    return 0;
  }
  framework::BlockTerminationSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 1 : 0;
  }
  if (args[0] == "serve") return ServeMain(args);
  KeepStdoutForTheDocument();
  if (args[0] == "command") return CommandMain(args);
  if (args[0] == "replay") return ReplayMain(args);
  if (args[0] == "data") return DataMain(args);
  Fail("未知命令 " + args[0] + "\n" + kUsage);
}
