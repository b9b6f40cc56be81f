#include "driver/listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "common/blocking.h"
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
    (void)w.Write("400 Bad Request");  // 400 carries a body: nothing to refuse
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
  (void)w.Write("404 page not found\n");  // 404 carries a body: nothing to refuse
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

HttpHandler* DispatchAsync(const Router& router, HttpRequest req, std::string_view raw_path,
                           WorkPool& work, Reply reply) {
  ResponseWriter w;
  Dispatched how;
  auto handler = Route(router, w, req, raw_path, how);
  if (!handler) {
    reply(std::move(w), how);
    return nullptr;
  }
  handler->ServeAsync(std::move(req), work, std::move(reply));
  return handler.get();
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

// A request parser that refuses a header field longer than a header field
// can hold (Beast's field storage throws on 65,534 bytes and more) with the
// header limit error instead of letting the exception out.
class RequestParser : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    constexpr size_t kFieldMax = 65535 - 2;
    if (name_string.size() > kFieldMax || value.size() > kFieldMax) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// Where a connection is in its cycle. Only connections that are not being
// served may be closed to make room or on a graceful stop.
enum ConnState : int {
  kReading,  // waiting for or reading a request
  kIdle,     // keep-alive, waiting for the next request
  kActive,   // a request read whole is being served or answered
  kClosed,
};

int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Whether the error means the peer or the socket is gone: nothing can be
// answered.
bool ConnectionGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == beast::error::timeout || ec == asio::error::not_connected;
}

void BuildResponse(http::response<http::string_body>& res, ResponseWriter& w, unsigned version,
                   bool head, const std::string& remote, const std::string& target);

// An answer the listener gives on its own.
void PlainResponse(http::response<http::string_body>& res, http::status status,
                   std::string_view text, unsigned version) {
  res = http::response<http::string_body>{status, version == 10 ? 10u : 11u};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::date, HttpDate());
  res.body() = std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
}

}  // namespace

namespace {
// An io_context whose queued handlers can be dropped (without running them)
// before it is destroyed.
class IoContext : public asio::io_context {
 public:
  using asio::execution_context::shutdown;
};
}  // namespace

// Handlers may run a script on an I/O thread (see ModelHandler). When such a
// thread waits inside a blocking region (a script's sleep, a platform call),
// a spare thread serves the connections in its place until the wait ends, so
// that a waiting script never holds up the other connections.
struct HttpListener::Impl : common::BlockingObserver {
  std::shared_ptr<const Router> router;
  common::Context base;
  ListenerOptions opts;
  WorkPool* work = nullptr;  // owned by the HttpListener; outlives the I/O threads

  // Declared before the io_context: connections destroyed together with its
  // queued handlers still reach them.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Open connections. A connection removes itself when destroyed, under mu,
  // so an entry read under mu is alive (its owners may be letting go).
  std::list<Conn*> conns;  // guarded by mu
  // Accepting waits for room: one connection beyond the limit is open and
  // none could be asked to close.
  bool accept_paused = false;            // guarded by mu
  std::atomic<bool> paused_hint{false};  // accept_paused, read without mu
  std::atomic<bool> closing{false};
  std::atomic<bool> io_stopped{false};
  std::function<void(common::Error)> done;  // accept strand only
  bool done_called = false;                 // accept strand only

  IoContext ioc;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry{accept_strand};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;

  // Spare I/O threads standing in for I/O threads that wait.
  std::mutex spare_mu;
  std::condition_variable spare_cv;
  std::vector<std::thread> spares;  // guarded by spare_mu
  int blocked = 0;                  // I/O threads in a blocking region; spare_mu
  int serving_spares = 0;           // spare_mu
  bool spares_stop = false;         // spare_mu

  // Runs the I/O loop on the calling thread until the io_context stops.
  void RunIo();
  void RunSpare();
  void StopSpares();
  bool Compensates() const override { return true; }
  void BlockingBegin() override;
  void BlockingEnd() override;

