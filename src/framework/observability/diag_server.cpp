/*
 * Answers HTTP requests on one listener thread and hands slow work to two worker threads. Server
 * binds and accepts; each connection becomes a Session that reads a request, asks the routes and
 * then the handler for a DiagReply, and writes it before reading the next. A reply can instead
 * carry a deferred job, whose result is posted back to the listener thread, or a stream function,
 * for which the socket moves into an SseStream. Pending callbacks keep sessions and streams alive;
 * on destruction the server stops the workers, then the listener, then the streams.
 */
#include "framework/observability/diag_server.h"

#include <dirent.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/mutex.h"

namespace vantor::framework {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // An IPv6 host has colons of its own, so brackets set it off: "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // Copies to the end of the stream instead of asking for the size, which /proc reports as 0. A
  // file that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::string Threads() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = ReadFile((std::string("/proc/self/task/") + e->d_name + "/comm").c_str());
    // comm brings its own newline, which ends the line.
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
    // Reached only when no page above matched: "/debug/pprof/heap" gets this 501, while "/metrics"
    // falls through to nullopt and ends as the 404 in Dispatch.
    r.status = 501;
    r.body = "this profile is not available in this runtime\n";
  } else {
    return std::nullopt;
  }
  return r;
}

// The HTTP answer of `reply` to a request of `version`.
http::response<http::string_body> Response(DiagReply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::content_type, reply.content_type);
  // insert adds a field next to one of the same name, where set would replace it.
  for (auto& [name, value] : reply.headers) res.insert(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

// "host:port" of the peer; empty when the socket has none.
std::string RemoteOf(const tcp::socket& s) {
  boost::system::error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

DiagReply TextReply(int status, std::string body) {
  return DiagReply{status, "text/plain; charset=utf-8", std::move(body)};
}

// Runs deferred route work on a few threads of its own, with a short queue.
class Workers {
 public:
  explicit Workers(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Workers() { Stop(); }
  // False when the queue is full or the workers are stopped.
  bool Post(std::function<void()> job) {
    common::MutexLock lk(mu_);
    // Refuses instead of waiting, because Dispatch calls this on the listener's thread. With two
    // workers, ten jobs fit (two running, eight queued).
    if (stopped_ || queue_.size() >= kQueue) return false;
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  // Waits for the jobs under way; queued ones are dropped.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      common::MutexLock lk(mu_);
      stopped_ = true;
      dropped.swap(queue_);
      cv_.notify_all();
    }
    for (auto& t : threads_) {
      // The server calls Stop before the destructor does; the second call finds nothing left to
      // join.
      if (t.joinable()) t.join();
    }
  }

 private:
  static constexpr size_t kQueue = 8;
  void Run() {
    while (true) {
      std::function<void()> job;
      {
        common::UniqueMutexLock lk(mu_);
        cv_.wait(lk, [&]() VANTOR_REQUIRES(mu_) { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  common::Mutex mu_;
  common::CondVar cv_;
  std::deque<std::function<void()>> queue_ VANTOR_GUARDED_BY(mu_);
  bool stopped_ VANTOR_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// A text/event-stream answer on a connection of its own. Writes happen on
// the listener's thread; Send queues from any thread.
class SseStream final : public DiagStream, public std::enable_shared_from_this<SseStream> {
 public:
  // ex_ is declared before socket_, so it is read from s before s is moved away. Start is separate
  // because shared_from_this needs an owning shared_ptr, which does not exist yet here.
  explicit SseStream(tcp::socket s)
      : ex_(s.get_executor()), socket_(std::move(s)), timer_(std::in_place, ex_) {}

  // Sends the headers and starts watching the client (listener's thread).
  void Start() {
    // Queued first so that the headers precede every event. There is no Content-Length; the end of
    // the connection ends the body.
    Queue(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    WatchClient();
    Tick();
  }

  bool Send(std::string_view event, std::string_view data) override {
    std::string block;
    block.reserve(event.size() + data.size() + 24);
    block.append("event: ").append(event).append("\n");
    size_t from = 0;
    while (true) {
      size_t nl = data.find('\n', from);
      // Each line of the data needs its own "data: " field; two lines give two fields, and the
      // blank line after the loop ends the event. On the last line nl is npos, and substr cuts the
      // huge count to what is left.
      block.append("data: ").append(data.substr(from, nl - from)).append("\n");
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    block.append("\n");
    return Queue(std::move(block));
  }

  bool Open() const override {
    common::MutexLock lk(mu_);
    return !closed_;
  }

  void OnClose(std::function<void()> fn) override {
    {
      common::MutexLock lk(mu_);
      // Close takes the callbacks under this same lock, so fn is either stored before that or run
      // below, and is not lost in between.
      if (!closed_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Ends the stream while the listener's context still exists (its thread
  // has stopped): nothing is sent any more, and the socket and timer go
  // before the context does.
  void Shutdown() { Close(true); }

 private:
  // Counts blocks, not bytes, and leaves out those already moved to out_.
  static constexpr size_t kMaxQueued = 1024;

  bool Queue(std::string block) {
    common::MutexLock lk(mu_);
    if (closed_) return false;
    if (queue_.size() >= kMaxQueued) {
      // A client that does not read: drop it rather than hold its backlog.
      asio::post(ex_, [self = shared_from_this()] { self->Close(); });
      // Set at once, so that Send fails from here on although Close runs later. Close is posted
      // because it belongs on the listener's thread and takes mu_, which is held here.
      closed_ = true;
      return false;
    }
    queue_.push_back(std::move(block));
    // One posted Flush serves all blocks queued before it runs, so a burst of Send calls shares
    // one write.
    if (!flush_posted_) {
      flush_posted_ = true;
      asio::post(ex_, [self = shared_from_this()] { self->Flush(); });
    }
    return true;
  }

  void Flush() {
    common::MutexLock lk(mu_);
    flush_posted_ = false;
    // When a write is under way, its handler calls Flush again and picks up what was queued
    // meanwhile. A second overlapping async_write could mix the bytes of both.
    if (writing_ || !socket_ || queue_.empty()) return;
    out_.clear();
    for (auto& b : queue_) out_ += b;
    queue_.clear();
    writing_ = true;
    // asio::buffer only points at out_, which therefore stays unchanged until writing_ is cleared.
    // The handler locks mu_ itself; asio does not run it inside this call, so starting the write
    // under the lock cannot deadlock.
    asio::async_write(*socket_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        {
                          common::MutexLock lk(self->mu_);
                          self->writing_ = false;
                        }
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->Flush();
                      });
  }

  // A read ends when the client closes; what it sends is ignored.
  void WatchClient() {
    common::MutexLock lk(mu_);
    if (!socket_) return;
    // This pending read holds a reference, so the stream lives on even when the route keeps none.
    socket_->async_read_some(asio::buffer(in_),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) {
                                 self->Close();
                                 return;
                               }
                               self->WatchClient();
                             });
  }

  void Tick() {
    common::MutexLock lk(mu_);
    if (!timer_ || closed_) return;
    timer_->expires_after(std::chrono::seconds(15));
    // A line that begins with a colon is a comment to event-stream clients. Writing one every 15
    // seconds also brings out a connection that died without closing. A cancelled timer or a
    // closed stream ends the chain.
    timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (self->Queue(": keep-alive\n\n")) self->Tick();
    });
  }

  // Listener's thread (or, with `release`, after it stopped).
  void Close(bool release = false) {
    std::vector<std::function<void()>> callbacks;
    {
      common::MutexLock lk(mu_);
      closed_ = true;
      // Swapping makes each callback run once, even though closing the socket fails the pending
      // read, which calls Close again. They run after the lock is released, so they may use the
      // stream.
      callbacks.swap(on_close_);
      beast::error_code ignored;
      if (socket_) socket_->close(ignored);
      if (timer_) timer_->cancel();
      // A route may hold the stream longer than the server lives, but a socket or timer must not
      // outlive its io_context. closed_ keeps Queue from posting to ex_ afterwards.
      if (release) {
        socket_.reset();
        timer_.reset();
      }
    }
    for (auto& fn : callbacks) fn();
  }

  asio::any_io_executor ex_;
  mutable common::Mutex mu_;
  std::optional<tcp::socket> socket_ VANTOR_GUARDED_BY(mu_);
  std::optional<asio::steady_timer> timer_ VANTOR_GUARDED_BY(mu_);
  std::deque<std::string> queue_ VANTOR_GUARDED_BY(mu_);
  std::string out_ VANTOR_GUARDED_BY(mu_);  // (the write under way)
  bool writing_ VANTOR_GUARDED_BY(mu_) = false;
  bool flush_posted_ VANTOR_GUARDED_BY(mu_) = false;
  bool closed_ VANTOR_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> on_close_ VANTOR_GUARDED_BY(mu_);
  char in_[256];
};

// What sessions share with their server.
struct Shared {
  DiagHandler handler;
  std::shared_ptr<const DiagRoutes> routes;
  Workers workers{2};
  common::Mutex streams_mu;
  // Weak, so that the list keeps no finished stream alive; it exists for the server's destructor.
  std::vector<std::weak_ptr<SseStream>> streams VANTOR_GUARDED_BY(streams_mu);
};

// Serves one connection, one request at a time. Each callback holds a reference; when one returns
// without starting another operation, the last reference goes and the socket closes with the
// session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Shared& shared) : stream_(std::move(s)), shared_(shared) {}
  void Read() {
    // A parser serves a single message, so each request gets a new one. buf_ is kept, since it may
    // already hold the start of the next request.
    parser_.emplace();
    // 1 << 20 is 1048576 bytes; a larger body ends the read with body_limit and gets the 413
    // below.
    parser_->body_limit(1 << 20);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit) {
                         self->Refuse(TextReply(413, "request body too large\n"));
                         return;
                       }
                       if (ec) return;
                       self->Dispatch();
                     });
  }

 private:
  void Dispatch() {
    req_ = parser_->release();
    // The views point into req_, which stays in place until the next Dispatch. "/a?x=1" splits
    // into the path "/a" and the query "x=1".
    std::string_view target(req_.target().data(), req_.target().size());
    std::string_view query;
    if (size_t q = target.find('?'); q != std::string_view::npos) {
      query = target.substr(q + 1);
      target = target.substr(0, q);
    }
    std::optional<DiagReply> reply;
    try {
      if (shared_.routes) {
        DiagRequest r;
        r.method = std::string(req_.method_string());
        r.path = std::string(target);
        r.query = std::string(query);
        r.content_type = std::string(req_[http::field::content_type]);
        r.body = std::move(req_.body());
        r.remote = RemoteOf(stream_.socket());
        r.authorization = std::string(req_[http::field::authorization]);
        // Beast keeps fields of one name together, so the loop sees all Cookie headers: "a=1" and
        // "b=2" become "a=1; b=2".
        for (auto it = req_.find(http::field::cookie);
             it != req_.end() && it->name() == http::field::cookie; ++it) {
          if (!r.cookie.empty()) r.cookie += "; ";
          r.cookie += std::string(it->value());
        }
        reply = shared_.routes->Serve(r);
      }
      if (!reply) reply = shared_.handler(target);
    } catch (const std::exception& e) {
      reply = TextReply(500, std::string(e.what()) + "\n");
    }
    if (!reply) reply = TextReply(404, "404 page not found\n");
    if (reply->stream) {
      // The session gives its socket away, starts no further operation and ends after this call.
      auto sse = std::make_shared<SseStream>(stream_.release_socket());
      {
        common::MutexLock lk(shared_.streams_mu);
        std::erase_if(shared_.streams, [](const auto& w) { return w.expired(); });
        // Registered before it starts, so that the server's destructor can find it.
        shared_.streams.push_back(sse);
      }
      sse->Start();
      reply->stream(sse);
      return;
    }
    if (reply->deferred) {
      auto job = std::move(reply->deferred);
      // The job runs on a worker thread, but stream_ belongs to the listener's thread, so the
      // answer is posted back there. No read is pending meanwhile, which leaves req_ unchanged for
      // Write.
      bool posted = shared_.workers.Post([self = shared_from_this(), job = std::move(job)] {
        DiagReply done;
        try {
          done = job();
        } catch (const std::exception& e) {
          done = TextReply(500, std::string(e.what()) + "\n");
        }
        asio::post(self->stream_.get_executor(), [self, done = std::move(done)]() mutable {
          self->Write(std::move(done), self->req_.keep_alive());
        });
      });
      if (!posted) Write(TextReply(503, "busy, try again\n"), req_.keep_alive());
      return;
    }
    Write(std::move(*reply), req_.keep_alive());
  }

  void Write(DiagReply reply, bool keep_alive) {
    // res_ is a member because async_write refers to it until its handler runs. Beast writes
    // HTTP/1.1 as 11, used here when the request has no version.
    res_ = Response(std::move(reply), req_.version() ? req_.version() : 11, keep_alive);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      if (self->res_.keep_alive()) {
        // Reading on only after the write keeps answers in request order and leaves res_ free for
        // the next one.
        self->Read();
      } else {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
    });
  }

  // Answers and closes while the client may still be sending: the rest of
  // its request is read and dropped for a while, so that the answer is not
  // lost to a reset.
  void Refuse(DiagReply reply) {
    // The refused request is still in the parser, not in req_, so the version is fixed here.
    res_ = Response(std::move(reply), 11, false);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // One deadline for the whole of Discard: its reads do not renew it, so a client that keeps
      // sending is cut off after five seconds.
      self->stream_.expires_after(std::chrono::seconds(5));
      self->Discard();
    });
  }
  void Discard() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) self->Discard();
                            });
  }

  beast::tcp_stream stream_;
  char discard_[4096];
  Shared& shared_;  // owned by the server, which outlives its sessions
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class Server final : public DiagServer {
 public:
  Server(std::string address, std::function<void(const common::Error&)> on_error,
         DiagHandler handler, std::shared_ptr<const DiagRoutes> routes)
      : address_(std::move(address)), on_error_(std::move(on_error)), acceptor_(io_) {
    shared_.handler = std::move(handler);
    shared_.routes = std::move(routes);
    // Started last, since Serve uses the other members at once. on_error_ is called on this
    // thread, possibly before the caller has received the server.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() override {
    // Work under way finishes first; its answer is then dropped with the
    // listener.
    shared_.workers.Stop();
    // This also works when Serve has not reached run yet, which then returns at once.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::vector<std::weak_ptr<SseStream>> streams;
    {
      common::MutexLock lk(shared_.streams_mu);
      // Taken out of the list so that the callbacks Shutdown runs are called without streams_mu.
      // The listener thread has ended, so none of its handlers can interfere.
      streams.swap(shared_.streams);
    }
    for (auto& w : streams) {
      if (auto s = w.lock()) s->Shutdown();
    }
  }
  int Port() const override { return port_.load(); }
  int WaitBound(const common::Context& ctx) const override {
    common::UniqueMutexLock lk(bound_mu_);
    auto settled = [&]() VANTOR_REQUIRES(bound_mu_) { return settled_; };
    if (auto d = ctx.Deadline()) {
      bound_cv_.wait_until(lk, *d, settled);
    } else {
      bound_cv_.wait(lk, settled);
    }
    // 0 means either that binding failed or that the deadline passed first.
    return port_.load();
  }

 private:
  // Wakes WaitBound: binding succeeded (port_ is set) or failed.
  void Settle() {
    common::MutexLock lk(bound_mu_);
    settled_ = true;
    bound_cv_.notify_all();
  }

  void Serve() {
    Bind();
    // Called after a failed bind too, so that WaitBound does not wait for a port that will not
    // come.
    Settle();
    if (port_.load() == 0) return;
    // Has to precede run, which returns at once when it has no work.
    Accept();
    io_.run();
  }

  // Binds and listens on address_ and sets port_; on failure reports it
  // through on_error_ and leaves port_ at 0.
  void Bind() {
    std::string host, port;
    // The last colon starts the port, so an IPv6 host keeps its own: "[::1]:8080" gives "::1" once
    // the brackets are removed, and "8080". ":8080" gives an empty host.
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
    // An empty host becomes the IPv6 wildcard. With numeric_service the port must be a number; a
    // service name is an error.
    auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      on_error_(common::Errorf("listen tcp %s: %s", address_, ec ? ec.message() : "no address"));
      return;
    }
    ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (!ec && ep.protocol() == tcp::v6() && host.empty()) {
      // Lets the wildcard socket take IPv4 clients as well; it has to be set before bind.
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    // Lets a restarted process bind while old connections are still in TIME_WAIT.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      on_error_(common::Errorf("listen tcp %s: bind: %s", address_, ec.message()));
      return;
    }
    // Asked from the socket, so that port 0 in the address yields the port the system chose.
    port_ = acceptor_.local_endpoint().port();
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec != asio::error::operation_aborted)
          on_error_(common::Errorf("accept: %s", ec.message()));
        return;
      }
      std::make_shared<Session>(std::move(s), shared_)->Read();
      Accept();
    });
  }

  std::string address_;
  std::function<void(const common::Error&)> on_error_;
  Shared shared_;
  // Declared after shared_ and so destroyed before it: handlers left in io_ can hold sessions that
  // refer to shared_.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> port_{0};
  mutable common::Mutex bound_mu_;
  mutable common::CondVar bound_cv_;
  bool settled_ VANTOR_GUARDED_BY(bound_mu_) = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error) {
  return std::make_unique<Server>(std::move(address), std::move(on_error), Pprof, nullptr);
}

