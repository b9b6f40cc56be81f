#include "driver/http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>

#include "common/blocking.h"
#include "driver/http/content_coding.h"
#include "driver/http/response.h"
#include "logger/logger.h"

namespace vantor::driver::http_internal {

namespace {

// Bytes asked of the socket per read.
constexpr size_t kReadSize = 16 * 1024;
// Answers gathered beyond this are written before more requests are served.
constexpr size_t kFlushSize = 64 * 1024;

// An IPv4 client on an IPv6 socket appears as a mapped address. It is turned back, so the log and
// the rate limiter know a client by one form only.
asio::ip::address PlainAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string AddrText(const tcp::endpoint& ep) {
  asio::ip::address a = PlainAddress(ep);
  // An IPv6 address has colons of its own, so brackets set it apart from the port.
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Whether the error means the peer or the socket is gone: nothing can be
// answered.
bool ConnectionGone(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout ||
         ec == asio::error::not_connected;
}

// Milliseconds in the steady clock's own unit, so that they can be added to NowTicks() to give a
// deadline.
int64_t Ticks(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
}

std::string Shortened(std::string_view uri) {
  return uri.size() > 256 ? std::string(uri.substr(0, 256)) + "..." : std::string(uri);
}

}  // namespace

int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  constexpr size_t kFieldMax = 65535 - 2;
  // The longest name or value passed to insert is 65535 - 2 = 65533 bytes. A longer one ends the
  // parse with header_limit, which OnParseError answers with 431.
  if (name_string.size() > kFieldMax || value.size() > kFieldMax) {
    ec = bhttp::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

Conn::Conn(std::shared_ptr<ListenerState> s, EventLoop& l, tcp::socket sock)
    : srv(std::move(s)), loop(l), socket(std::move(sock)) {
  deadline = NowTicks() + Ticks(srv->opts.ReadTimeout);
  read_op.owner = write_op.owner = this;
  read_op.complete = [](RingOp* op, int result) {
    static_cast<Conn*>(op->owner)->OnRingRead(result);
  };
  write_op.complete = [](RingOp* op, int result) {
    static_cast<Conn*>(op->owner)->OnRingWrite(result);
  };
}

Conn::~Conn() {
  if (fd >= 0) ::close(fd);
  common::MutexLock lock(srv->mu);
  srv->conns.erase(pos);
  if (srv->opts.Open) srv->opts.Open->fetch_sub(1, std::memory_order_relaxed);
  if (srv->accept_paused && !srv->closing.load() && srv->conns.size() <= srv->opts.MaxConnections) {
    auto self = srv;
    self->AcceptLoop().Post([self] { self->Resume(self); });
  }
  srv->cv.notify_all();
}

void Conn::LogFault(std::string_view what) const {
  logger::Errorf("http: 处理连接失败: 客户端=%s, %s", remote, what);
}

void Conn::Start() {
  Guard([&] {
    beast::error_code ec;
    if (auto ep = socket.remote_endpoint(ec); !ec) {
      remote = AddrText(ep);
      client_ip = PlainAddress(ep).to_string();
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (srv->closing.load()) return Close();
    if (tls_ctx) return BeginTls();
    if (loop.index() < srv->rings.size() && srv->rings[loop.index()]) {
      // The ring carries this connection: the socket leaves its reactor.
      const int native = socket.release(ec);
      if (!ec) {
        fd = native;
        ring = srv->rings[loop.index()].get();
      }
    }
    BeginRequest();
    Pump();
  });
}

void Conn::BeginTls() {
  // Waits for input without reading any, so that OnFirstBytes can look at the first byte while it
  // is still in the socket.
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->Guard([&] { self->OnFirstBytes(ec); });
  });
}

void Conn::OnFirstBytes(beast::error_code ec) {
  if (ec || state.load(std::memory_order_relaxed) == kClosed) return Close();
  unsigned char first = 0;
  // MSG_PEEK leaves the byte in place, because the handshake has to read the record from its
  // start.
  const ssize_t n = ::recv(socket.native_handle(), &first, 1, MSG_PEEK);
  // A wakeup with nothing to read is no fault: wait again. A result of 0 means that the client has
  // closed.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return BeginTls();
  if (n <= 0) return Close();
  // A TLS connection opens with a handshake record (content type 22).
  if (first != 0x16) {
    // HTTP methods are written in capitals, so "G" of GET gets an answer, while other bytes close
    // the connection silently. tls is still null here, so Flush writes to the bare socket.
    if (first >= 'A' && first <= 'Z') {
      // A request in plain HTTP: said so in plain HTTP.
      logger::Warnf("处理请求: 客户端=%s. HTTPS 端口收到明文 HTTP 请求", remote);
      SetState(kActive);
      AppendError(400, "400 Bad Request: this port speaks HTTPS");
      return Flush();
    }
    return Close();
  }
  // The stream only refers to the socket, so Close works on the same socket with and without TLS.
  tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *tls_ctx);
  tls->async_handshake(asio::ssl::stream_base::server,
                       [self = shared_from_this()](beast::error_code hec) {
                         self->Guard([&] { self->OnHandshake(hec); });
                       });
}

void Conn::OnHandshake(beast::error_code ec) {
  if (state.load(std::memory_order_relaxed) == kClosed) return;
  if (ec) {
    if (!ConnectionGone(ec)) {
      logger::Warnf("处理请求: 客户端=%s. TLS 握手失败, %s", remote, ec.message());
    }
    return Close();
  }
  // Read once after the handshake and shared by all requests of the connection.
  tls_info = std::make_shared<const TlsInfo>(ReadTlsInfo(tls->native_handle()));
  BeginRequest();
  Pump();
}

void Conn::BeginRequest() {
  // A parser handles a single message, so each request gets a new one. The input buffer is left
  // alone, as it may already hold the start of the next request.
  parser.emplace();
  parser->header_limit(1 << 20);
  parser->body_limit(srv->opts.BodyLimit);
  // With eager parsing one put call goes on from the header into the body. Otherwise it would stop
  // after the header.
  parser->eager(true);
  too_large = body_failed = unsupported_coding = false;
  continue_sent = false;
  handler.reset();
}

void Conn::Pump() {
  // Two requests that arrive in one read are both parsed and served before anything is written.
  // The second pass then finds no input left and flushes both answers in a single write.
  while (state.load(std::memory_order_relaxed) != kClosed) {
    if (!parser->is_done()) {
      if (in.size() > 0) {
        beast::error_code ec;
        const size_t used = parser->put(in.data(), ec);
        in.consume(used);
        // Goes round again as long as the parser makes progress. need_more is not a fault: it
        // means that the buffered bytes do not yet complete the next piece.
        if (!ec && (used > 0 || parser->is_done())) continue;
        if (ec && ec != bhttp::error::need_more) return OnParseError(ec);
        if (used > 0 && in.size() > 0) continue;
      }
      // More input is needed: the answers gathered go out first.
      if (!out.empty()) return Flush();
      // The client holds its body back until it is told to go on. This is reached only while the
      // body is incomplete, and the flag keeps it to one interim answer per request.
      if (parser->is_header_done() && !continue_sent && parser->get().version() == 11) {
        const auto& msg = parser->get();
        auto expect = msg.find(bhttp::field::expect);
        if (expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
          continue_sent = true;
          out.append("HTTP/1.1 100 Continue\r\n\r\n");
          return Flush();
        }
      }
      return Read();
    }
    Serve({});
    // Nothing is read while the handler works. Its callback takes up this loop again, so answers
    // leave in the order of the requests.
    if (!answered) return;  // the answer comes later
    if (close_after || srv->closing.load()) return Flush();
    BeginRequest();
    // Keeps a client that sends many requests at once from growing the buffer without bound.
    // OnWrite comes back to Pump for the rest.
    if (out.size() >= kFlushSize) return Flush();
  }
}

void Conn::Read() {
  if (in.size() == 0 && !parser->got_some() && served > 0) {
    if (state.load(std::memory_order_relaxed) != kIdle) {
      SetState(kIdle);
      deadline = NowTicks() + Ticks(srv->opts.IdleTimeout);
      if (srv->paused_hint.load()) {
        // The listener waits for room: this idle connection may give it.
        auto s = srv;
        s->AcceptLoop().Post([s] { s->MakeRoom(); });
      }
    }
  } else if (state.load(std::memory_order_relaxed) != kReading) {
    SetState(kReading);
    deadline = NowTicks() + Ticks(srv->opts.ReadTimeout);
  }
  if (ring != nullptr) {
    auto buf = in.prepare(kReadSize);
    read_op.keep = shared_from_this();
    ring->Recv(fd, buf.data(), buf.size(), &read_op);
    return;
  }
  auto done = [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->Guard([&] { self->OnRead(ec, n); });
  };
  if (tls) {
    tls->async_read_some(in.prepare(kReadSize), std::move(done));
  } else {
    socket.async_read_some(in.prepare(kReadSize), std::move(done));
  }
}

void Conn::OnRead(beast::error_code ec, size_t n) {
  if (state.load(std::memory_order_relaxed) == kClosed) return;
  in.commit(n);
  if (ec) {
    // The header is complete, so the request still goes to its handler, which finds the error when
    // it reads the body. An end of input anywhere else closes without an answer.
    if (ec == asio::error::eof && parser->is_header_done() && !parser->is_done()) {
      // The body ends before its declared length.
      beast::error_code eof;
      parser->put_eof(eof);
      return ServeAndFlush(eof ? eof : beast::error_code(bhttp::error::partial_message));
    }
    return Close();
  }
  if (n > 0 && state.load(std::memory_order_relaxed) == kIdle) {
    // The next request's time counts from its first byte.
    SetState(kReading);
    deadline = NowTicks() + Ticks(srv->opts.ReadTimeout);
  }
  Pump();
}

void Conn::OnRingRead(int result) {
  beast::error_code ec;
  size_t n = 0;
  if (result > 0) {
    n = static_cast<size_t>(result);
  } else if (result == 0) {
    ec = asio::error::eof;
  } else {
    ec = beast::error_code(-result, boost::system::system_category());
  }
  Guard([&] { OnRead(ec, n); });
}

void Conn::RingWrite() {
  write_op.keep = shared_from_this();
  ring->Send(fd, out.data() + written, out.size() - written, &write_op);
}

void Conn::OnRingWrite(int result) {
  Guard([&] {
    if (result <= 0) {
      return OnWrite(result == 0 ? beast::error_code(asio::error::broken_pipe)
                                 : beast::error_code(-result, boost::system::system_category()));
    }
    if (state.load(std::memory_order_relaxed) == kClosed) {
      return OnWrite(asio::error::operation_aborted);
    }
    written += static_cast<size_t>(result);
    if (written < out.size()) return RingWrite();
    OnWrite({});
  });
}

void Conn::OnParseError(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) {
    SetState(kActive);
    AppendError(431, "431 Request Header Fields Too Large");
    return Flush();
  }
  if (ec == bhttp::error::body_limit) {
    const auto& msg = parser->get();
    // Either way the client gets 413. For a chunked body the handler has run by then, and Answer
    // puts the 413 in place of what it wrote.
    if (parser->is_header_done() && msg.find(bhttp::field::content_length) == msg.end()) {
      return ServeAndFlush(ec);  // a chunked body grew too large
    }
    // The declared length is too large: refused before the handler.
    logger::Warnf("处理请求: 客户端=%s. 请求体超过 %d 字节的上限, %s %s", remote,
                  srv->opts.BodyLimit, std::string(msg.method_string()), std::string(msg.target()));
    SetState(kActive);
    AppendError(413, "413 Request Entity Too Large");
    return Flush();
  }
  if (ConnectionGone(ec) || ec == bhttp::error::partial_message) return Close();
  // A body that fails to parse reaches the handler, which learns why when it
  // reads it; a malformed header is answered here.
  if (parser->is_header_done()) return ServeAndFlush(ec);
  SetState(kActive);
  AppendError(400, "400 Bad Request");
  Flush();
}