  // Accept strand.
  void Accept(const std::shared_ptr<Impl>& self);
  void OnAccept(const std::shared_ptr<Impl>& self, beast::error_code ec, tcp::socket sock);
  // Closes a connection that is not being served when accepting waits for
  // room; accepting goes on once it is gone.
  void MakeRoom();
  void Resume(const std::shared_ptr<Impl>& self);
  void Finish(common::Error err);
  // Up to `n` connections that are not being served, `except` left out:
  // idle keep-alive ones first, then those still sending a request, each
  // longest waiting first (mu held). The caller lets go of them after
  // unlocking mu.
  std::vector<std::shared_ptr<Conn>> OldestUnservedLocked(size_t n, const Conn* except);
  // Asks `conns` to close unless they are being served by then.
  static void Evict(std::vector<std::shared_ptr<Conn>> conns);
  // Runs `fn` on the strand of every open connection.
  void ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn);
};

struct HttpListener::Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Impl> s, tcp::socket sock) : srv(std::move(s)), stream(std::move(sock)) {}
  ~Conn();

  std::shared_ptr<Impl> srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  http::response<http::string_body> res;
  std::string remote;
  std::list<Conn*>::iterator pos;  // guarded by srv->mu
  std::atomic<int> state{kReading};
  std::atomic<int64_t> since{0};  // when the current state began
  bool keep = false;
  // The request being served: how reading its body ended.
  bool too_large = false;
  bool body_failed = false;
  // Where its answer is counted: the counts of the handler that took it,
  // null before routing (the listener's own).
  RequestCounts* counts = nullptr;

  void Start();
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Serve(beast::error_code body_ec);
  void Answer(ResponseWriter w, Dispatched how);
  void Send(bool close_after);
  void OnWrite(beast::error_code ec);
  void AwaitNext();
  void SendError(http::status status, std::string_view text);
  void Close();
  // Closes the connection unless a request of it is being served.
  void CloseIfNotServing() {
    if (state.load() != kActive) Close();
  }
  // Runs `fn` guarded: a fault of this connection ends only this connection.
  template <class Fn>
  void Guard(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      logger::Errorf("http: 处理连接失败: 客户端=%s, %s", remote, e.what());
      Close();
    } catch (...) {
      logger::Errorf("http: 处理连接失败: 客户端=%s, unknown fault", remote);
      Close();
    }
  }
  void SetState(int s) {
    state.store(s);
    since.store(NowTicks());
  }
};

HttpListener::Conn::~Conn() {
  std::lock_guard lock(srv->mu);
  srv->conns.erase(pos);
  if (srv->accept_paused && !srv->closing.load() && srv->conns.size() <= srv->opts.MaxConnections) {
    auto self = srv;
    asio::post(srv->accept_strand, [self] { self->Resume(self); });
  }
  srv->cv.notify_all();
}

void HttpListener::Conn::Start() {
  Guard([&] {
    beast::error_code ec;
    if (auto ep = stream.socket().remote_endpoint(ec); !ec) remote = AddrText(ep);
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (srv->closing.load()) return Close();
    // The first request counts its time from the accept.
    stream.expires_after(srv->opts.ReadTimeout);
    ReadHeader();
  });
}

void HttpListener::Conn::ReadHeader() {
  parser.emplace();
  parser->header_limit(1 << 20);
  parser->body_limit(srv->opts.BodyLimit);
  too_large = body_failed = false;
  counts = nullptr;
  http::async_read_header(stream, buf, *parser,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->Guard([&] { self->OnHeader(ec); });
                          });
}

