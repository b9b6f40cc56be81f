// vantor-script: shows what a table's data processing script does with a
// device request, and what its command processing script does with a
// platform command, before any device is involved.
//
//   vantor-script data --instance FILE --table ID [--request FILE]
//       [--method M] [--url PATH?QUERY] [--header 'Name: value']...
//       [--body TEXT | --body @FILE] [--remote ADDR] [--project P]
//       [--repeat N] [--config DIR]
//   vantor-script command --instance FILE --table ID --device CUSTOMID
//       --command JSON|@FILE [--send] [--serial SN] [--project P] [--config DIR]
//   vantor-script serve --instance FILE --port N [--config DIR] [--mqtt HOST:PORT]
//       [--project P]
//
// Prints one JSON document on standard output ("data": a JSON array of N
// documents with --repeat): the status, headers and body the device would
// get and the messages that would be published; or the request the command
// would send and, with --send, the device's answer and the command result.
// Log lines go to standard error. Exit code 0 when the script ran, 1 for a
// configuration or usage problem.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/json.h"
#include "framework/host/app.h"
#include "vantor_script/raw_request.h"
#include "vantor_script/run.h"

namespace {

using namespace vantor;

const char* kUsage =
    "usage: vantor-script data --instance FILE --table ID [--request FILE]\n"
    "           [--method M] [--url PATH?QUERY] [--header 'Name: value']...\n"
    "           [--body TEXT | --body @FILE] [--remote ADDR] [--project P]\n"
    "           [--repeat N] [--config DIR]\n"
    "       vantor-script command --instance FILE --table ID --device CUSTOMID\n"
    "           --command JSON|@FILE [--send] [--serial SN] [--project P]\n"
    "           [--config DIR]\n"
    "       vantor-script serve --instance FILE --port N [--config DIR]\n"
    "           [--mqtt HOST:PORT] [--project P]\n"
    "           [--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]]\n"
    "\n"
    "data: runs the data processing script of table ID from the driver instance\n"
    "configuration FILE on one request, given as a raw HTTP/1.1 request file\n"
    "(--request) or by flags (default method GET, url /vantor), and prints the\n"
    "answer and the messages that would be published as JSON.\n"
    "\n"
    "command: runs the command processing script of table ID on the platform\n"
    "command JSON for the device with custom id CUSTOMID and prints the request\n"
    "it would send; with --send it sends it, runs callback on the answer and\n"
    "prints the answer and the command result.\n"
    "\n"
    "serve: serves every table of FILE on port N (0: a free one) through the\n"
    "driver's own listener and request path and publishes the points to the\n"
    "configured broker (--mqtt: that MQTT broker) until SIGTERM or SIGINT.\n"
    "--tls-cert and --tls-key serve HTTPS with that certificate and key;\n"
    "--tls-client-ca asks devices for a client certificate signed by that CA.\n";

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
  if (a.rfind("--", 0) != 0) Fail("多余的参数 " + a + "\n" + kUsage);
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
std::FILE* document_out = stdout;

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

// Prints a document and ends the process.
[[noreturn]] void Print(const common::OrderedJson& doc) {
  common::Result<std::string> out = common::EncodeJSON(doc);
  if (!out.ok()) Fail(out.error().Text());
  std::fflush(stdout);
  std::fwrite(out.value().data(), 1, out.value().size(), document_out);
  std::fputc('\n', document_out);
  std::fflush(nullptr);
  // Executors and the engine hold threads that need no orderly teardown.
  std::_Exit(0);
}

int ServeMain(const std::vector<std::string>& args) {
  tools::ServeOptions opts;
  bool has_port = false;
  for (size_t i = 1; i < args.size(); ++i) {
    auto [name, value] = NextFlag(args, i);
    if (name == "instance") {
      opts.instance_file = value;
    } else if (name == "port") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 0 || n > 65535) Fail("--port 应为端口号: " + value);
      opts.port = static_cast<int>(n);
      has_port = true;
    } else if (name == "config") {
      opts.config_dir = value;
    } else if (name == "mqtt") {
      opts.mqtt = value;
    } else if (name == "project") {
      opts.project = value;
    } else if (name == "tls-cert") {
      opts.tls_cert = value;
    } else if (name == "tls-key") {
      opts.tls_key = value;
    } else if (name == "tls-client-ca") {
      opts.tls_client_ca = value;
    } else {
      Fail("未知参数 --" + name + "\n" + kUsage);
    }
  }
  if (opts.instance_file.empty()) Fail("缺少 --instance");
  if (!has_port) Fail("缺少 --port");
  common::Error err = tools::Serve(opts);
  Fail(err.Text());
}

