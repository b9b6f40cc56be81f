// vantor-platform: a stand-in for the platform's services, for tests and the
// local run. One process serves the token procedures of the spm user service
// and the core app service, the core table-data service (rows in SQLite) and
// the standard gRPC health service, and registers itself in etcd under
// "/microservices/<name>/<id>" for each service it is told to offer. It
// removes its keys when it stops (SIGINT/SIGTERM); they are also bound to a
// lease, so they vanish after a crash.
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/etcd/client.h"
#include "apiclient/registry.h"
#include "common/build_info.h"
#include "common/json.h"
#include "vantor_platform/services.h"
#include "vantor_platform/store.h"

namespace {

using namespace vantor;
using namespace std::chrono_literals;

// Printed on standard output for --help, and appended to the usage errors that Fail writes to
// standard error. The parser does not read it: a new flag that takes a value also has to be listed
// in the known array in main.
const char* kUsage =
    "usage: vantor-platform --etcd HOST:PORT[,...] [options]\n"
    "\n"
    "  --etcd LIST            etcd endpoints (required)\n"
    "  --etcd-user U          etcd user name (password from --etcd-password or\n"
    "  --etcd-password P        the environment variable VANTOR_ETCD_PASSWORD)\n"
    "  --listen HOST:PORT     gRPC address (default 127.0.0.1:0, a free port)\n"
    "  --advertise HOST       host written into the registry (default: the listen host)\n"
    "  --services LIST        services to register (default spm,core,algorithm)\n"
    "  --id ID                instance id (default vantor-platform-<pid>)\n"
    "  --instance-version V   instance version in the registry (default v1)\n"
    "  --metadata K=V,...     instance metadata\n"
    "  --ak AK --sk SK        an accepted access key pair (both token kinds)\n"
    "  --keys FILE            accepted key pairs: JSON [{\"ak\",\"sk\",\"type\"}]\n"
    "                         (type \"tenant\", \"project\" or absent for both)\n"
    "  --token-ttl SECONDS    token lifetime (default 3600)\n"
    "  --token-secret S       key of the token signature; instances sharing it accept\n"
    "                         each other's tokens (default: derived from the keys)\n"
    "  --db PATH              SQLite file for table rows (default: in memory)\n"
    "  --config-key KEY       write the document of --config-file to KEY in etcd\n"
    "  --config-file FILE       at start (a configuration-centre document)\n"
    "  --quiet                no line per table-data call\n"
    "  --version              print the version of this build and exit\n";

// Ends the whole process with code 1, without running the destructors of main's locals. Being
// noreturn, it lets callers use a result directly after the check that calls it.
[[noreturn]] void Fail(const std::string& msg) {
  std::fprintf(stderr, "vantor-platform: %s\n", msg.c_str());
  std::exit(1);
}

// Empty parts are dropped, so "a,,b," gives {"a", "b"} and an empty string gives an empty list.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  // Termination signals are taken by sigwait below; every thread inherits the
  // mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Defaults that the command line overwrites. An explicitly empty value replaces its default too:
  // an empty --services registers nothing.
  std::map<std::string, std::string> flags{{"listen", "127.0.0.1:0"},
                                           {"services", "spm,core,algorithm"},
                                           {"instance-version", "v1"},
                                           {"token-ttl", "3600"}};
  bool quiet = false;
  // Arguments are handled left to right, so --help or --version ends the run even when an unknown
  // flag with its value came earlier. Names are checked only after the loop.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::fputs(common::VersionText("vantor-platform").c_str(), stdout);
      return 0;
    }
    if (a == "--quiet") {
      quiet = true;
      continue;
    }
    // The next argument is taken as the value whatever it looks like, and a repeated flag keeps
    // its last value. The form --name=value is not split: "--db=x y" stores "y" under the name
    // "db=x", which the check below refuses.
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) Fail("bad argument " + a + "\n" + kUsage);
    flags[a.substr(2)] = argv[++i];
  }
  static const char* known[] = {
      "etcd",        "etcd-user",   "etcd-password",    "listen",   "advertise",
      "services",    "id",          "instance-version", "metadata", "ak",
      "sk",          "keys",        "token-ttl",        "db",       "config-key",
      "config-file", "token-secret"};
  for (const auto& [k, v] : flags) {
    if (std::find(std::begin(known), std::end(known), k) == std::end(known)) {
      Fail("unknown flag --" + k + "\n" + kUsage);
    }
  }
  // From here on flags are read with operator[], which yields an empty string for a flag that was
  // not given. Absent and empty flags therefore behave alike.
  if (flags["etcd"].empty()) Fail(std::string("--etcd is required\n") + kUsage);

  // Accepted keys.
  std::vector<platformpeer::AccessKey> keys;
  // The pair from --ak comes first and those of --keys are added after it. Its empty type makes it
  // valid for both token kinds.
  if (!flags["ak"].empty()) keys.push_back({flags["ak"], flags["sk"], ""});
  if (!flags["keys"].empty()) {
    auto j = common::ParseJSON(ReadFile(flags["keys"]));
    if (!j.ok() || !j->is_array()) Fail("--keys: expected a JSON array of {ak, sk, type}");
    for (const auto& k : *j) {
      if (!k.is_object()) Fail("--keys: expected a JSON array of {ak, sk, type}");
      keys.push_back({k.value("ak", ""), k.value("sk", ""), k.value("type", "")});
    }
  }
  // Text with no leading number reads as 0, so the check below refuses it together with zero and
  // negative values.
  int64_t ttl = std::atoll(flags["token-ttl"].c_str());
  if (ttl <= 0) Fail("--token-ttl must be a positive number of seconds");

  // etcd.
  apiclient::EtcdConfig ecfg;
  ecfg.Endpoints = Split(flags["etcd"], ',');
  ecfg.DialTimeout = 10s;
  ecfg.Username = flags["etcd-user"];
  ecfg.Password = flags["etcd-password"];
  // The environment is consulted only when the flag is empty, so --etcd-password wins over it.
  if (ecfg.Password.empty()) {
    if (const char* p = std::getenv("VANTOR_ETCD_PASSWORD")) ecfg.Password = p;
  }
  auto etcd = apiclient::etcd::Client::New(ecfg);
  if (!etcd.ok()) Fail("etcd: " + etcd.error().Text());
  common::Context bg;
  // Written before the registration below, so whoever finds this instance in the registry can
  // already read the document. A --config-key without a readable --config-file ends the start.
  if (!flags["config-key"].empty()) {
    std::string doc = ReadFile(flags["config-file"]);
    if (common::Error e = (*etcd)->Put(bg, flags["config-key"], doc); !e.ok()) {
      Fail("writing the configuration document: " + e.Text());
    }
  }

  // Table rows.
  auto store = platformpeer::TableStore::Open(flags["db"]);
  if (!store.ok()) Fail(store.error().Text());

  // gRPC server.
  std::string secret = flags["token-secret"];
  // One line per key, so the pair a/b of type tenant adds "a:b:tenant" and a newline. Instances
  // without --token-secret accept each other's tokens only if they were given the same keys in the
  // same order.
  if (secret.empty()) {
    for (const auto& k : keys) secret += k.ak + ":" + k.sk + ":" + k.type + "\n";
  }
  // The services hold references to tokens and to the store, so both are declared before them, and
  // the server after them all. Destruction runs in reverse and takes the server down first.
  platformpeer::TokenBook tokens(keys, ttl, secret);
  platformpeer::UserService user(tokens);
  platformpeer::AppService app(tokens);
  platformpeer::TableDataService table(tokens, **store, quiet);
  // Has to be set before BuildAndStart, which is where the server picks up the health service.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  int port = 0;
  // port is filled in by BuildAndStart, not by this call. With a listen port of 0 it receives the
  // port the system chose.
  builder.AddListeningPort(flags["listen"], grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&user);
  builder.RegisterService(&app);
  builder.RegisterService(&table);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // Checked before the lease and the keys, so an address that could not be bound is never
  // registered.
  if (!server || port == 0) Fail("cannot listen on " + flags["listen"]);
  std::string host = flags["listen"].substr(0, flags["listen"].rfind(':'));
  if (!flags["advertise"].empty()) host = flags["advertise"];
  std::string address = host + ":" + std::to_string(port);

  // Registration, bound to a lease that a keep-alive thread renews.
  std::string id =
      flags["id"].empty() ? "vantor-platform-" + std::to_string(getpid()) : flags["id"];
  auto lease = (*etcd)->LeaseGrant(bg, 10);
  if (!lease.ok()) Fail("etcd lease: " + lease.error().Text());
  std::vector<std::string> registered;
  // The list decides only what is registered; the server offers all three services regardless.
  for (const auto& name : Split(flags["services"], ',')) {
    apiclient::ServiceInstance in;
    in.ID = id;
    in.Name = name;
    in.Version = flags["instance-version"];
    for (const auto& pair : Split(flags["metadata"], ',')) {
      auto eq = pair.find('=');
      if (eq == std::string::npos) Fail("--metadata: expected K=V pairs");
      // Splits at the first equals sign, so "a=b=c" stores "b=c" under "a".
      in.Metadata[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    in.Endpoints = {"grpc://" + address};
    std::string key = std::string(apiclient::RegistryNamespace) + "/" + name + "/" + id;
    // A failure here exits without deleting the keys already written; they go when the lease runs
    // out.
    if (common::Error e = (*etcd)->Put(bg, key, apiclient::EncodeInstance(in), *lease); !e.ok()) {
      Fail("registering " + key + ": " + e.Text());
    }
    registered.push_back(key);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread keepalive([&] {
    std::unique_lock<std::mutex> lk(mu);
    // Returns false after 3 seconds, which means renew, and true as soon as stopping is set. The
    // predicate is tested before each wait, so a stop set during a renewal is not missed.
    while (!cv.wait_for(lk, 3s, [&] { return stopping; })) {
      // The lock is released during the network call so that main can set stopping without waiting
      // for etcd.
      lk.unlock();
      auto [ctx, cancel] = common::WithTimeout(bg, 3s);
      if (common::Error e = (*etcd)->LeaseKeepAliveOnce(ctx, *lease); !e.ok()) {
        std::fprintf(stderr, "vantor-platform: lease keep-alive: %s\n", e.Text().c_str());
      }
      cancel();
      lk.lock();
    }
  });

  std::printf("vantor-platform: serving %s as %s (id %s)\n", address.c_str(),
              flags["services"].c_str(), id.c_str());
  // Standard output to a pipe is buffered; without the flush a waiting test would not see this
  // line while the process runs. By now the server listens and its keys are written.
  std::fflush(stdout);

  int sig = 0;
  // A signal that arrived during startup has stayed pending and is taken here at once.
  sigwait(&sigs, &sig);
  {
    std::lock_guard<std::mutex> lk(mu);
    stopping = true;
  }
  cv.notify_all();
  // Joined before the lease is revoked, so no renewal can run against a revoked lease.
  keepalive.join();
  // One budget of 5 seconds covers all the deletes and the revoke together.
  auto [ctx, cancel] = common::WithTimeout(bg, 5s);
  // The keys go while the server still answers, so new clients stop finding it before open calls
  // are cut. Errors are ignored because revoking the lease, or its expiry, removes the keys as
  // well.
  for (const auto& key : registered) (void)(*etcd)->Delete(ctx, key);
  (void)(*etcd)->LeaseRevoke(ctx, *lease);
  cancel();
  // A graceful stop waits out its whole deadline while a client's channel is
  // still connected, and clients keep theirs between calls. This server
  // serves tests and the local run: a stop cancels what is open at once.
  server->Shutdown(std::chrono::system_clock::now());
  std::printf("vantor-platform: stopped\n");
  return 0;
}