void Conn::Serve(beast::error_code body_ec) {
  SetState(kActive);
  // Tells the caller whether the answer is already in the output buffer when Serve returns. If
  // not, the callback below finishes the request later.
  answered = false;
  auto& msg = parser->get();
  HttpRequest req;
  req.ctx = srv->base;
  req.Method = std::string(msg.method_string());
  req.RequestURI = std::string(msg.target());
  req.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.RemoteAddr = remote;
  req.Tls = tls_info;
  for (const auto& f : msg) {
    std::string name = CanonicalHeaderKey(f.name_string());
    if (name == "Host") {
      if (req.Host.empty()) req.Host = std::string(f.value());
      continue;
    }
    req.Header[std::move(name)].emplace_back(f.value());
  }
  if (auto cl = parser->content_length()) {
    req.ContentLength = static_cast<int64_t>(*cl);
  } else {
    // Neither a length nor chunked coding means that there is no body, hence 0. Chunked gives -1,
    // as the size is not declared.
    req.ContentLength = msg.chunked() ? -1 : 0;
  }

  std::string_view target = req.RequestURI;
  // A target in absolute form is cut down to its path and query for routing, so one ending in
  // "/a?x=1" after the host is routed as "/a?x=1". If no slash follows the host, or a "?" comes
  // before it, the path is "/". RequestURI keeps the form as sent.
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
    // The request goes on to routing all the same. The flags make Answer replace the result later,
    // and the error reaches the handler through ReadBody.
    body_failed = true;
    too_large = body_ec == bhttp::error::body_limit;
    body_err = common::Error(body_ec.message());
  } else if (auto enc = req.Header.find("Content-Encoding"); enc != req.Header.end()) {
    // Handlers see the decoded body; the limit holds for the decoded size.
    std::string codings;
    // Several header lines are joined in order, so "a" and "b" become "a,b", the same as a single
    // line listing both.
    for (const auto& v : enc->second) codings += (codings.empty() ? "" : ",") + v;
    std::string why;
    switch (DecodeBody(codings, msg.body(), srv->opts.BodyLimit, why)) {
      case BodyDecoding::kDecoded:
        // The header goes and the length becomes the decoded size, so the handler does not take
        // the body for coded and decode it again.
        req.Header.erase(enc);
        req.ContentLength = static_cast<int64_t>(msg.body().size());
        if (auto cl = req.Header.find("Content-Length"); cl != req.Header.end()) {
          cl->second = {std::to_string(msg.body().size())};
        }
        break;
      case BodyDecoding::kTooLarge:
        body_failed = too_large = true;
        body_err = common::Error(why);
        break;
      case BodyDecoding::kUnsupported:
        // Sets body_failed too by falling through. Answer looks at this flag first, which gives
        // 415 here and 400 for a corrupt body.
        unsupported_coding = true;
        [[fallthrough]];
      case BodyDecoding::kCorrupt:
        body_failed = true;
        body_err = common::Error(why);
        logger::Warnf("处理请求: 客户端=%s. 请求体无法解码, %s %s, %s", remote,
                      std::string(msg.method_string()), Shortened(msg.target()), why);
        break;
    }
  }
  // The body is moved out, so a second read gives an empty text and no error. If the body failed,
  // the error is returned and the caller's text is left untouched.
  req.ReadBody = [body = std::move(msg.body()),
                  body_err](std::string& out) mutable -> common::Error {
    VANTOR_RETURN_IF_ERROR(body_err);
    out = std::move(body);
    body.clear();
    return {};
  };
  msg.body().clear();

  ResponseWriter w;
  Dispatched how;
  // Each loop reads its own entry of the routers. A null handler means that routing has already
  // put the answer in w, with how telling of what kind.
  handler = RouteRequest(*srv->routers[loop.index()], w, req, raw_path, how);
  // Limited only after routing, so a request without a proper route takes nothing from the
  // client's allowance, and a refusal is counted with the route it was meant for.
  if (srv->limiter && how == Dispatched::kServed) {
    if (auto wait = srv->limiter->Take(client_ip, SteadyNanos())) {
      // Counted with the route's answers, as any other; a flood would flood
      // the log at a higher level.
      logger::Debugf("处理请求: 客户端=%s. 请求过于频繁, %s %s", remote, req.Method,
                     Shortened(req.RequestURI));
      Answer(RetryLater(429, "429 Too Many Requests", *wait), Dispatched::kServed);
      answered = true;
      return;
    }
  }
  if (!handler) {
    Answer(std::move(w), how);
    answered = true;
    return;
  }
  // True only while ServeAsync is on the stack. An answer given then is just appended, since Pump
  // is waiting below and goes on by itself. Any later answer has to restart Pump.
  dispatching = true;
  // A local reference: the answer, given inline, lets go of the member.
  std::shared_ptr<HttpHandler> serving = handler;
  serving->ServeAsync(std::move(req), *srv->work,
                      [self = shared_from_this()](ResponseWriter w, Dispatched how) {
                        Conn& c = *self;
                        if (EventLoop::Current() == &c.loop && c.dispatching) {
                          // Answered before the handler returned, on this loop: appended now
                          // and written with whatever else this turn answers.
                          c.Answer(std::move(w), how);
                          c.answered = true;
                          return;
                        }
                        // Once the loops have stopped nothing would run a posted answer, so it is
                        // dropped.
                        if (c.srv->io_stopped.load()) return;
                        c.loop.Post([self, w = std::move(w), how]() mutable {
                          self->Guard([&] {
                            // The connection may have closed, for instance on a timeout, while the
                            // handler was working.
                            if (self->state.load(std::memory_order_relaxed) == kClosed) return;
                            self->Answer(std::move(w), how);
                            self->answered = true;
                            if (self->close_after || self->srv->closing.load())
                              return self->Flush();
                            self->BeginRequest();
                            self->Pump();
                          });
                        });
                      });
  dispatching = false;
}

