/*
 * Runs brokers, etcd, Redis, nginx or a given program as children of a test, each with a temporary
 * directory of its own. A Start function fills in the command, the environment and the sign of
 * readiness; `Launch` then spawns the process and waits until it is ready, ends or runs out of
 * time. The caller gets an object even when the start failed, with the reason in `error_`.
 * Directory, command and ports outlive `Stop`, which is what lets `Restart` bring the same server
 * back.
 */
#include "support/servers.h"

#include "support/child_process.h"
#include "support/poll.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace vantor::testsupport {

namespace {

using namespace std::chrono_literals;

// mkdtemp replaces the six X in place, hence the writable buffer. An empty result means that no
// directory was made.
std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Reads the whole file and keeps its last `max` bytes: "abcdef" with 4 gives "cdef". A file that
// cannot be opened gives "".
std::string Tail(const std::string& path, size_t max) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

int ProbeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then tells which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

int FreeLoopbackPort() {
  // The kernel may hand the same free port to two probes in a row (the
  // first probe's socket is closed before the second one binds), and a
  // server given two listeners, or two servers started together, would then
  // fail with "address in use". A port handed out once in this process is
  // not handed out again.
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard<std::mutex> lock(mu);
  int port = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    port = ProbeLoopbackPort();
    if (port < 0) return port;
    // `insert` reports false for a port given before, which leads to another probe. After 64
    // repeats in a row the last port is returned all the same.
    if (given.insert(port).second) return port;
  }
  return port;
}

// `host` must be a dotted IPv4 address, as inet_pton resolves no names. The socket is non-blocking
// so that `timeout`, not the kernel's own connect timeout, bounds the wait.
bool CanConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = false;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // The socket turns writable when the attempt is over, whether it succeeded or not; SO_ERROR
    // tells which. A refused connection, for example, wakes the poll but leaves ECONNREFUSED here,
    // so the result is false.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  close(fd);
  return ok;
}

// The processes must be gone before the directory is removed, since they write into it. The
// error_code overload keeps a failed removal from throwing out of the destructor.
ServerProcess::~ServerProcess() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// At most the last 16 MiB (1 << 24 bytes). The log is appended to, so it also holds the output
// from before a `Restart`.
std::string ServerProcess::Output() const { return Tail(dir_ + "/server.log", 1 << 24); }

// The server goes before its helper, so a RabbitMQ that is shutting down still has its epmd. Each
// may take its grace period (15 s and 5 s) before it is killed. A second call finds both pointers
// null and does nothing.
void ServerProcess::Stop() {
  if (proc_) proc_->Terminate(15s);
  proc_.reset();
  pid_ = -1;
  if (helper_) helper_->Terminate(5s);
  helper_.reset();
}

// Gives the exit code, or 128 + the signal number: a server ended by SIGKILL gives 137. Without a
// process the result is -1; a server that outlasts `limit` is stopped and gives -1 too. After a
// normal end the helper keeps running until `Stop`.
int ServerProcess::SignalAndWait(int sig, std::chrono::milliseconds limit) {
  if (!proc_) return -1;
  int code = proc_->SignalAndWait(sig, limit);
  if (code < 0) {
    Stop();
    return -1;
  }
  proc_->Terminate(0ms);  // stray helpers of the group
  proc_.reset();
  pid_ = -1;
  return code;
}

// Uses the same command, environment, directory and ports, so whatever the server stored on disk
// is there again. A port taken in the meantime is not replaced here; the start fails and `error_`
// says why.
bool ServerProcess::Restart() {
  Stop();
  return Launch();
}

namespace {

// Starts `argv` with its output appended to `log`.
std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& log) {
  ChildOptions opts;
  // `own_env` stays false, so these variables are laid over the test's environment rather than
  // replacing it.
  opts.env = env;
  opts.output = ChildOptions::Output::kFile;
  opts.log_file = log;
  return std::make_unique<Child>(argv, opts);
}

}  // namespace

