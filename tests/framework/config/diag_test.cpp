/*
 * Starts a DiagServer on loopback, fetches its pages over a plain socket and checks how a bind
 * failure is reported. The server picks its own port, so WaitPort must succeed before Get can be
 * used. Bind errors arrive through a callback, and the test waits for them on a condition
 * variable.
 */
#include "framework/diag_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/app.h"

using namespace vantor;
using namespace vantor::framework;

namespace {

// Polls every 10 ms for at most 500 rounds, about 5 seconds, and returns 0 if no port appeared.
int WaitPort(const DiagServer& s) {
  for (int i = 0; i < 500 && s.Port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s.Port();
}

// Returns the raw response, status line and headers included, or an empty string if connecting
// fails. "Connection: close" makes the server end the stream, which is what stops the read loop.
std::string Get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A silent server makes read fail after 5 seconds, so the loop ends with whatever had arrived.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fd);
  return out;
}

}  // namespace

TEST(DiagServer, ServesDiagnosticPagesAndReportsBindFailures) {
  // Declared before the servers, so these outlive them and the references captured by on_error
  // stay valid.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  auto on_error = [&](const common::Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.Text());
    cv.notify_all();
  };
  auto s = StartDiagServer("127.0.0.1:0", on_error);
  int port = WaitPort(*s);
  ASSERT_GT(port, 0);
  std::string cmd = Get(port, "/debug/pprof/cmdline");
  EXPECT_NE(cmd.find("200 OK"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("framework_config_test"), std::string::npos);
  EXPECT_NE(Get(port, "/debug/pprof/").find("cmdline"), std::string::npos);
  EXPECT_NE(Get(port, "/nothing").find("404 Not Found"), std::string::npos);

  // A second listener on the same port fails without affecting the first.
  auto taken = StartDiagServer("127.0.0.1:" + std::to_string(port), on_error);
  {
    std::unique_lock lk(mu);
    // The predicate also covers an error reported before the wait begins.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !errors.empty(); }));
    EXPECT_NE(errors[0].find("bind"), std::string::npos) << errors[0];
  }
  EXPECT_NE(Get(port, "/debug/pprof/status").find("VmRSS"), std::string::npos);
}

TEST(DiagServer, AddressForm) {
  // Brackets keep the colons of an IPv6 host apart from the one before the port.
  EXPECT_EQ(JoinHostPort("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(JoinHostPort("", "6060"), ":6060");
}