void Conn::ServeAndFlush(beast::error_code body_ec) {
  Serve(body_ec);
  if (answered) Flush();
}

void Conn::Answer(ResponseWriter w, Dispatched how) {
  if (state.load(std::memory_order_relaxed) == kClosed) return;
  auto& msg = parser->get();
  // Read uses this count to tell an idle connection from a new one.
  served++;
  switch (how) {
    case Dispatched::kServed:
      break;
    case Dispatched::kBadPath:
      close_after = true;
      break;
    case Dispatched::kFault:
      logger::Errorf("http: panic serving %s: %v", remote, w.body());
      // The fault's text goes to the log only. The client gets no answer, just a closed
      // connection.
      return Close();
  }
  // A body failure overrides whatever the handler wrote. The order matters because a body that is
  // too large sets body_failed as well, and would otherwise be answered with 400.
  if (too_large) {
    logger::Warnf("处理请求: 客户端=%s. 请求体超过 %d 字节的上限, %s %s", remote,
                  srv->opts.BodyLimit, std::string(msg.method_string()), std::string(msg.target()));
    return AppendError(413, "413 Request Entity Too Large");
  }
  if (unsupported_coding) return AppendError(415, "415 Unsupported Media Type");
  if (body_failed) return AppendError(400, "400 Bad Request");
  AnswerFraming framing{msg.version() == 10 ? 10u : 11u, msg.method() == bhttp::verb::head,
                        msg.keep_alive() && !close_after && !srv->closing.load()};
  // A status that does not have three digits is sent as 500: 42 becomes 500.
  int status = w.status() >= 100 && w.status() <= 999 ? w.status() : 500;
  if (common::Error err = AppendAnswer(out, w, framing, remote, msg.target()); !err.ok()) {
    // A header the answer cannot carry (a name or value longer than a header
    // field holds): the device gets 500 instead.
    logger::Errorf("处理请求: 客户端=%s. 响应头无法发送, %s %s, %s", remote,
                   std::string(msg.method_string()), Shortened(msg.target()), err.Text());
    AppendPlainAnswer(out, 500, "500 Internal Server Error", framing.version);
    framing.keep_alive = false;
    status = 500;
  }
  // Read back from framing, as the failure branch above may have turned keep_alive off.
  close_after = !framing.keep_alive;
  Count(msg.method_string(), status);
}