void HttpListener::Conn::OnHeader(beast::error_code ec) {
  if (state.load() == kClosed) return;
  if (ec) {
    if (ec == http::error::header_limit) {
      return SendError(http::status::request_header_fields_too_large,
                       "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) {
      logger::Warnf("处理请求: 客户端=%s. 请求体超过 %d 字节的上限, %s %s", remote,
                    srv->opts.BodyLimit, std::string(parser->get().method_string()),
                    std::string(parser->get().target()));
      return SendError(http::status::payload_too_large, "413 Request Entity Too Large");
    }
    if (ConnectionGone(ec) || ec == http::error::partial_message) return Close();
    return SendError(http::status::bad_request, "400 Bad Request");
  }
  if (parser->is_done()) return Serve({});
  const auto& msg = parser->get();
  auto expect = msg.find(http::field::expect);
  if (msg.version() == 11 && expect != msg.end() &&
      beast::iequals(expect->value(), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->Guard([&] {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
                      });
    return;
  }
  ReadBody();
}

void HttpListener::Conn::ReadBody() {
  http::async_read(stream, buf, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->Guard([&] { self->OnBody(ec); });
  });
}

void HttpListener::Conn::OnBody(beast::error_code ec) {
  if (state.load() == kClosed) return;
  if (ec && ec != http::error::body_limit && ConnectionGone(ec)) return Close();
  Serve(ec);
}

void HttpListener::Conn::Serve(beast::error_code body_ec) {
  SetState(kActive);
  stream.expires_never();
  auto& msg = parser->get();
  HttpRequest req;
  req.ctx = srv->base;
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
  if (auto cl = parser->content_length()) {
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
  std::string raw_path(target);
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path.resize(q);
    req.RawQuery = std::string(target.substr(q + 1));
  }

  common::Error body_err;
  if (body_ec) {
    body_failed = true;
    too_large = body_ec == http::error::body_limit;
    body_err = common::Error(body_ec.message());
  }
  auto body = std::make_shared<std::string>(std::move(msg.body()));
  msg.body().clear();
  req.ReadBody = [body, body_err](std::string& out) -> common::Error {
    if (body_err) return body_err;
    out = std::move(*body);
    body->clear();
    return {};
  };

  // The answer is posted to this connection's strand, so it is sent after
  // `counts` is set here.
  HttpHandler* handler = DispatchAsync(
      *srv->router, std::move(req), raw_path, *srv->work,
      [self = shared_from_this()](ResponseWriter w, Dispatched how) {
        if (self->srv->io_stopped.load()) return;
        asio::post(self->stream.get_executor(), [self, w = std::move(w), how]() mutable {
          self->Guard([&] { self->Answer(std::move(w), how); });
        });
      });
  if (handler != nullptr) counts = handler->Counts();
}

void HttpListener::Conn::Answer(ResponseWriter w, Dispatched how) {
  if (state.load() == kClosed) return;
  auto& msg = parser->get();
  bool close_after = false;
  switch (how) {
    case Dispatched::kServed:
      break;
    case Dispatched::kBadPath:
      close_after = true;
      break;
    case Dispatched::kFault:
      logger::Errorf("http: panic serving %s: %v", remote, w.body());
      return Close();
  }
  if (too_large) {
    logger::Warnf("处理请求: 客户端=%s. 请求体超过 %d 字节的上限, %s %s", remote,
                  srv->opts.BodyLimit, std::string(msg.method_string()), std::string(msg.target()));
    PlainResponse(res, http::status::payload_too_large, "413 Request Entity Too Large",
                  msg.version());
    return Send(true);
  }
  if (body_failed) {
    PlainResponse(res, http::status::bad_request, "400 Bad Request", msg.version());
    return Send(true);
  }
  res = {};
  try {
    BuildResponse(res, w, msg.version(), msg.method() == http::verb::head, remote,
                  std::string(msg.target()));
  } catch (const std::exception& e) {
    // A header the answer cannot carry (a name or value longer than a header
    // field holds): the device gets 500 instead.
    const std::string_view uri = msg.target();
    logger::Errorf(
        "处理请求: 客户端=%s. 响应头无法发送, %s %s, %s", remote, std::string(msg.method_string()),
        uri.size() > 256 ? std::string(uri.substr(0, 256)) + "..." : std::string(uri), e.what());
    PlainResponse(res, http::status::internal_server_error, "500 Internal Server Error",
                  msg.version());
    close_after = true;
  }
  // An interim status is all the device gets: it must not wait for more.
  if (res.result_int() < 200) close_after = true;
  Send(close_after || !msg.keep_alive());
}

void HttpListener::Conn::SendError(http::status status, std::string_view text) {
  SetState(kActive);
  PlainResponse(res, status, text, 11);
  Send(true);
}

void HttpListener::Conn::Send(bool close_after) {
  if (RequestCounts* c = counts != nullptr ? counts : srv->opts.Unrouted.get()) {
    std::string_view method;
    if (parser) method = std::string_view(parser->get().method_string());
    c->Count(method, static_cast<int>(res.result_int()));
  }
  keep = !close_after && !srv->closing.load();
  res.keep_alive(keep);
  stream.expires_after(srv->opts.ReadTimeout);
  http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->Guard([&] { self->OnWrite(ec); });
  });
}

