#include "driver/listener.h"

#include <sys/socket.h>
#include <time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <future>

#include "common/format.h"
#include "driver/http.h"
#include "logger/logger.h"

namespace vantor::driver {

namespace {

// The router's own answers: 400 for a malformed escape, 301 to the clean
// form of the path, 404 without a route. Returns the route's handler when
// one matches (path and path variables set in `req`).
std::shared_ptr<HttpHandler> Route(const Router& router, ResponseWriter& w, HttpRequest& req,
                                   std::string_view raw_path, Dispatched& how) {
  how = Dispatched::kServed;
  std::string path;
  if (!Unescape(raw_path, false, path)) {
    w.WriteHeader(400);
    w.Write("400 Bad Request");
    how = Dispatched::kBadPath;
    return nullptr;
  }
  req.Path = path;
  std::string clean = CleanPath(path);
  if (clean != path) {
    std::string location = EscapePath(clean);
    if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
    w.Header()["Location"] = {location};
    w.WriteHeader(301);
    return nullptr;
  }
  if (auto m = router.Find(path)) {
    req.PathVariables = std::move(m->vars);
    return m->handler;
  }
  w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
  w.Header()["X-Content-Type-Options"] = {"nosniff"};
  w.WriteHeader(404);
  w.Write("404 page not found\n");
  return nullptr;
}

}  // namespace

Dispatched Dispatch(const Router& router, ResponseWriter& w, HttpRequest& req,
                    std::string_view raw_path) {
  Dispatched how;
  auto handler = Route(router, w, req, raw_path, how);
  if (!handler) return how;
  return ServeGuarded(*handler, w, req);
}

void DispatchAsync(const Router& router, HttpRequest req, std::string_view raw_path,
                   WorkPool& work, Reply reply) {
  ResponseWriter w;
  Dispatched how;
  auto handler = Route(router, w, req, raw_path, how);
  if (!handler) {
    reply(std::move(w), how);
    return;
  }
  handler->ServeAsync(std::move(req), work, std::move(reply));
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const common::Error& ErrServerClosed() {
  static const common::Error e("http: Server closed");
  return e;
}

namespace {

std::string HttpDate() {
  char buf[64];
  time_t now = ::time(nullptr);
  struct tm tm;
  ::gmtime_r(&now, &tm);
  size_t n = ::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The content type of a body the handler did not label: HTML, binary data or
// plain text.
std::string SniffContentType(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\r' || body[i] == '\f')) {
    ++i;
  }
  std::string_view rest = body.substr(i);
  auto starts_ci = [&](std::string_view p) {
    if (rest.size() < p.size()) return false;
    for (size_t k = 0; k < p.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(rest[k])) != p[k]) return false;
    }
    return true;
  };
  for (std::string_view p :
       {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<div", "<table", "<p",
        "<br", "<h1", "<a", "<iframe", "<style", "<font", "<b", "<!--"}) {
    if (starts_ci(p)) {
      size_t n = p.size();
      if (p == "<!--" || (rest.size() > n && (rest[n] == ' ' || rest[n] == '>'))) {
        return "text/html; charset=utf-8";
      }
    }
  }
  if (starts_ci("<?xml")) return "text/xml; charset=utf-8";
  if (rest.substr(0, 5) == "%PDF-") return "application/pdf";
  for (unsigned char c : body.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string AddrText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

void BuildResponse(http::response<http::string_body>& res, ResponseWriter& w, unsigned version,
                   bool keep, bool head);

}  // namespace

struct HttpListener::Impl {
  struct Conn {
    int fd = -1;
    bool idle = true;
    bool done = false;
    std::thread thread;
  };

  std::shared_ptr<const Router> router;
  common::Context base;
  ListenerOptions opts;
  std::unique_ptr<WorkPool> work;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;   // guarded by mu
  std::list<Conn> conns;  // guarded by mu

  void AcceptLoop(const std::shared_ptr<Impl>& self, std::function<void(common::Error)> done);
  void ServeConn(Conn* c, tcp::socket sock);
  void ServeRequests(Conn* c, tcp::socket& sock, beast::flat_buffer& buf,
                     const std::string& remote);
  void Reap();
  // Answers one request; returns whether the connection may stay open.
  bool HandleOne(tcp::socket& sock, beast::flat_buffer& buf,
                 http::request_parser<http::string_body>& parser, const std::string& remote);
};

void HttpListener::Impl::Reap() {
  std::list<Conn> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), conns, it);
      it = next;
    }
  }
  for (Conn& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void HttpListener::Impl::AcceptLoop(const std::shared_ptr<Impl>& self,
                                    std::function<void(common::Error)> done) {
  common::Error result;
  for (;;) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    {
      std::lock_guard lock(mu);
      if (closing) {
        result = ErrServerClosed();
        break;
      }
    }
    if (ec) {
      const int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EINTR || e == EPROTO) {
        // Out of descriptors or a connection reset before it was accepted:
        // try again shortly, as other connections end.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      result = common::Errorf("accept tcp: %s", ec.message());
      break;
    }
    Reap();
    std::lock_guard lock(mu);
    if (closing) {
      result = ErrServerClosed();
      break;
    }
    Conn& c = conns.emplace_back();
    c.fd = sock.native_handle();
    c.thread = std::thread(
        [self, cp = &c, s = std::move(sock)]() mutable { self->ServeConn(cp, std::move(s)); });
  }
  if (done) done(result);
}

