// vantor-devsim: simulated devices for a driver instance configuration. Its
// gateways post their devices' values to the driver's routes at a given
// rate, answer the driver's commands on a loopback HTTP server standing in
// for the gateways' own interfaces, collect the commands the driver hands
// them in its answers and report their outcome with their next post. One
// line per exchange on standard output (see README).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_info.h"
#include "script/engine.h"
#include "vantor_devsim/devices.h"
#include "vantor_devsim/gateway.h"
#include "vantor_devsim/printer.h"
#include "vantor_devsim/server.h"

namespace {

using namespace vantor::tools::devsim;

// The defaults quoted in this text are separate from the initial values at the top of `main`, so a
// changed default has to be edited in both places.
const char* kUsage =
    "usage: vantor-devsim --instance FILE [--driver HOST:PORT] [--listen HOST:PORT]\n"
    "                     [--rate R] [--gateways N] [--table ID]... [--device ID]...\n"
    "                     [--profile TABLE=env|meter]... [--seed N] [--json]\n"
    "  --instance  driver instance JSON: tables, routes, devices and their points\n"
    "  --driver    where the driver listens (default 127.0.0.1:8080)\n"
    "  --listen    address of the gateways' HTTP interface, which the instance's\n"
    "              command scripts send to (default 127.0.0.1:18090; port 0: a free one)\n"
    "  --rate      posts per second of each gateway (default 1)\n"
    "  --gateways  gateways per table, gw-01, gw-02, ...; the table's devices are\n"
    "              spread over them (default 1)\n"
    "  --table     simulate only this table (repeatable; default all)\n"
    "  --device    simulate only this device, by custom id (repeatable; default all)\n"
    "  --profile   request shape of a table: env (object with items) or meter\n"
    "              (array of rows); default meter for a route with {gateway}, else env\n"
    "  --seed      random seed of the values (default: from the clock)\n"
    "  --json      one JSON object per exchange instead of text lines\n"
    "  --version   print the version of this build and exit\n";

// Exits with status 2, while failures after the arguments are read return 1 from `main`. Because
// it never returns, callers go on without an else or a return after it.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "vantor-devsim: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// "HOST:PORT" (or "http://HOST:PORT") into its parts.
bool SplitHostPort(std::string s, std::string& host, int& port) {
  if (s.rfind("http://", 0) == 0) s = s.substr(7);
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Splitting at the last colon lets the host contain colons itself: "::1:8080" gives host "::1"
  // and port 8080.
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = s.substr(0, colon);
  char* end = nullptr;
  long p = std::strtol(s.c_str() + colon + 1, &end, 10);
  // Text after the digits leaves `end` short of the terminator, so "host:80x" is refused. Port 0
  // passes, which --listen needs for picking a free port.
  if (*end != '\0' || p < 0 || p > 65535) return false;
  port = static_cast<int>(p);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance_file, driver_host = "127.0.0.1", listen_host = "127.0.0.1";
  int driver_port = 8080, listen_port = 18090, gateways = 1;
  double rate = 1;
  bool json = false;
  unsigned seed = std::random_device{}();
  Selection sel;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::fputs(vantor::common::VersionText("vantor-devsim", vantor::script::V8Version()).c_str(),
                 stdout);
      return 0;
    }
    if (a == "--json") {
      json = true;
      continue;
    }
    // Flags without a value are handled above, since from here on the next argument is consumed as
    // the value. Only the first '=' splits, so "--profile=T1=meter" leaves "T1=meter" for the
    // --profile branch, the same as "--profile T1=meter".
    if (size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      v = argv[++i];
    } else {
      Usage("missing value for " + a);
    }
    if (a == "--instance") {
      instance_file = v;
    } else if (a == "--driver") {
      if (!SplitHostPort(v, driver_host, driver_port)) Usage("bad --driver " + v);
    } else if (a == "--listen") {
      if (!SplitHostPort(v, listen_host, listen_port)) Usage("bad --listen " + v);
    } else if (a == "--rate") {
      rate = std::atof(v.c_str());
      // Written as !(rate > 0) so that NaN is refused too; text that is no number reads as 0 and
      // fails here as well. The upper bound keeps the period computed below at 1 ms or more.
      if (!(rate > 0) || rate > 1000) Usage("--rate must be above 0 and at most 1000");
    } else if (a == "--gateways") {
      gateways = std::atoi(v.c_str());
      if (gateways < 1 || gateways > 99) Usage("--gateways must be 1 to 99");
    } else if (a == "--table") {
      sel.tables.push_back(v);
    } else if (a == "--device") {
      sel.devices.push_back(v);
    } else if (a == "--profile") {
      size_t eq = v.find('=');
      if (eq == std::string::npos) Usage("--profile takes TABLE=NAME");
      sel.profiles[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    } else {
      Usage("unknown flag " + a);
    }
  }
  if (instance_file.empty()) Usage("--instance is required");
  std::ifstream in(instance_file, std::ios::binary);
  if (!in) Usage("cannot read " + instance_file);
  std::stringstream text;
  text << in.rdbuf();