void HttpListener::Conn::OnWrite(beast::error_code ec) {
  res = {};
  if (ec || !keep || srv->closing.load()) return Close();
  AwaitNext();
}

void HttpListener::Conn::AwaitNext() {
  SetState(kIdle);
  if (srv->paused_hint.load()) {
    // The listener waits for room: this idle connection may give it.
    auto s = srv;
    asio::post(s->accept_strand, [s] { s->MakeRoom(); });
  }
  if (buf.size() > 0) {
    // The next request is already here (pipelined).
    SetState(kReading);
    stream.expires_after(srv->opts.ReadTimeout);
    return ReadHeader();
  }
  stream.expires_after(srv->opts.IdleTimeout);
  stream.async_read_some(buf.prepare(4096),
                         [self = shared_from_this()](beast::error_code ec, size_t n) {
                           self->Guard([&] {
                             self->buf.commit(n);
                             if (ec || self->state.load() == kClosed) return self->Close();
                             self->SetState(kReading);
                             self->stream.expires_after(self->srv->opts.ReadTimeout);
                             self->ReadHeader();
                           });
                         });
}

void HttpListener::Conn::Close() {
  if (state.exchange(kClosed) == kClosed) return;
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

void HttpListener::Impl::Finish(common::Error err) {
  if (done_called) return;
  done_called = true;
  if (done) done(std::move(err));
}

void HttpListener::Impl::Accept(const std::shared_ptr<Impl>& self) {
  if (closing.load()) return Finish(ErrServerClosed());
  if (paused_hint.load()) return;
  acceptor.async_accept(asio::make_strand(ioc), [self](beast::error_code ec, tcp::socket sock) {
    self->OnAccept(self, ec, std::move(sock));
  });
}

void HttpListener::Impl::MakeRoom() {
  std::vector<std::shared_ptr<Conn>> evict;
  {
    std::lock_guard lock(mu);
    if (!accept_paused || conns.size() <= opts.MaxConnections) return;
    evict = OldestUnservedLocked(1, nullptr);
  }
  Evict(std::move(evict));
}

void HttpListener::Impl::Resume(const std::shared_ptr<Impl>& self) {
  {
    std::lock_guard lock(mu);
    if (!accept_paused) return;
    accept_paused = false;
    paused_hint.store(false);
  }
  Accept(self);
}

void HttpListener::Impl::OnAccept(const std::shared_ptr<Impl>& self, beast::error_code ec,
                                  tcp::socket sock) {
  if (closing.load()) return Finish(ErrServerClosed());
  if (ec) {
    const int e = ec.value();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors: make room and try again shortly.
      std::vector<std::shared_ptr<Conn>> evict;
      {
        std::lock_guard lock(mu);
        evict = OldestUnservedLocked(std::max<size_t>(1, conns.size() / 64), nullptr);
      }
      Evict(std::move(evict));
      retry.expires_after(std::chrono::milliseconds(10));
      retry.async_wait([self](beast::error_code wec) {
        if (wec != asio::error::operation_aborted) self->Accept(self);
      });
      return;
    }
    if (e == ECONNABORTED || e == EINTR || e == EPROTO || e == EAGAIN) return Accept(self);
    if (ec == asio::error::operation_aborted) return Finish(ErrServerClosed());
    return Finish(common::Errorf("accept tcp: %s", ec.message()));
  }
  auto c = std::make_shared<Conn>(self, std::move(sock));
  c->since.store(NowTicks());
  std::vector<std::shared_ptr<Conn>> evict;
  {
    std::lock_guard lock(mu);
    c->pos = conns.insert(conns.end(), c.get());
    if (conns.size() > opts.MaxConnections) {
      // Over the limit: the connections waiting longest without being
      // served make room (a batch, so that a flood of connections that never
      // finish their request costs one scan per batch). When every other
      // connection is being served, accepting waits until one is done.
      evict = OldestUnservedLocked(std::max<size_t>(1, opts.MaxConnections / 64), c.get());
      if (evict.empty()) {
        accept_paused = true;
        paused_hint.store(true);
      }
    }
  }
  Evict(std::move(evict));
  asio::dispatch(c->stream.get_executor(), [c] { c->Start(); });
  Accept(self);
}