// True only when the server is ready and still running. Each failure sets `error_` and leaves
// `proc_` null, so `Stop` and the destructor can follow in either case.
bool ServerProcess::Launch() {
  error_.clear();
  std::string log = dir_ + "/server.log";
  if (name_ == "rabbitmq") {
    // RabbitMQ registers its node with an epmd of our own, on our own port.
    std::string epmd_port;
    for (const auto& e : env_) {
      // `rfind` with position 0 is a prefix test, and the prefix is 14 characters long:
      // "ERL_EPMD_PORT=41000" gives "41000".
      if (e.rfind("ERL_EPMD_PORT=", 0) == 0) epmd_port = e.substr(14);
    }
    // epmd has to answer before the broker starts, because an Erlang node that finds none starts a
    // daemon of its own, which `Stop` would not know of.
    helper_ = Spawn({"/usr/bin/epmd", "-port", epmd_port}, {}, dir_ + "/epmd.log");
    // The wait also ends when epmd exits, which saves the rest of the five seconds. `Eventually`
    // is true in that case too, so `Exited` is asked once more to tell the two apart.
    if (!Eventually([&] { return CanConnect(host_, std::atoi(epmd_port.c_str()), 100ms) ||
                                 helper_->Exited(); },
                    5s) ||
        helper_->Exited()) {
      error_ = "epmd did not start: " + Tail(dir_ + "/epmd.log", 2000);
      helper_->Terminate(1s);
      helper_.reset();
      return false;
    }
  }
  proc_ = Spawn(argv_, env_, log);
  if (!proc_->started()) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    proc_.reset();
    return false;
  }
  pid_ = proc_->pid();
  // With a port, ready means that it accepts a connection; without one, that `ready_text_` shows
  // up in the log.
  auto ready = [&] {
    if (port_ > 0) return CanConnect(host_, port_, 100ms);
    return Tail(log, 1 << 24).find(ready_text_) != std::string::npos;
  };
  // `up` is also true when the process ended during the wait, so the exit check below has to come
  // before the test of `up`.
  bool up = Eventually([&] { return ready() || proc_->Exited(); }, ready_timeout_);
  if (proc_->Exited()) {
    proc_.reset();
    pid_ = -1;
    error_ = name_ + " exited: " + Tail(log, 4000);
    return false;
  }
  if (!up) {
    error_ = name_ + " not ready in time: " + Tail(log, 4000);
    // The process still runs here, so it is ended together with its helper. `Stop` leaves `error_`
    // as it is.
    Stop();
    return false;
  }
  return true;
}

// A port found free by a probe can be taken by another process (another
// test's server, or the local end of some outgoing connection) before the
// server binds it. Such a start is tried again on fresh ports.
template <typename Start>
std::unique_ptr<ServerProcess> StartOnFreshPorts(Start start) {
  std::unique_ptr<ServerProcess> s;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt builds a new object with new ports. The assignment destroys the failed one, and
    // its directory with it; after the third attempt the last object is returned even if it
    // failed.
    s = start();
    // mosquitto, etcd, Redis and nginx say "[Aa]ddress already in use",
    // RabbitMQ "eaddrinuse".
    const std::string& why = s->error();
    // Leaving out the first letter matches both spellings. Any other error ends the loop, since
    // fresh ports would not cure it.
    if (s->ok() || (why.find("ddress already in use") == std::string::npos &&
                    why.find("eaddrinuse") == std::string::npos)) {
      break;
    }
  }
  return s;
}

std::unique_ptr<ServerProcess> StartMosquitto(bool persistent,
                                              const std::optional<TlsListener>& tls) {
  return StartOnFreshPorts([&] {
    std::unique_ptr<ServerProcess> s(new ServerProcess());
    s->name_ = "mosquitto";
    s->dir_ = MakeTempDir("vantor-mosquitto");
    s->port_ = FreeLoopbackPort();
    s->ready_timeout_ = 10s;
    std::string conf = s->dir_ + "/mosquitto.conf";
    {
      // The block ends the stream's life, so the file is flushed and closed before mosquitto reads
      // it.
      std::ofstream out(conf);
      // Logging to stderr brings mosquitto's messages into server.log, where `Launch` picks up the
      // reason of a failed start. A queue limit of 0 means no limit, so no message is dropped for
      // a slow or absent subscriber on that account.
      out << "listener " << s->port_ << " 127.0.0.1\n"
          << "allow_anonymous true\n"
          << "log_dest stderr\n"
          << "max_queued_messages 0\n";
      if (persistent) {
        // mosquitto started as root writes its database as its own user.
        std::error_code ec;
        std::filesystem::permissions(s->dir_, std::filesystem::perms::all, ec);
        // mosquitto by default queues only QoS 1 and 2 for a disconnected client with a persistent
        // session; the last setting adds QoS 0.
        out << "persistence true\n"
            << "persistence_location " << s->dir_ << "/\n"
            << "queue_qos0_messages true\n";
      } else {
        out << "persistence false\n";
      }
      if (tls) {
        // Settings after a listener line belong to that listener.
        s->tls_port_ = FreeLoopbackPort();
        out << "listener " << s->tls_port_ << " 127.0.0.1\n"
            << "cafile " << tls->CAFile << "\n"
            << "certfile " << tls->CertFile << "\n"
            << "keyfile " << tls->KeyFile << "\n"
            << "require_certificate " << (tls->RequireClientCert ? "true" : "false") << "\n";
      }
    }
    s->argv_ = {"/usr/sbin/mosquitto", "-c", conf};
    s->Launch();
    return s;
  });
}