void Conn::Count(std::string_view method, int status) {
  AnswerCounter* c = handler ? handler->Counts() : nullptr;
  // Without a handler, or with one that keeps no counts, the answer goes to the listener's common
  // counter, if there is one.
  if (c == nullptr) c = srv->opts.Unrouted.get();
  if (c != nullptr) c->Count(method, status);
  if (handler.use_count() == 1) {
    // The routes were replaced while this request was served: the handler
    // goes now, and its stage and executors with it, which may take a while.
    common::BlockingRegion releasing;
    handler.reset();
  } else {
    handler.reset();
  }
}

void Conn::AppendError(int status, std::string_view text) {
  unsigned version = 11;
  std::string_view method;
  // There is no parser yet when plain HTTP reaches the TLS port. Version 1.1 and an empty method
  // are used then.
  if (parser) {
    version = parser->get().version() == 10 ? 10 : 11;
    method = parser->get().method_string();
  }
  AppendPlainAnswer(out, status, text, version);
  // These answers end the connection, because after a broken or refused request the start of the
  // next one in the input is not known.
  close_after = true;
  Count(method, status);
}

void Conn::Flush() {
  if (out.empty()) {
    if (close_after || srv->closing.load()) return Close();
    return Pump();
  }
  writing = true;
  SetState(kActive);
  deadline = NowTicks() + Ticks(srv->opts.ReadTimeout);
  if (ring != nullptr) {
    written = 0;
    return RingWrite();
  }
  auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
    self->Guard([&] { self->OnWrite(ec); });
  };
  if (tls) {
    asio::async_write(*tls, asio::buffer(out), std::move(done));
  } else {
    asio::async_write(socket, asio::buffer(out), std::move(done));
  }
}

