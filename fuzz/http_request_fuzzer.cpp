// Raw bytes of one device connection through the driver's HTTP listener.
//
// A listener with a few routes (exact, prefix, with variables) serves on a
// loopback port for the whole run; every input is written on a new
// connection, the sending side is closed, and the answers are read until the
// listener closes the connection. The handler reads the body, the query and
// the cookies as the request object does and copies a query value into an
// answer header, so answers with odd and oversized headers are built too.
// Properties: the process survives every input, and whatever the listener
// sends back is an HTTP/1.x answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/context.h"
#include "driver/http/message.h"
#include "driver/http/listener.h"
#include "driver/http/router.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace vantor;
using namespace vantor::driver;
using fuzz::Check;

class EchoHandler : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
    std::string body;
    common::Error err = r.ReadBody(body);
    auto query = ParseQuery(r.RawQuery);
    auto cookies = ParseCookies(r.Header);
    if (auto it = query.find("h"); it != query.end()) w.Header()["X-Echo"] = it->second;
    if (auto it = query.find("status"); it != query.end() && !it->second.empty()) {
      w.WriteHeader(std::atoi(it->second[0].c_str()));
    }
    std::string out = r.Method + " " + r.Path + " " + std::to_string(body.size());
    for (const auto& [k, v] : r.PathVariables) out += " " + k + "=" + v;
    for (const auto& [k, v] : cookies) out += " " + k + ":" + v;
    if (!err.ok()) out += " " + err.Text();
    (void)w.Write(out);  // collecting the answer in memory does not fail
  }
};

struct Server {
  HttpListener listener;
  sockaddr_in addr{};

  static std::shared_ptr<const Router> Routes() {
    auto router = std::make_shared<Router>();
    auto h = std::make_shared<EchoHandler>();
    (void)router->Handle("/vantor/demo", false, h);
    (void)router->Handle("/vantor/dev/{id}/{point:[a-z0-9]+}", false, h);
    (void)router->Handle("/vantor/pre", true, h);
    return router;
  }

  static ListenerOptions Options() {
    ListenerOptions opts;
    opts.BodyLimit = 4096;
    return opts;
  }

  Server() : listener(Routes(), common::Context::Background(), Options()) {
    Check(listener.Listen(0).ok(), "the listener listens");
    listener.Serve(nullptr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

// Writes `data` and closes the sending side while reading whatever comes
// back, until the listener closes the connection. Returns the answer bytes.
std::string Exchange(const sockaddr_in& addr, const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  Check(fd >= 0, "a socket is available");
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  Check(rc == 0 || errno == EINPROGRESS, "the listener accepts");
  std::string answer;
  size_t sent = 0;
  bool write_closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (sent == size && !write_closed) {
      ::shutdown(fd, SHUT_WR);
      write_closed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
    int n = ::poll(&p, 1, 1000);
    Check(std::chrono::steady_clock::now() < deadline, "the listener ends the connection");
    if (n <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got > 0) {
        answer.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;  // closed or reset
    }
    if (!write_closed && (p.revents & POLLOUT)) {
      ssize_t put = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (put > 0) {
        sent += static_cast<size_t>(put);
      } else if (errno != EAGAIN && errno != EINTR) {
        write_closed = true;  // the listener stopped reading: read its answer
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();  // serves for the whole run
  std::string answer = Exchange(server->addr, data, size);
  if (!answer.empty()) {
    Check(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "),
          "the listener answers in HTTP/1.x");
  }
  return 0;
}
