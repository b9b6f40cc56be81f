// The device listener under hostile connections, on real loopback sockets:
// thousands of malformed, truncated and oversized raw requests mixed with
// valid ones, and thousands of connections that send part of a request and
// stop; over plain HTTP and over HTTPS, where broken and stalled handshakes
// join the mix. Valid requests must all be answered and the process must
// live on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/http/message.h"
#include "driver/http/listener.h"
#include "driver/http/router.h"
#include "driver/http/work_pool.h"
#include "support/pki.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;

// Echoes the body it read, or the reading error.
class Echo : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
    std::string body;
    if (auto err = r.ReadBody(body); !err.ok()) {
      w.WriteHeader(500);
      EXPECT_TRUE(w.Write(err.Text()).ok());
      return;
    }
    EXPECT_TRUE(w.Write("echo:" + body).ok());
  }
};

struct Listening {
  explicit Listening(ListenerOptions opts) {
    auto router = std::make_shared<Router>();
    EXPECT_TRUE(router->Handle("/vantor/echo", false, std::make_shared<Echo>()).ok());
    listener = std::make_unique<HttpListener>(router, common::Context::Background(), opts);
    EXPECT_TRUE(listener->Listen(0).ok());
    listener->Serve([](common::Error) {});
  }
  int port() const { return listener->Port(); }
  std::unique_ptr<HttpListener> listener;
};

// A client TLS context trusting the test CA.
class ClientTls {
 public:
  explicit ClientTls(const std::string& ca) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ok_ = SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) == 1;
  }
  ~ClientTls() { SSL_CTX_free(ctx_); }
  SSL_CTX* get() const { return ctx_; }
  bool ok() const { return ok_; }

 private:
  SSL_CTX* ctx_;
  bool ok_ = false;
};

// A blocking loopback socket whose reads give up after a while; with a TLS
// context, a TLS session over it (ok() once the handshake is done).
class RawConn {
 public:
  explicit RawConn(int port, SSL_CTX* tls = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (ok_ && tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
      ok_ = SSL_connect(ssl_) == 1;
    }
  }
  ~RawConn() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Sends everything it can; the server may close early (431, 413).
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void ShutdownSend() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);  // close_notify
    ::shutdown(fd_, SHUT_WR);
  }
  // Reads until the server closes or the answer holding `until` is in.
  std::string Receive(std::string_view until = {}) {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf))
                                  : ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      if (!until.empty() && out.find(until) != std::string::npos) return out;
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// One raw request of the mix and what a well-behaved server does with it.
struct RawCase {
  std::string bytes;
  bool close_after_send = false;  // the client ends its side after sending
  bool valid = false;             // must be answered 200 with `expect` in the answer
  std::string expect;
};

RawCase MakeCase(std::mt19937& rng, int i) {
  const std::string id = std::to_string(i);
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2: {
      std::string body = "v" + id;
      return {"POST /vantor/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body,
              false, true, "echo:" + body};
    }
    case 3: {
      // A valid chunked request.
      return {"POST /vantor/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" +
                  std::string(1, "0123456789"[i % 10]) + "\r\n" + std::string(i % 10, 'z') +
                  "\r\n0\r\n\r\n",
              false, true, "echo:abc" + std::string(i % 10, 'z')};
    }
    case 4:
      // A header line past 64 KiB.
      return {"GET /vantor/echo HTTP/1.1\r\nHost: x\r\nX-Long: " +
                  std::string(65536 + (rng() % 8192), 'a') + "\r\n\r\n",
              false, false, {}};
    case 5: {
      // Binary garbage.
      std::string g(64 + rng() % 512, '\0');
      for (char& c : g) c = static_cast<char>(rng());
      return {g + "\r\n\r\n", false, false, {}};
    }
    case 6: {
      // A valid request cut off somewhere, then the client leaves.
      std::string full = "POST /vantor/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456";
      return {full.substr(0, 1 + rng() % (full.size() - 1)), true, false, {}};
    }
    case 7:
      // A body far above the limit, declared or chunked.
      return {i % 2 ? "POST /vantor/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\nab"
                    : "POST /vantor/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "FFFFFFFF\r\nab",
              false, false, {}};
    case 8:
      // Broken framing: bad chunk sizes, duplicate lengths, bad versions,
      // a bad escape.
      switch (rng() % 5) {
        case 0:
          return {"POST /vantor/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                  false, false, {}};
        case 1:
          return {"POST /vantor/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                  "Content-Length: 2\r\n\r\nab",
                  false, false, {}};
        case 2:
          return {"GET /vantor/echo HTTP/7.3\r\nHost: x\r\n\r\n", false, false, {}};
        case 3:
          return {"GET /vantor/%zz HTTP/1.1\r\nHost: x\r\n\r\n", false, false, {}};
        default:
          return {"GET /vantor/echo HTTP/1.1\r\nBad Header Line\r\n\r\n", false, false, {}};
      }
    default:
      if (i % 20 == 9) {
        // Many small header fields, past the header limit in total.
        static const std::string many = [] {
          std::string h = "GET /vantor/echo HTTP/1.1\r\nHost: x\r\n";
          for (int k = 0; k < 40000; ++k) h += "X-F" + std::to_string(k) + ": 0123456789abcdef\r\n";
          return h + "\r\n";
        }();
        return {many, false, false, {}};
      }
      // A request line past 64 KiB.
      return {"GET /vantor/" + std::string(70000, 'p') +
                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
              false, false, {}};
  }
}