bool HttpListener::Impl::HandleOne(tcp::socket& sock, beast::flat_buffer& buf,
                                   http::request_parser<http::string_body>& parser,
                                   const std::string& remote) {
  auto& msg = parser.get();
  HttpRequest req;
  req.ctx = base;
  req.Method = std::string(msg.method_string());
  req.RequestURI = std::string(msg.target());
  req.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.RemoteAddr = remote;
  for (const auto& f : msg) {
    std::string name = CanonicalHeaderKey(f.name_string());
    if (name == "Host") {
      if (req.Host.empty()) req.Host = std::string(f.value());
      continue;
    }
    req.Header[name].emplace_back(f.value());
  }
  if (auto cl = parser.content_length()) {
    req.ContentLength = static_cast<int64_t>(*cl);
  } else {
    req.ContentLength = msg.chunked() ? -1 : 0;
  }

  std::string_view target = req.RequestURI;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find('/', authority);
    size_t q = target.find('?', authority);
    target = slash == std::string_view::npos || (q != std::string_view::npos && q < slash)
                 ? std::string_view("/")
                 : target.substr(slash);
  }
  std::string_view raw_path = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    req.RawQuery = std::string(target.substr(q + 1));
  }

  bool too_large = false;
  bool body_failed = false;
  bool continue_sent = false;
  const bool expect_continue = [&] {
    auto it = msg.find(http::field::expect);
    return it != msg.end() && beast::iequals(it->value(), "100-continue");
  }();
  req.ReadBody = [&](std::string& out) -> common::Error {
    if (!parser.is_done()) {
      boost::system::error_code ec;
      if (expect_continue && !continue_sent && msg.version() == 11) {
        continue_sent = true;
        static const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
      }
      if (!ec) http::read(sock, buf, parser, ec);
      if (ec) {
        body_failed = true;
        if (ec == http::error::body_limit) too_large = true;
        return common::Error(ec.message());
      }
    }
    out = std::move(msg.body());
    msg.body().clear();
    return {};
  };

  const std::string path_sent(raw_path), method = req.Method, request_uri = req.RequestURI;
  const auto read_body = req.ReadBody;
  std::promise<std::pair<ResponseWriter, Dispatched>> answered;
  DispatchAsync(*router, std::move(req), path_sent, *work,
                [&answered](ResponseWriter w, Dispatched how) {
                  answered.set_value({std::move(w), how});
                });
  auto [w, how] = answered.get_future().get();
  bool close_after = false;
  switch (how) {
    case Dispatched::kServed:
      break;
    case Dispatched::kBadPath:
      close_after = true;
      break;
    case Dispatched::kFault:
      logger::Errorf("http: panic serving %s: %v", remote, w.body());
      return false;
  }

  if (!too_large && !body_failed && !parser.is_done()) {
    // Reads the unread body so the next request on this connection starts
    // at its first byte.
    std::string discard;
    read_body(discard);
  }
  if (too_large) {
    logger::Warnf("处理请求: 客户端=%s. 请求体超过 %d 字节的上限, %s %s", remote, opts.BodyLimit,
                  method, request_uri);
    w = ResponseWriter();
    w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
    w.WriteHeader(413);
    w.Write("413 Request Entity Too Large");
  }
  if (body_failed) close_after = true;

  http::response<http::string_body> res;
  try {
    BuildResponse(res, w, msg.version(), msg.keep_alive() && !close_after,
                  msg.method() == http::verb::head);
  } catch (const std::exception& e) {
    // A header the answer cannot carry (a name or value longer than a header
    // field holds): the device gets 500 instead.
    const std::string_view uri = request_uri;
    logger::Errorf("处理请求: 客户端=%s. 响应头无法发送, %s %s, %s", remote, method,
                   uri.size() > 256 ? std::string(uri.substr(0, 256)) + "..." : std::string(uri),
                   e.what());
    res = http::response<http::string_body>{http::status::internal_server_error,
                                            msg.version() == 10 ? 10u : 11u};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::date, HttpDate());
    res.body() = "500 Internal Server Error";
    res.keep_alive(false);
    res.prepare_payload();
    close_after = true;
  }
  boost::system::error_code ec;
  http::write(sock, res, ec);
  return !ec && res.keep_alive();
}