std::unique_ptr<ServerProcess> StartRabbitMQ(const std::optional<TlsListener>& tls) {
  return StartOnFreshPorts([&] {
    std::unique_ptr<ServerProcess> s(new ServerProcess());
    s->name_ = "rabbitmq";
    s->dir_ = MakeTempDir("vantor-rabbitmq");
    s->port_ = FreeLoopbackPort();
    s->ready_timeout_ = 60s;
    // Erlang's distribution listener and epmd get ports of their own, so several brokers can run
    // side by side, next to an installed one too.
    int dist_port = FreeLoopbackPort();
    int epmd_port = FreeLoopbackPort();
    // An empty Erlang list: no plugin is enabled.
    std::ofstream(s->dir_ + "/enabled_plugins") << "[].\n";
    s->argv_ = {"/usr/lib/rabbitmq/bin/rabbitmq-server"};
    // Every path leads into the test's directory, so settings of an installed RabbitMQ are not
    // picked up; the files named need not exist. The node name carries process id and port, which
    // keeps it unique among brokers running at once. `Launch` reads ERL_EPMD_PORT back from this
    // list.
    s->env_ = {
        "HOME=" + s->dir_,
        "ERL_EPMD_PORT=" + std::to_string(epmd_port),
        // Run the Erlang VM in place of the script so that our pid is the
        // broker's.
        "RUNNING_UNDER_SYSTEMD=true",
        "RABBITMQ_NODENAME=vantor-test-" + std::to_string(getpid()) + "-" +
            std::to_string(s->port_) + "@localhost",
        "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
        "RABBITMQ_NODE_PORT=" + std::to_string(s->port_),
        "RABBITMQ_DIST_PORT=" + std::to_string(dist_port),
        "RABBITMQ_MNESIA_BASE=" + s->dir_ + "/mnesia",
        "RABBITMQ_LOG_BASE=" + s->dir_ + "/log",
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + s->dir_ + "/enabled_plugins",
        "RABBITMQ_CONFIG_FILE=" + s->dir_ + "/rabbitmq",
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + s->dir_ + "/advanced.config",
        "RABBITMQ_CONF_ENV_FILE=" + s->dir_ + "/rabbitmq-env.conf",
    };
    // RABBITMQ_CONFIG_FILE above names this file without its extension. It must be written before
    // `Launch`, as the broker reads it at startup.
    if (tls) {
      s->tls_port_ = FreeLoopbackPort();
      // With verify_peer a certificate that the client presents is checked in any case;
      // fail_if_no_peer_cert decides only whether a client may come without one.
      std::ofstream(s->dir_ + "/rabbitmq.conf")
          << "listeners.ssl.1 = 127.0.0.1:" << s->tls_port_ << "\n"
          << "ssl_options.cacertfile = " << tls->CAFile << "\n"
          << "ssl_options.certfile = " << tls->CertFile << "\n"
          << "ssl_options.keyfile = " << tls->KeyFile << "\n"
          << "ssl_options.verify = verify_peer\n"
          << "ssl_options.fail_if_no_peer_cert = " << (tls->RequireClientCert ? "true" : "false")
          << "\n";
    }
    // The TLS listener may open a moment after the plain one.
    if (s->Launch() && tls &&
        !Eventually([&] { return CanConnect(s->host_, s->tls_port_, 100ms); },
                    s->ready_timeout_)) {
      // The broker itself keeps running, but the start counts as failed. The log's tail in the
      // message lets StartOnFreshPorts see an "eaddrinuse" of the TLS port and try again.
      s->error_ = "rabbitmq: no TLS listener: " + Tail(s->dir_ + "/server.log", 4000);
    }
    return s;
  });
}

std::unique_ptr<ServerProcess> StartEtcd() {
  return StartOnFreshPorts([&] {
    std::unique_ptr<ServerProcess> s(new ServerProcess());
    s->name_ = "etcd";
    s->dir_ = MakeTempDir("vantor-etcd");
    s->port_ = FreeLoopbackPort();
    s->ready_timeout_ = 30s;
    int peer = FreeLoopbackPort();
    std::string client_url = "http://127.0.0.1:" + std::to_string(s->port_);
    std::string peer_url = "http://127.0.0.1:" + std::to_string(peer);
    // A cluster of one member. The name and peer URL in --initial-cluster must match --name and
    // --initial-advertise-peer-urls, or etcd refuses to start.
    s->argv_ = {"/usr/bin/etcd",
                "--name",
                "vantor-test",
                "--data-dir",
                s->dir_ + "/data",
                "--listen-client-urls",
                client_url,
                "--advertise-client-urls",
                client_url,
                "--listen-peer-urls",
                peer_url,
                "--initial-advertise-peer-urls",
                peer_url,
                "--initial-cluster",
                "vantor-test=" + peer_url,
                "--initial-cluster-state",
                "new",
                "--log-level",
                "warn"};
    s->Launch();
    return s;
  });
}

