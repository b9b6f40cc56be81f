// Real servers for integration tests: mosquitto and RabbitMQ, each started as
// a child process (child_process.h) on free loopback ports with its own configuration and data
// in a fresh temporary directory, and stopped by its process id.
//
//   auto mqtt = vantor::testsupport::StartMosquitto();
//   ASSERT_TRUE(mqtt->ok()) << mqtt->error();
//   Connect to mqtt->host() : mqtt->port() ...
//
// mosquitto is ready in milliseconds; RabbitMQ takes several seconds, so start
// it once per test binary (for example in a test environment or a static
// fixture) and share it between cases. Every wait is bounded in time. A server
// is stopped (SIGTERM, then SIGKILL after a grace period) and its directory
// removed when the object is destroyed; the children are also told to end if
// the test process dies first.
//
// A ServerProcess is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testsupport {

class Child;

// A TLS listener a broker opens beside its plain one, on tls_port().
struct TlsListener {
  std::string CAFile;    // CA of the client certificates it accepts
  std::string CertFile;  // the broker's certificate and key
  std::string KeyFile;
  bool RequireClientCert = false;
};

class ServerProcess {
 public:
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Whether the server is running and accepts connections.
  bool ok() const { return error_.empty() && pid_ > 0; }
  // Why starting failed (with the tail of the server's output), else empty.
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The TLS listener's port, when the server has one.
  int tls_port() const { return tls_port_; }
  pid_t pid() const { return pid_; }

  // Everything the server wrote to standard output and error so far.
  std::string Output() const;

  // Stops the server now (to test a broker that goes away). Idempotent.
  void Stop();
  // Sends `sig` to the server alone and waits up to `limit` for it to end.
  // Returns its exit code (128 + the signal number when a signal ended it),
  // or -1 when it did not end in time (it is then killed).
  int SignalAndWait(int sig, std::chrono::milliseconds limit);
  // Starts it again on the same port with the same data; false on failure
  // (see error()).
  bool Restart();

 private:
  friend std::unique_ptr<ServerProcess> StartMosquitto(bool persistent,
                                                       const std::optional<TlsListener>& tls);
  friend std::unique_ptr<ServerProcess> StartRabbitMQ(const std::optional<TlsListener>& tls);
  friend std::unique_ptr<ServerProcess> StartEtcd();
  friend std::unique_ptr<ServerProcess> StartRedis(const std::string&);
  friend std::unique_ptr<ServerProcess> StartNginx(const std::vector<int>&);
  friend std::unique_ptr<ServerProcess> StartProgram(const std::string&, std::vector<std::string>,
                                                     int, std::chrono::milliseconds,
                                                     std::vector<std::string>);
  friend std::unique_ptr<ServerProcess> StartProgramUntilOutput(const std::string&,
                                                                std::vector<std::string>,
                                                                const std::string&,
                                                                std::chrono::milliseconds,
                                                                std::vector<std::string>);
  ServerProcess() = default;
  bool Launch();

  std::string name_;
  std::string dir_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;  // added to the inherited environment
  std::chrono::milliseconds ready_timeout_{0};
  std::string ready_text_;  // ready once the output holds it (when port_ is 0)
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int tls_port_ = 0;
  std::unique_ptr<Child> proc_;
  std::unique_ptr<Child> helper_;  // epmd for RabbitMQ
  pid_t pid_ = -1;                 // proc_'s while it runs
  std::string error_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Whether a TCP connection to host:port succeeds within `timeout`.
bool CanConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

// mosquitto listening on 127.0.0.1 with anonymous access, in memory.
// `persistent` keeps sessions and queued messages across Stop/Restart (in the
// server's directory) and queues QoS 0 messages for offline persistent
// sessions, so that a test subscriber misses nothing while the broker is down.
// With `tls` it also listens for MQTT over TLS on tls_port().
std::unique_ptr<ServerProcess> StartMosquitto(bool persistent = false,
                                              const std::optional<TlsListener>& tls = {});

// RabbitMQ (AMQP on port()) with the default user guest/guest and vhost "/",
// no plugins, its own epmd and node name.
// With `tls` it also listens for AMQPS on tls_port().
std::unique_ptr<ServerProcess> StartRabbitMQ(const std::optional<TlsListener>& tls = {});

// etcd serving clients on 127.0.0.1:port() (peer port free as well), data in
// the server's temporary directory; Restart keeps the data.
std::unique_ptr<ServerProcess> StartEtcd();

// redis-server on 127.0.0.1:port(), nothing saved to disk; with a
// `password` clients must AUTH with it (user "default").
std::unique_ptr<ServerProcess> StartRedis(const std::string& password = "");

// nginx on 127.0.0.1:port() balancing HTTP requests round robin over the
// upstream ports on 127.0.0.1 (a new upstream connection per request, so
// consecutive requests alternate between the upstreams).
std::unique_ptr<ServerProcess> StartNginx(const std::vector<int>& upstreams);

// Any program (for example a peer of the build such as vantor-platform),
// started like the servers above with `argv` (and `env`, "NAME=VALUE" texts
// added to the inherited environment) and ready once it accepts connections
// on 127.0.0.1:port.
std::unique_ptr<ServerProcess> StartProgram(
    const std::string& name, std::vector<std::string> argv, int port,
    std::chrono::milliseconds ready_timeout = std::chrono::seconds(30),
    std::vector<std::string> env = {});

// A program that is ready once its output (standard output and error) holds
// `ready_text`, for programs that choose their ports themselves.
std::unique_ptr<ServerProcess> StartProgramUntilOutput(const std::string& name,
                                                       std::vector<std::string> argv,
                                                       const std::string& ready_text,
                                                       std::chrono::milliseconds ready_timeout,
                                                       std::vector<std::string> env = {});

}  // namespace vantor::testsupport
