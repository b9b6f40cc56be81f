/*
 * Starts real diagnostic servers on loopback and checks their answers over HTTP for known pages,
 * an unknown path and a port that is already taken. The port comes from waiting on the server,
 * while bind errors arrive through a callback that fills a list guarded by a mutex. A second test
 * covers how a host and a port are joined.
 */
#include "framework/observability/diag_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/host/app.h"
#include "support/http_get.h"

using namespace vantor;
using namespace vantor::framework;
using vantor::testsupport::HttpGet;

namespace {

// The bound port, or 0 when binding failed or took longer than 10 s.
int WaitPort(const DiagServer& s) {
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), std::chrono::seconds(10));
  int port = s.WaitBound(ctx);
  cancel();
  return port;
}

}  // namespace

TEST(DiagServer, ServesDiagnosticPagesAndReportsBindFailures) {
  std::mutex mu;
  std::condition_variable cv;
  // Declared before the servers, so it is destroyed after them and the callback's reference stays
  // valid for their whole life.
  std::vector<std::string> errors;
  auto on_error = [&](const common::Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.Text());
    cv.notify_all();
  };
  auto s = StartDiagServer("127.0.0.1:0", on_error);
  int port = WaitPort(*s);
  ASSERT_GT(port, 0);
  std::string cmd = HttpGet(port, "/debug/pprof/cmdline");
  EXPECT_NE(cmd.find("200 OK"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("framework_observability_test"), std::string::npos);
  EXPECT_NE(HttpGet(port, "/debug/pprof/").find("cmdline"), std::string::npos);
  EXPECT_NE(HttpGet(port, "/nothing").find("404 Not Found"), std::string::npos);

  // A second listener on the same port fails without affecting the first.
  auto taken = StartDiagServer("127.0.0.1:" + std::to_string(port), on_error);
  EXPECT_EQ(WaitPort(*taken), 0);
  {
    // The callback may run on another thread and after WaitPort has returned 0, so the error is
    // waited for.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !errors.empty(); }));
    EXPECT_NE(errors[0].find("bind"), std::string::npos) << errors[0];
  }
  EXPECT_NE(HttpGet(port, "/debug/pprof/status").find("VmRSS"), std::string::npos);
}

TEST(DiagServer, AddressForm) {
  // An IPv6 host needs brackets, or its colons would run into the one before the port.
  EXPECT_EQ(JoinHostPort("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(JoinHostPort("", "6060"), ":6060");
}
