// vantor-dm: a driver-manager peer for tests and local runs. Serves
// DriverService on --port, sends the --instance file as a start request
// whenever a driver opens its start stream, and offers a loopback HTTP/JSON
// control endpoint on --control-port (see README).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/build_info.h"
#include "vantor_dm/control.h"
#include "vantor_dm/peer.h"

namespace {

const char* kUsage =
    "usage: vantor-dm [--host H] [--port N] [--control-port N] [--instance FILE]\n"
    "                 [--health STATUS] [--without METHOD]... [--limit MIB]\n"
    "  --host          address of both listeners (default 127.0.0.1)\n"
    "  --port          DriverService port (default 9224)\n"
    "  --control-port  HTTP/JSON control port (default 9225)\n"
    "  --instance      driver instance JSON sent as the start request\n"
    "  --health        initial HealthCheck status: SERVING, NOT_SERVING, UNKNOWN,\n"
    "                  SERVICE_UNKNOWN (default SERVING)\n"
    "  --without       a stream method to refuse (UNIMPLEMENTED), e.g. RunStream\n"
    "  --limit         largest message in MiB (default 100)\n"
    "  --version       print the version of this build and exit\n";

// Exits with 2 for a bad command line, while main returns 1 when a listener cannot be started.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "vantor-dm: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor::tools::dm;
  std::string host = "127.0.0.1";
  int port = 9224, control_port = 9225, limit = 100;
  PeerOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::fputs(vantor::common::VersionText("vantor-dm").c_str(), stdout);
      return 0;
    }
    if (size_t eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      v = argv[++i];
    } else {
      Usage("missing value for " + a);
    }
    if (a == "--host") {
      host = v;
    } else if (a == "--port") {
      port = std::atoi(v.c_str());
    } else if (a == "--control-port") {
      control_port = std::atoi(v.c_str());
    } else if (a == "--limit") {
      limit = std::atoi(v.c_str());
    } else if (a == "--health") {
      opts.health = v;
    } else if (a == "--without") {
      opts.without.insert(v);
    } else if (a == "--instance") {
      std::ifstream in(v, std::ios::binary);
      if (!in) Usage("cannot read " + v);
      std::stringstream ss;
      ss << in.rdbuf();
      opts.instance = ss.str();
    } else {
      Usage("unknown flag " + a);
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Peer peer(opts);
  grpc::ServerBuilder builder;
  std::string addr = host + ":" + std::to_string(port);
  int bound = 0;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &bound);
  builder.SetMaxReceiveMessageSize(limit * 1048576);
  builder.SetMaxSendMessageSize(limit * 1048576);
  builder.RegisterService(&peer);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::fprintf(stderr, "vantor-dm: cannot listen on %s\n", addr.c_str());
    return 1;
  }
  Control control(peer, host, control_port);
  std::string err;
  if (!control.Start(err)) {
    std::fprintf(stderr, "vantor-dm: %s\n", err.c_str());
    server->Shutdown();
    return 1;
  }
  std::fprintf(stderr, "vantor-dm: DriverService on %s:%d, control on http://%s:%d\n", host.c_str(),
               bound, host.c_str(), control.port());
  std::fflush(stderr);

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  control.Stop();
  // A graceful stop waits out its whole deadline while a client's channel is
  // still connected, which a driver's is after its streams have closed. This
  // peer serves tests and the local run: a stop cancels what is open at once.
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}