std::unique_ptr<DiagServer> StartDiagServer(std::string address,
                                            std::function<void(const common::Error&)> on_error,
                                            DiagHandler handler,
                                            std::shared_ptr<const DiagRoutes> routes) {
  return std::make_unique<Server>(std::move(address), std::move(on_error), std::move(handler),
                                  std::move(routes));
}

// ---- DiagRoutes ------------------------------------------------------------

struct DiagRoutes::Handle::State {
  mutable common::Mutex mu;
  // Starts at 1 because id 0 marks a handle without a route.
  uint64_t next VANTOR_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::pair<std::string, DiagRoute>> routes VANTOR_GUARDED_BY(mu);
};

DiagRoutes::DiagRoutes() : state_(std::make_shared<Handle::State>()) {}
DiagRoutes::~DiagRoutes() = default;

DiagRoutes::Handle& DiagRoutes::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    // Removes the route held so far. The source is then left with id 0, so its destructor does not
    // remove the route taken over.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DiagRoutes::Handle::~Handle() { Reset(); }

void DiagRoutes::Handle::Reset() {
  // The handle refers to the state weakly: once the DiagRoutes is gone, lock gives null and
  // nothing needs removing.
  if (auto s = state_.lock(); s && id_ != 0) {
    common::MutexLock lk(s->mu);
    s->routes.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

DiagRoutes::Handle DiagRoutes::Add(std::string prefix, DiagRoute route) {
  common::MutexLock lk(state_->mu);
  uint64_t id = state_->next++;
  state_->routes.emplace(id, std::make_pair(std::move(prefix), std::move(route)));
  return Handle(state_, id);
}

std::optional<DiagReply> DiagRoutes::Serve(const DiagRequest& r) const {
  DiagRoute route;
  {
    common::MutexLock lk(state_->mu);
    // Ids grow with each Add, so of several matching prefixes the one added first wins, not the
    // longest.
    for (const auto& [id, entry] : state_->routes) {
      const std::string& prefix = entry.first;
      // Matches whole path parts: "/api" takes "/api" and "/api/x" but not "/apix".
      if (r.path == prefix ||
          (r.path.size() > prefix.size() && r.path.compare(0, prefix.size(), prefix) == 0 &&
           r.path[prefix.size()] == '/')) {
        // Copied so that the route runs without the lock and may itself add or remove routes. A
        // call begun this way can still be running after its Handle was reset.
        route = entry.second;
        break;
      }
    }
  }
  if (!route) return std::nullopt;
  return route(r);
}

}  // namespace vantor::framework