std::vector<std::shared_ptr<HttpListener::Conn>> HttpListener::Impl::OldestUnservedLocked(
    size_t n, const Conn* except) {
  // (still sending a request, waiting since, connection)
  std::vector<std::tuple<bool, int64_t, Conn*>> unserved;
  for (Conn* c : conns) {
    int s = c->state.load();
    if (c != except && (s == kReading || s == kIdle)) {
      unserved.emplace_back(s == kReading, c->since.load(), c);
    }
  }
  n = std::min(n, unserved.size());
  std::vector<std::shared_ptr<Conn>> out;
  if (n == 0) return out;
  std::nth_element(unserved.begin(), unserved.begin() + static_cast<ptrdiff_t>(n - 1),
                   unserved.end());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = std::get<2>(unserved[i])->weak_from_this().lock()) out.push_back(std::move(c));
  }
  return out;
}

void HttpListener::Impl::Evict(std::vector<std::shared_ptr<Conn>> conns) {
  for (auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] { c->Guard([&] { c->CloseIfNotServing(); }); });
  }
}

void HttpListener::Impl::ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu);
    for (Conn* raw : conns) {
      if (auto c = raw->weak_from_this().lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) fn(c);
}

namespace {

void BuildResponse(http::response<http::string_body>& res, ResponseWriter& w, unsigned version,
                   bool head, const std::string& remote, const std::string& target) {
  int status = w.status();
  res.version(version == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(status >= 100 && status <= 999 ? status : 500));
  for (const auto& [name, values] : w.Header()) {
    if (!ValidHeaderFieldName(name)) {
      // Names come from device input through scripts: one that is no HTTP
      // token would break the answer's framing.
      logger::Warnf("处理请求: 客户端=%s. 响应头名称无效, 已忽略, %q, %s", remote, name,
                    target.size() > 256 ? target.substr(0, 256) + "..." : target);
      continue;
    }
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") == std::string::npos) {
        res.insert(name, v);
        continue;
      }
      // A line break in a value would start header lines of the device's
      // choosing.
      std::string clean = v;
      for (char& ch : clean) {
        if (ch == '\r' || ch == '\n') ch = ' ';
      }
      res.insert(name, clean);
    }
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
  if (!bodyless) res.content_length(length);
}

void RaiseOpenFileLimit(size_t want) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rlim_t target = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(rl.rlim_max, want);
  if (target <= rl.rlim_cur) return;
  rl.rlim_cur = target;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

HttpListener::HttpListener(std::shared_ptr<const Router> router, common::Context base,
                           ListenerOptions opts)
    : impl_(std::make_shared<Impl>()) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (opts.IoThreads == 0) opts.IoThreads = cores;
  if (opts.WorkThreads == 0) opts.WorkThreads = 4 * cores;
  if (opts.MaxConnections == 0) opts.MaxConnections = 1;
  // Handlers without a stage of their own may block anywhere: every worker
  // may run at once.
  work_ = std::make_unique<WorkPool>(opts.WorkThreads, opts.WorkQueue, opts.WorkThreads);
  impl_->router = std::move(router);
  impl_->base = std::move(base);
  impl_->opts = opts;
  impl_->work = work_.get();
}

HttpListener::~HttpListener() {
  // Requests still running after the limit are cut off; a destructor has
  // no one to report that to.
  if (!impl_->closing.load()) (void)Shutdown(std::chrono::seconds(5));
  // Handlers still running finish here; their answers go out (or find their
  // connection closed) while the I/O threads still run.
  work_->Stop();
  impl_->ForEachConn([](const std::shared_ptr<Conn>& c) {
    asio::post(c->stream.get_executor(), [c] { c->Close(); });
  });
  impl_->guard.reset();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->conns.empty(); });
  }
  impl_->ioc.stop();
  impl_->StopSpares();
  for (auto& t : impl_->threads) t.join();
  impl_->io_stopped.store(true);
  // Handlers the stop left queued (an accept cancelled by the closing
  // acceptor, a connection's last step) hold this listener's state and their
  // connections, and the state holds the io_context they wait in: left there
  // they would keep all of it alive for good. Dropped now, while impl_ still
  // holds the state, they let it go with the last reference.
  impl_->ioc.shutdown();
}