void Conn::OnWrite(beast::error_code ec) {
  writing = false;
  out.clear();
  if (ec) return Close();
  if (close_after || srv->closing.load()) return tls ? EndTls() : Close();
  Pump();
}

void Conn::EndTls() {
  // The last answer is written: a close_notify tells the device that the
  // answer is whole, as a TLS server ends a connection. The device's own
  // close_notify (or its closing the connection) ends the wait; one that
  // answers neither is cut off by the sweep like any write.
  writing = true;
  SetState(kActive);
  deadline = NowTicks() + Ticks(srv->opts.ReadTimeout);
  tls->async_shutdown(
      [self = shared_from_this()](beast::error_code) { self->Guard([&] { self->Close(); }); });
}

void Conn::Close() {
  if (state.exchange(kClosed) == kClosed) return;
  if (tls && tls_info) {
    // OpenSSL drops from its cache the session of a connection freed
    // without a TLS shutdown, and a device closing its connection (or one
    // closed for idleness) would never resume by session id. The shutdown is
    // marked as done without a close_notify of our own: the socket closes
    // right after.
    SSL* native = tls->native_handle();
    SSL_set_quiet_shutdown(native, 1);
    SSL_shutdown(native);
  }
  if (ring != nullptr) {
    // The read (and a write) in flight end with the shutdown, or else with
    // their cancel; the descriptor is closed once they have let go of the
    // connection.
    ::shutdown(fd, SHUT_RDWR);
    ring->Cancel(&read_op);
    ring->Cancel(&write_op);
    return;
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace vantor::driver::http_internal