std::unique_ptr<ServerProcess> StartRedis(const std::string& password) {
  return StartOnFreshPorts([&] {
    std::unique_ptr<ServerProcess> s(new ServerProcess());
    s->name_ = "redis";
    s->dir_ = MakeTempDir("vantor-redis");
    s->port_ = FreeLoopbackPort();
    s->ready_timeout_ = 30s;
    // An empty --save and appendonly "no" turn off both kinds of persistence, so a `Restart`
    // begins with no data. Without daemonizing, the process started here remains the server;
    // otherwise it would exit and `Launch` would report a failure.
    s->argv_ = {"/usr/bin/redis-server",
                "--port",
                std::to_string(s->port_),
                "--bind",
                "127.0.0.1",
                "--dir",
                s->dir_,
                "--save",
                "",
                "--appendonly",
                "no",
                "--daemonize",
                "no"};
    // Without a password the option is left out and clients need not authenticate.
    if (!password.empty()) {
      s->argv_.push_back("--requirepass");
      s->argv_.push_back(password);
    }
    s->Launch();
    return s;
  });
}

std::unique_ptr<ServerProcess> StartNginx(const std::vector<int>& upstreams) {
  return StartOnFreshPorts([&] {
    std::unique_ptr<ServerProcess> s(new ServerProcess());
    s->name_ = "nginx";
    s->dir_ = MakeTempDir("vantor-nginx");
    s->port_ = FreeLoopbackPort();
    s->ready_timeout_ = 30s;
    std::string servers;
    // Upstreams are loopback ports: {7001, 7002} gives two server lines. nginx rejects an upstream
    // block with no server, so an empty list ends in a failed start.
    for (int p : upstreams) servers += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
    // "daemon off" keeps nginx in the process that was started. One worker means one round-robin
    // state for all requests. The temporary paths lie in the test's directory because the built-in
    // ones may not be writable for an ordinary user. With proxy_next_upstream off, a request that
    // fails at one driver is not passed on to the next, so the client sees the failure.
    std::string conf = "daemon off;\nworker_processes 1;\npid " + s->dir_ +
                       "/nginx.pid;\nerror_log stderr warn;\n"
                       "events { worker_connections 1024; }\n"
                       "http {\n"
                       "  access_log off;\n"
                       "  client_body_temp_path " +
                       s->dir_ +
                       "/body;\n"
                       "  proxy_temp_path " +
                       s->dir_ +
                       "/proxy;\n"
                       "  fastcgi_temp_path " +
                       s->dir_ +
                       "/fastcgi;\n"
                       "  uwsgi_temp_path " +
                       s->dir_ +
                       "/uwsgi;\n"
                       "  scgi_temp_path " +
                       s->dir_ +
                       "/scgi;\n"
                       "  upstream drivers {\n" +
                       servers +
                       "  }\n"
                       "  server {\n"
                       "    listen 127.0.0.1:" +
                       std::to_string(s->port_) +
                       ";\n"
                       "    location / { proxy_pass http://drivers; proxy_next_upstream off; }\n"
                       "  }\n"
                       "}\n";
    std::string path = s->dir_ + "/nginx.conf";
    // If the file cannot be written, nginx finds no configuration and exits, which `Launch`
    // reports.
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(conf.c_str(), f);
      std::fclose(f);
    }
    s->argv_ = {"/usr/sbin/nginx", "-p", s->dir_, "-c", path};
    s->Launch();
    return s;
  });
}

// `port` must be above 0 and the one that `argv` makes the program listen on. The caller chose it,
// so there is no second attempt on fresh ports.
std::unique_ptr<ServerProcess> StartProgram(const std::string& name, std::vector<std::string> argv,
                                            int port, std::chrono::milliseconds ready_timeout,
                                            std::vector<std::string> env) {
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  s->name_ = name;
  s->dir_ = MakeTempDir("vantor-" + name);
  s->port_ = port;
  s->ready_timeout_ = ready_timeout;
  s->argv_ = std::move(argv);
  s->env_ = std::move(env);
  s->Launch();
  return s;
}

std::unique_ptr<ServerProcess> StartProgramUntilOutput(const std::string& name,
                                                       std::vector<std::string> argv,
                                                       const std::string& ready_text,
                                                       std::chrono::milliseconds ready_timeout,
                                                       std::vector<std::string> env) {
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  s->name_ = name;
  s->dir_ = MakeTempDir("vantor-" + name);
  // Port 0 makes `Launch` search the log, which holds standard output and error, for `ready_text`.
  // A program that prints the text and has already exited when checked still counts as failed.
  s->port_ = 0;
  s->ready_text_ = ready_text;
  s->ready_timeout_ = ready_timeout;
  s->argv_ = std::move(argv);
  s->env_ = std::move(env);
  s->Launch();
  return s;
}

}  // namespace vantor::testsupport