size_t HttpListener::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

common::Error HttpListener::Listen(int port) {
  if (port < 0 || port > 65535) {
    return common::Errorf("listen tcp: address %d: invalid port", port);
  }
  RaiseOpenFileLimit(impl_->opts.MaxConnections + 1024);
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

namespace {
// Calls `run` until it returns false; a fault escaping a handler is logged and
// the calls go on.
template <typename Run>
void RunLogged(Run run) {
  for (;;) {
    try {
      if (!run()) return;
    } catch (const std::exception& e) {
      logger::Errorf("http: 处理连接失败, %s", e.what());
    } catch (...) {
      logger::Errorf("http: 处理连接失败, unknown fault");
    }
  }
}
}  // namespace

void HttpListener::Impl::RunIo() {
  common::SetThreadBlockingObserver(this);
  RunLogged([&] {
    ioc.run();
    return false;
  });
  common::SetThreadBlockingObserver(nullptr);
}

void HttpListener::Impl::BlockingBegin() {
  std::lock_guard lock(spare_mu);
  if (spares_stop) return;
  blocked++;
  if (static_cast<int>(spares.size()) - serving_spares < 1) {
    spares.emplace_back([this] { RunSpare(); });
  } else {
    spare_cv.notify_one();
  }
}

void HttpListener::Impl::BlockingEnd() {
  bool surplus;
  {
    std::lock_guard lock(spare_mu);
    if (blocked > 0) blocked--;
    surplus = serving_spares > blocked;
  }
  // A spare that is no longer needed notices after its next handler.
  if (surplus) asio::post(ioc, [] {});
}

void HttpListener::Impl::RunSpare() {
  common::SetThreadBlockingObserver(this);
  std::unique_lock lock(spare_mu);
  for (;;) {
    spare_cv.wait(lock, [&] { return spares_stop || serving_spares < blocked; });
    if (spares_stop) break;
    serving_spares++;
    lock.unlock();
    RunLogged([&] {
      if (ioc.stopped()) return false;
      ioc.run_one();
      std::lock_guard check(spare_mu);
      return !spares_stop && serving_spares <= blocked;
    });
    lock.lock();
    serving_spares--;
    if (ioc.stopped()) break;
  }
  common::SetThreadBlockingObserver(nullptr);
}

void HttpListener::Impl::StopSpares() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(spare_mu);
    spares_stop = true;
    done.swap(spares);
  }
  spare_cv.notify_all();
  for (auto& t : done) t.join();
}

void HttpListener::Serve(std::function<void(common::Error)> done) {
  auto self = impl_;
  impl_->done = std::move(done);
  impl_->guard.emplace(impl_->ioc.get_executor());
  for (size_t i = 0; i < impl_->opts.IoThreads; ++i) {
    impl_->threads.emplace_back([self] { self->RunIo(); });
  }
  asio::post(impl_->accept_strand, [self] { self->Accept(self); });
}

common::Error HttpListener::Shutdown(std::chrono::milliseconds limit) {
  auto self = impl_;
  if (impl_->closing.exchange(true)) return {};
  if (impl_->threads.empty()) {
    // Never served: nothing runs the strands.
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    return {};
  }
  // The port is free once this returns: a driver restarting on the same port
  // listens again right after.
  auto closed = std::make_shared<std::promise<void>>();
  auto acceptor_closed = closed->get_future();
  asio::post(impl_->accept_strand, [self, closed] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
    self->retry.cancel();
    closed->set_value();
    self->Finish(ErrServerClosed());
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  acceptor_closed.wait_until(deadline);
  // Connections not being served close now; the others after their answer.
  impl_->ForEachConn([](const std::shared_ptr<Conn>& c) {
    asio::post(c->stream.get_executor(), [c] { c->Guard([&] { c->CloseIfNotServing(); }); });
  });
  std::unique_lock lock(impl_->mu);
  if (impl_->cv.wait_until(lock, deadline, [&] { return impl_->conns.empty(); })) return {};
  lock.unlock();
  impl_->ForEachConn([](const std::shared_ptr<Conn>& c) {
    asio::post(c->stream.get_executor(), [c] { c->Close(); });
  });
  return common::ErrDeadlineExceeded();
}

}  // namespace vantor::driver