// What the TLS port gets besides requests inside TLS: bytes that are not
// TLS, a plain HTTP request (answered 400), a handshake that stops after
// its first record header, and a connection closed at once.
void AbuseTlsPort(int port, int i, std::mt19937& rng) {
  RawConn raw(port);
  switch (i % 4) {
    case 0: {
      std::string g(64 + rng() % 512, '\0');
      for (char& c : g) c = static_cast<char>(rng());
      raw.Send(g);
      raw.Receive();
      break;
    }
    case 1:
      raw.Send("GET /vantor/echo HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(raw.Receive().starts_with("HTTP/1.1 400 ")) << i;
      break;
    case 2:
      raw.Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
      raw.ShutdownSend();
      raw.Receive();
      break;
    default:
      break;
  }
}

// Sends `requests` of the mix from 8 clients, each on a new connection (over
// TLS with `tls`, where every tenth connection abuses the port instead), and
// checks that every valid one was answered and the listener lives on.
void MixedSoak(int port, int requests, SSL_CTX* tls) {
  constexpr int kClients = 8;
  std::atomic<int> valid{0}, answered{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = t; i < requests; i += kClients) {
        if (tls != nullptr && i % 10 == 0) {
          AbuseTlsPort(port, i / 10, rng);
          continue;
        }
        RawCase c = MakeCase(rng, i);
        RawConn conn(port, tls);
        if (!conn.ok()) {
          std::lock_guard lock(mu);
          failures.push_back("connect failed at " + std::to_string(i));
          continue;
        }
        conn.Send(c.bytes);
        if (c.close_after_send) {
          conn.ShutdownSend();
        }
        std::string answer = conn.Receive(c.valid ? c.expect : std::string_view());
        if (!c.valid) continue;
        ++valid;
        if (answer.starts_with("HTTP/1.1 200 ") && answer.find(c.expect) != std::string::npos) {
          ++answered;
        } else {
          std::lock_guard lock(mu);
          failures.push_back("request " + std::to_string(i) + ": " + answer.substr(0, 200));
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_GT(valid.load(), requests / 4);
  EXPECT_EQ(answered.load(), valid.load());
  for (size_t i = 0; i < failures.size() && i < 5; ++i) ADD_FAILURE() << failures[i];

  // The listener is still whole.
  RawConn after(port, tls);
  ASSERT_TRUE(after.ok());
  after.Send("GET /vantor/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(after.Receive().starts_with("HTTP/1.1 200 "));
}

TEST(ListenerSoak, MalformedRequestsMixedWithValidOnes) {
  ListenerOptions opts;
  opts.ReadTimeout = 3s;
  opts.BodyLimit = 1 << 20;
  Listening l(opts);
  MixedSoak(l.port(), 10000, nullptr);
}

// Over TLS every connection costs a handshake on both sides, so the mix is
// shorter.
TEST(ListenerSoak, OverTlsMalformedRequestsAndBrokenHandshakes) {
  ::signal(SIGPIPE, SIG_IGN);  // the client's TLS writes to a server that closed early
  testsupport::Pki pki("soak_tls");
  ASSERT_TRUE(pki.ok()) << pki.error();
  ClientTls client(pki.Path("ca.pem"));
  ASSERT_TRUE(client.ok());
  ListenerOptions opts;
  opts.ReadTimeout = 3s;
  opts.BodyLimit = 1 << 20;
  opts.Tls = {.CertFile = pki.Path("server.pem"), .KeyFile = pki.Path("server.key")};
  Listening l(opts);
  MixedSoak(l.port(), 2000, client.get());
}

// Raises this process's open-file limit as far as it may go.
size_t RaiseFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// Up to `most` connections that each send `partial` and stop, from one
// thread, while valid clients (over TLS with `tls`) must be served; the
// listener must hold about its connection limit, not the flood.
void HalfOpenSoak(const ListenerOptions& opts, const std::string& partial, SSL_CTX* tls,
                  size_t most) {
  const size_t files = RaiseFileLimit();
  // Client and server ends live in this one process: the listener keeps at
  // most its limit open and the half-open clients hold the rest.
  const size_t half_open = std::min<size_t>(most, files > 3000 ? files - 3000 : 0);
  ASSERT_GE(half_open, 1000u) << "open-file limit too low: " << files;
  Listening l(opts);

  // Connect them all from one thread, each sending a partial request.
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> socks;
  socks.reserve(half_open);
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(l.port()));
  std::atomic<size_t> connected{0};
  for (size_t i = 0; i < half_open; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    auto* raw = s.get();
    raw->async_connect(ep, [raw, &connected, &partial](boost::system::error_code ec) {
      if (ec) return;
      ++connected;
      boost::asio::async_write(*raw, boost::asio::buffer(partial),
                               [](boost::system::error_code, size_t) {});
    });
    socks.push_back(std::move(s));
  }
  // Valid clients while the flood goes on.
  std::atomic<int> ok{0};
  std::thread valid([&] {
    for (int i = 0; i < 50; ++i) {
      RawConn c(l.port(), tls);
      c.Send("POST /vantor/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
      if (c.Receive("echo:hi").find("echo:hi") != std::string::npos) ++ok;
    }
  });
  ioc.run_for(30s);
  valid.join();
  EXPECT_EQ(ok.load(), 50);
  EXPECT_GE(connected.load(), half_open * 9 / 10);
  // The listener holds about its limit, not the flood.
  EXPECT_LE(l.listener->OpenConnections(), 2 * opts.MaxConnections);

  // And valid clients are still served with every half-open socket held.
  for (int i = 0; i < 20; ++i) {
    RawConn c(l.port(), tls);
    c.Send("GET /vantor/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.Receive().starts_with("HTTP/1.1 200 ")) << i;
  }
  socks.clear();
}

TEST(ListenerSoak, HalfOpenConnectionsDoNotLockOutValidClients) {
  ListenerOptions opts;
  opts.MaxConnections = 1000;
  opts.ReadTimeout = 60s;  // far away: room is made by the limit, not by time-outs
  HalfOpenSoak(opts, "POST /vantor/echo HTTP/1.1\r\nHost: x\r\nContent-Len", nullptr, 10000);
}

// Stalled handshakes: each connection sends the start of a TLS record and
// stops, so the listener holds it in the handshake.
TEST(ListenerSoak, OverTlsStalledHandshakesDoNotLockOutValidClients) {
  ::signal(SIGPIPE, SIG_IGN);
  testsupport::Pki pki("soak_half_tls");
  ASSERT_TRUE(pki.ok()) << pki.error();
  ClientTls client(pki.Path("ca.pem"));
  ASSERT_TRUE(client.ok());
  ListenerOptions opts;
  opts.MaxConnections = 300;
  opts.ReadTimeout = 60s;
  opts.Tls = {.CertFile = pki.Path("server.pem"), .KeyFile = pki.Path("server.key")};
  HalfOpenSoak(opts, std::string("\x16\x03\x01\x02\x00\x01\x00", 7), client.get(), 3000);
}

}  // namespace
}  // namespace vantor::driver