namespace {

void BuildResponse(http::response<http::string_body>& res, ResponseWriter& w, unsigned version,
                   bool keep, bool head) {
  int status = w.status();
  res.version(version == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(status >= 100 && status <= 999 ? status : 500));
  for (const auto& [name, values] : w.Header()) {
    for (const auto& v : values) res.insert(name, v);
  }
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
  const bool bodyless = status < 200 || status == 204 || status == 304;
  std::string& body = w.mutable_body();
  if (bodyless) body.clear();
  if (!bodyless && !body.empty() && res.find(http::field::content_type) == res.end()) {
    res.set(http::field::content_type, SniffContentType(body));
  }
  const size_t length = body.size();
  if (!head) res.body() = std::move(body);
  res.keep_alive(keep);
  if (!bodyless) res.content_length(length);
}

}  // namespace

void HttpListener::Impl::ServeConn(Conn* c, tcp::socket sock) {
  boost::system::error_code ec;
  std::string remote;
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = AddrText(ep);
  sock.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buf;
  try {
    ServeRequests(c, sock, buf, remote);
  } catch (const std::exception& e) {
    // Whatever fails while serving one connection ends that connection only.
    logger::Errorf("http: 处理连接失败: 客户端=%s, %s", remote, e.what());
  } catch (...) {
    logger::Errorf("http: 处理连接失败: 客户端=%s, unknown fault", remote);
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  std::lock_guard lock(mu);
  sock.close(ec);
  c->done = true;
  cv.notify_all();
}

void HttpListener::Impl::ServeRequests(Conn* c, tcp::socket& sock, beast::flat_buffer& buf,
                                       const std::string& remote) {
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(opts.BodyLimit);
    parser.header_limit(1 << 20);
    try {
      http::read_header(sock, buf, parser, ec);
    } catch (const std::length_error&) {
      // A header name or value longer than a header field can hold.
      ec = http::error::header_limit;
    }
    {
      std::lock_guard lock(mu);
      c->idle = false;
    }
    if (ec) {
      if (ec == http::error::body_limit) {
        logger::Warnf("处理请求: 客户端=%s. 请求体超过 %d 字节的上限, %s %s", remote,
                      opts.BodyLimit, std::string(parser.get().method_string()),
                      std::string(parser.get().target()));
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = "413 Request Entity Too Large";
        res.prepare_payload();
        http::write(sock, res, ec);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::bad_descriptor &&
                 ec != asio::error::operation_aborted && ec != asio::error::broken_pipe) {
        const bool header_large = ec == http::error::header_limit;
        http::response<http::string_body> res{header_large
                                                  ? http::status::request_header_fields_too_large
                                                  : http::status::bad_request,
                                              11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = header_large ? "431 Request Header Fields Too Large" : "400 Bad Request";
        res.prepare_payload();
        http::write(sock, res, ec);
      }
      break;
    }
    if (!HandleOne(sock, buf, parser, remote)) break;
    std::lock_guard lock(mu);
    if (closing) break;
    c->idle = true;
  }
}

HttpListener::HttpListener(std::shared_ptr<const Router> router, common::Context base,
                           ListenerOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->router = std::move(router);
  impl_->base = std::move(base);
  impl_->opts = opts;
  impl_->work = std::make_unique<WorkPool>(opts.WorkThreads, opts.WorkQueue);
}

HttpListener::~HttpListener() {
  bool closing;
  {
    std::lock_guard lock(impl_->mu);
    closing = impl_->closing;
  }
  if (!closing) Shutdown(std::chrono::seconds(5));
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<Impl::Conn> all;
  {
    std::lock_guard lock(impl_->mu);
    all.splice(all.end(), impl_->conns);
  }
  for (auto& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
}

common::Error HttpListener::Listen(int port) {
  if (port < 0 || port > 65535) {
    return common::Errorf("listen tcp: address %d: invalid port", port);
  }
  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  acc.open(tcp::v6(), ec);
  if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port));
  if (ec) {
    if (acc.is_open()) acc.close(ec);
    ec.clear();
    acc.open(tcp::v4(), ec);
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
  }
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return common::Errorf("listen tcp :%d: %s", port, ec.message());
  }
  port_ = acc.local_endpoint(ec).port();
  return {};
}

void HttpListener::Serve(std::function<void(common::Error)> done) {
  auto self = impl_;
  impl_->accept_thread =
      std::thread([self, done = std::move(done)]() mutable { self->AcceptLoop(self, done); });
}

common::Error HttpListener::Shutdown(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (impl_->closing) return {};
  impl_->closing = true;
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  for (auto& c : impl_->conns) {
    if (c.idle && !c.done) ::shutdown(c.fd, SHUT_RDWR);
  }
  auto all_done = [&] {
    for (auto& c : impl_->conns) {
      if (!c.done) return false;
    }
    return true;
  };
  common::Error result;
  if (!impl_->cv.wait_for(lock, limit, all_done)) {
    result = common::ErrDeadlineExceeded();
    for (auto& c : impl_->conns) {
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  lock.unlock();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_->Reap();
  return result;
}

}  // namespace vantor::driver
