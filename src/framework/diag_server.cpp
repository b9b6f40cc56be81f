/*
 * Serves small HTTP pages about the running process from one background thread. The Server
 * constructor starts that thread, which binds the address, wakes WaitBound callers and then runs
 * the io_context. An accepted connection becomes a Session, which reads a request, has Handle
 * build the answer through the DiagHandler, and reads again on keep-alive. Handlers and sessions
 * share the one thread, so sessions need no locks, but a slow handler delays the other
 * connections.
 */
#include "framework/diag_server.h"

#include <dirent.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/format.h"

namespace vantor::framework {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// "::1" and "6060" give "[::1]:6060", which Bind can split at its last colon. The host is expected
// without brackets, as a colon in it adds a pair.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

// Reads to end of file instead of asking for a size, because files under /proc report size 0. A
// file that cannot be opened gives an empty string.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Threads() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (e->d_name[0] == '.') continue;
    std::string comm = ReadFile((std::string("/proc/self/task/") + e->d_name + "/comm").c_str());
    out += std::string("thread ") + e->d_name + " " + comm;
  }
  ::closedir(d);
  return out;
}

const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
    "<a href=\"status\">status</a>: memory and scheduling figures of this process<br>\n"
    "<a href=\"threads\">threads</a>: the threads of this process<br>\n"
    "</body></html>\n";

// The profiling pages.
std::optional<DiagReply> Pprof(std::string_view target) {
  DiagReply r;
  if (target == "/debug/pprof/" || target == "/debug/pprof") {
    r.content_type = "text/html; charset=utf-8";
    r.body = kIndex;
  } else if (target == "/debug/pprof/cmdline") {
    r.body = ReadFile("/proc/self/cmdline");
  } else if (target == "/debug/pprof/status") {
    r.body = ReadFile("/proc/self/status");
  } else if (target == "/debug/pprof/threads" || target == "/debug/pprof/goroutine") {
    r.body = Threads();
  } else if (target.rfind("/debug/pprof/", 0) == 0 || target == "/debug/requests" ||
             target == "/debug/events") {
    // Reached after the exact paths above have been tried: /debug/pprof/heap ends here, while
    // /debug/other matches nothing and becomes a 404 in Handle.
    r.status = 501;
    r.body = "this profile is not available in this runtime\n";
  } else {
    return std::nullopt;
  }
  return r;
}