int CommandMain(const std::vector<std::string>& args) {
  tools::CommandToolOptions opts;
  bool has_command = false;
  for (size_t i = 1; i < args.size(); ++i) {
    auto [name, value] = NextFlag(args, i, {"send"});
    if (name == "send") {
      opts.send = true;
      continue;
    }
    if (name == "instance") {
      opts.instance_file = value;
    } else if (name == "table") {
      opts.table = value;
    } else if (name == "device") {
      opts.device = value;
    } else if (name == "command") {
      opts.command =
          !value.empty() && value[0] == '@' ? ReadFileOrFail(value.substr(1), "指令文件") : value;
      has_command = true;
    } else if (name == "serial") {
      opts.serial = value;
    } else if (name == "project") {
      opts.project = value;
    } else if (name == "config") {
      opts.config_dir = value;
    } else {
      Fail("未知参数 --" + name + "\n" + kUsage);
    }
  }
  if (opts.instance_file.empty()) Fail("缺少 --instance");
  if (opts.table.empty()) Fail("缺少 --table");
  if (opts.device.empty()) Fail("缺少 --device");
  if (!has_command) Fail("缺少 --command");
  auto doc = tools::RunCommand(opts);
  if (!doc.ok()) Fail(doc.error().Text());
  Print(doc.value());
}

}  // namespace

int main(int argc, char** argv) {
  framework::BlockTerminationSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 1 : 0;
  }
  if (args[0] == "serve") return ServeMain(args);
  KeepStdoutForTheDocument();
  if (args[0] == "command") return CommandMain(args);
  if (args[0] != "data") Fail("未知命令 " + args[0] + "\n" + kUsage);

  tools::DataOptions opts;
  std::string request_file;
  bool by_flags = false;
  bool repeat_given = false;
  opts.request.Target = "/vantor";
  for (size_t i = 1; i < args.size(); ++i) {
    auto [name, value] = NextFlag(args, i);
    if (name == "instance") {
      opts.instance_file = value;
    } else if (name == "table") {
      opts.table = value;
    } else if (name == "request") {
      request_file = value;
    } else if (name == "method") {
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
    } else if (name == "remote") {
      opts.remote = value;
    } else if (name == "project") {
      opts.project = value;
    } else if (name == "repeat") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 100000)
        Fail("--repeat 应为正整数: " + value);
      opts.repeat = static_cast<int>(n);
      repeat_given = true;
    } else if (name == "config") {
      opts.config_dir = value;
    } else {
      Fail("未知参数 --" + name + "\n" + kUsage);
    }
  }
  if (opts.instance_file.empty()) Fail("缺少 --instance");
  if (opts.table.empty()) Fail("缺少 --table");
  if (!request_file.empty()) {
    if (by_flags) Fail("--request 不能与 --method/--url/--header/--body 同时使用");
    auto r = tools::ParseRawRequest(ReadFileOrFail(request_file, "请求文件"));
    if (!r.ok()) Fail("请求文件 " + request_file + " 无效: " + r.error().Text());
    opts.request = std::move(r.value());
  }

  auto docs = tools::RunData(opts);
  if (!docs.ok()) Fail(docs.error().Text());
  Print(repeat_given ? common::OrderedJson(docs.value()) : docs.value().front());
}