  // This one generator goes through `BuildTables` and then supplies each gateway's seed, so an
  // extra draw in between changes the values a given --seed produces.
  std::mt19937 rng(seed);
  auto tables = BuildTables(text.str(), sel, rng);
  if (!tables.ok()) {
    std::fprintf(stderr, "vantor-devsim: %s\n", tables.error().Text().c_str());
    return 1;
  }

  // Blocked before the gateways and the server start their threads, because new threads inherit
  // the mask. A thread with these signals unblocked could take one, and its default action would
  // end the process before the orderly stop below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Printer printer(json, stdout);
  // The cast drops fractions of a millisecond: a rate of 3 gives 333 ms, a rate of 0.5 gives 2000
  // ms.
  auto period = std::chrono::milliseconds(static_cast<long>(1000 / rate));
  std::vector<std::unique_ptr<Gateway>> gws;
  std::string plan;
  for (const SimTable& t : *tables) {
    // Capped at the device count so that no gateway is left without devices. With no devices `n`
    // is 0 and the loop, whose inner step is `n`, does not run.
    int n = std::min<int>(gateways, static_cast<int>(t.devices.size()));
    for (int g = 0; g < n; ++g) {
      std::vector<SimDevice> mine;
      // Deals the devices out in turn: with five devices and two gateways, gw-01 gets indexes 0, 2
      // and 4, gw-02 gets 1 and 3.
      for (size_t d = g; d < t.devices.size(); d += n) mine.push_back(t.devices[d]);
      char name[16];
      // Numbering restarts for each table, so a gateway name is unique only together with its
      // table id.
      std::snprintf(name, sizeof(name), "gw-%02d", g + 1);
      plan += "\n  " + t.id + " (" + t.profile.name + ") " + name + ":";
      // Has to come before the next statement, which moves `mine` away.
      for (const auto& d : mine) plan += " " + d.custom_id;
      gws.push_back(std::make_unique<Gateway>(name, t, std::move(mine), driver_host, driver_port,
                                              period, rng(), printer));
    }
  }
  // The server gets plain pointers; `gws` keeps ownership and is declared earlier, so the gateways
  // outlive the server.
  std::vector<Gateway*> all;
  for (auto& g : gws) all.push_back(g.get());
  GatewayServer server(all, printer, listen_host, listen_port);
  std::string err;
  // Started before the gateways, so an address that cannot be bound ends the run before anything
  // is posted.
  if (!server.Start(err)) {
    std::fprintf(stderr, "vantor-devsim: %s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr,
               "vantor-devsim: gateways on http://%s:%d, posting to http://%s:%d every %ld ms:%s\n",
               listen_host.c_str(), server.port(), driver_host.c_str(), driver_port,
               static_cast<long>(period.count()), plan.c_str());
  std::fflush(stderr);
  for (auto& g : gws) g->Start();

  int sig = 0;
  // `sigwait` returns nonzero on an error, not for a signal, so the loop ends only once SIGINT or
  // SIGTERM has been taken.
  while (sigwait(&set, &sig) != 0) {
  }
  for (auto& g : gws) g->Stop();
  server.Stop();
  return 0;
}