// Answers one request.
http::response<http::string_body> Handle(const DiagHandler& handler,
                                         const http::request<http::string_body>& req) {
  std::string_view target(req.target().data(), req.target().size());
  // "/debug/pprof/status?x=1" is looked up as "/debug/pprof/status".
  if (size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set("X-Content-Type-Options", "nosniff");
  std::optional<DiagReply> reply;
  // An exception leaving here would pass through io_.run() and out of the thread function, which
  // terminates the process; it becomes a 500 answer instead.
  try {
    reply = handler(target);
  } catch (const std::exception& e) {
    reply = DiagReply{500, "text/plain; charset=utf-8", std::string(e.what()) + "\n"};
  }
  if (!reply) reply = DiagReply{404, "text/plain; charset=utf-8", "404 page not found\n"};
  res.result(static_cast<http::status>(reply->status));
  res.set(http::field::content_type, reply->content_type);
  res.body() = std::move(reply->body);
  res.keep_alive(req.keep_alive());
  // Sets the Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return res;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, const DiagHandler& handler) : stream_(std::move(s)), handler_(handler) {}
  void Read() {
    // The read needs a fresh message, or fields of the previous request would remain. buf_ is
    // kept, as it may already hold the start of the next request.
    req_ = {};
    // The captured self keeps the session, with its buffers and messages, alive while an operation
    // is pending. When a callback returns without starting another, the last reference goes and
    // the socket closes.
    http::async_read(
        stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return;
          self->res_ = Handle(self->handler_, self->req_);
          http::async_write(self->stream_, self->res_, [self](beast::error_code ec2, size_t) {
            if (ec2) return;
            if (self->res_.keep_alive()) {
              self->Read();
            } else {
              beast::error_code ignored;
              self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
          });
        });
  }

 private:
  beast::tcp_stream stream_;
  const DiagHandler& handler_;  // owned by the server, which outlives its sessions
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class Server final : public DiagServer {
 public:
  Server(std::string address, std::function<void(const common::Error&)> on_error,
         DiagHandler handler)
      : address_(std::move(address)),
        on_error_(std::move(on_error)),
        handler_(std::move(handler)),
        acceptor_(io_) {
    // Started in the constructor body, once every member that Serve uses has been initialised.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() override {
    // A stop that comes before the thread reaches io_.run() still counts: run() then returns at
    // once, so the join does not hang on it.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const override { return port_.load(); }
  int WaitBound(const common::Context& ctx) const override {
    std::unique_lock<std::mutex> lk(bound_mu_);
    auto settled = [&] { return settled_; };
    if (auto d = ctx.Deadline()) {
      bound_cv_.wait_until(lk, *d, settled);
    } else {
      bound_cv_.wait(lk, settled);
    }
    return port_.load();
  }

 private:
  // Wakes WaitBound: binding succeeded (port_ is set) or failed.
  void Settle() {
    // Changing settled_ under the mutex keeps a waiter from missing the wake-up between its test
    // and its sleep.
    std::lock_guard<std::mutex> lk(bound_mu_);
    settled_ = true;
    bound_cv_.notify_all();
  }

  void Serve() {
    Bind();
    Settle();
    if (port_.load() == 0) return;
    Accept();
    io_.run();
  }

  // Binds and listens on address_ and sets port_; on failure reports it
  // through on_error_ and leaves port_ at 0.
  void Bind() {
    std::string host, port;
    // Splits at the last colon, so "[::1]:6060" gives host "[::1]", stripped to "::1" below, and
    // port "6060". ":6060" gives an empty host, resolved as "::".
    size_t colon = address_.rfind(':');
    if (colon == std::string::npos) {
      on_error_(
          common::Errorf("listen tcp %s: address %s: missing port in address", address_, address_));
      return;
    }
    host = address_.substr(0, colon);
    port = address_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    beast::error_code ec;
    tcp::resolver resolver(io_);
    tcp::endpoint ep;
    if (host.empty()) {
      ep = tcp::endpoint(tcp::v6(), 0);
    }
    auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      on_error_(common::Errorf("listen tcp %s: %s", address_, ec ? ec.message() : "no address"));
      return;
    }
    ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    // Lets the "::" socket take IPv4 connections too, so an empty host covers both families. The
    // option must be set between open and bind.
    if (!ec && ep.protocol() == tcp::v6() && host.empty()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      on_error_(common::Errorf("listen tcp %s: bind: %s", address_, ec.message()));
      return;
    }
    // Read back from the socket because a requested port 0 is replaced by one the system picks.
    port_ = acceptor_.local_endpoint().port();
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec != asio::error::operation_aborted)
          on_error_(common::Errorf("accept: %s", ec.message()));
        return;
      }
      std::make_shared<Session>(std::move(s), handler_)->Read();
      // Each accept handles one connection, so the next must be queued here; the pending accept
      // also keeps io_.run() from returning.
      Accept();
    });
  }

  std::string address_;
  std::function<void(const common::Error&)> on_error_;
  // Declared before io_ and so destroyed after it: sessions still held by pending operations go
  // with io_, while their reference to the handler is valid.
  const DiagHandler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> port_{0};
  mutable std::mutex bound_mu_;
  mutable std::condition_variable bound_cv_;
  bool settled_ = false;  // guarded by bound_mu_
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error) {
  return std::make_unique<Server>(std::move(address), std::move(on_error), Pprof);
}

std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error,
                                            DiagHandler handler) {
  return std::make_unique<Server>(std::move(address), std::move(on_error), std::move(handler));
}

}  // namespace vantor::framework
