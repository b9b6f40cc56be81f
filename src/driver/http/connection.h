// Inside the listener: the state every connection of a listener shares, and
// one connection. Not for use outside src/driver/http.
//
// A connection lives on one event loop. Its reads, its handler calls and its
// writes run there one at a time, so its members need no lock; only `state`
// and `since` are read from the accepting loop, to choose connections to
// close when the connection limit is reached.
//
// One request at a time: the connection parses the request from its input
// buffer, routes it and calls the handler. A handler that answers at once (a
// model handler that runs its script inline) has its answer appended to the
// output buffer; requests already buffered behind it (pipelined) are served
// the same way, and all their answers leave with one write. An answer that
// comes later (from the work pool, or a request that waited for an executor)
// is posted to the connection's loop.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"
#include "driver/http/event_loop.h"
#include "driver/http/io_ring.h"
#include "driver/http/listener.h"
#include "driver/http/tls.h"

namespace vantor::driver::http_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Where a connection is in its cycle. Only connections that are not being
// served may be closed to make room or on a graceful stop.
enum ConnState : int {
  kReading,  // reading a request (its first byte has come)
  kIdle,     // keep-alive, waiting for the first byte of the next request
  kActive,   // a request read whole is being served or its answer written
  kClosed,
};

int64_t NowTicks();

struct Conn;

// What the connections of one listener share.
struct ListenerState {
  // The routes each loop uses (index: the loop's), read and replaced on that
  // loop only.
  std::vector<std::shared_ptr<const Router>> routers;
  common::Context base;
  ListenerOptions opts;
  WorkPool* work = nullptr;  // owned by the HttpListener; outlives the loops

  // Declared before the loops: connections destroyed with the loops' queued
  // handlers still reach them.
  mutable common::Mutex mu;
  common::CondVar cv;
  // Open connections. A connection removes itself when destroyed, under mu,
  // so an entry read under mu is alive (its owners may be letting go).
  std::list<Conn*> conns VANTOR_GUARDED_BY(mu);
  // Accepting waits for room: one connection beyond the limit is open and
  // none could be asked to close.
  bool accept_paused VANTOR_GUARDED_BY(mu) = false;
  std::atomic<bool> paused_hint{false};  // accept_paused, read without mu
  std::atomic<bool> closing{false};
  std::atomic<bool> io_stopped{false};
  std::function<void(common::Error)> done;  // loops[0] only
  bool done_called = false;                 // loops[0] only

  // The loops; loops[0] also accepts. Declared before what lives on them.
  std::vector<std::unique_ptr<EventLoop>> loops;
  // Hands a loop to a spare when its holder waits too long; goes before
  // the loops do.
  std::unique_ptr<LoopWatch> watch;
  std::unique_ptr<RateLimiter> limiter;   // null: no rate limit
  std::unique_ptr<TlsContextSource> tls;  // null: plain HTTP
  std::atomic<size_t> next_loop{0};
  bool started = false;

  std::optional<tcp::acceptor> acceptor;                    // on loops[0]
  std::optional<asio::steady_timer> retry;                  // on loops[0]
  std::vector<std::unique_ptr<asio::steady_timer>> sweeps;  // one per loop
  // With the io_uring backend, one ring per loop (index: the loop's) that
  // carries the plain connections' reads and writes; empty with epoll.
  // Declared after the loops: a ring goes before its loop does.
  std::vector<std::unique_ptr<IoRing>> rings;

  EventLoop& AcceptLoop() { return *loops[0]; }
  void Accept(const std::shared_ptr<ListenerState>& self);
  void OnAccept(const std::shared_ptr<ListenerState>& self, beast::error_code ec, tcp::socket sock,
                EventLoop* loop);
  // Closes a connection that is not being served when accepting waits for
  // room; accepting goes on once it is gone.
  void MakeRoom();
  void Resume(const std::shared_ptr<ListenerState>& self);
  void Finish(common::Error err);
  // Up to `n` connections that are not being served, `except` left out:
  // idle keep-alive ones first, then those still sending a request, each
  // longest waiting first (mu held). The caller lets go of them after
  // unlocking mu.
  std::vector<std::shared_ptr<Conn>> OldestUnservedLocked(size_t n, const Conn* except)
      VANTOR_REQUIRES(mu);
  // Asks `conns` to close unless they are being served by then.
  static void Evict(std::vector<std::shared_ptr<Conn>> conns);
  // Runs `fn` with every open connection (on the calling thread).
  void ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn);
  // Closes the connections of `loop` whose time is up; on `loop`.
  void Sweep(EventLoop& loop);
  void ArmSweep(const std::shared_ptr<ListenerState>& self, size_t loop);
};

// A request parser that refuses a header field longer than a header field
// can hold (Beast's field storage throws on 65,534 bytes and more) with the
// header limit error instead of letting the exception out.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override;
};

struct Conn : std::enable_shared_from_this<Conn> {
  // The first request's time counts from here (the accept): the deadline is
  // set before the connection is listed, so a loop's sweep that finds it
  // before it starts never reads a deadline of zero.
  Conn(std::shared_ptr<ListenerState> s, EventLoop& l, tcp::socket sock);
  ~Conn();

  std::shared_ptr<ListenerState> srv;
  EventLoop& loop;
  tcp::socket socket;
  // HTTPS: the context taken at accept, and the stream over `socket` once
  // the first bytes show a TLS handshake (declared after the socket it
  // refers to, so it goes first).
  std::shared_ptr<asio::ssl::context> tls_ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::shared_ptr<const TlsInfo> tls_info;
  // On a loop with a ring (plain HTTP): the socket's descriptor, taken from
  // `socket` at the start, and the read and the write in flight on the
  // ring. Without one (-1) the socket's reactor carries the connection.
  IoRing* ring = nullptr;
  int fd = -1;
  RingOp read_op;
  RingOp write_op;
  size_t written = 0;  // of `out`, by the write in flight
  beast::flat_buffer in;
  std::string out;  // answers waiting to be written
  std::optional<RequestParser> parser;
  std::string remote;              // address:port, for logs and scripts
  std::string client_ip;           // the address alone, for the rate limit
  std::list<Conn*>::iterator pos VANTOR_GUARDED_BY(srv->mu);
  std::atomic<int> state{kReading};
  std::atomic<int64_t> since{0};  // when the current state began
  // Chosen to make room and not closed yet: not chosen again meanwhile, so
  // that a flood of accepts while the loops are busy evicts as many
  // connections as it asks for.
  std::atomic<bool> evicting{false};
  // When the current read or write is cut off (kReading, kIdle, writing).
  int64_t deadline = 0;
  bool writing = false;
  bool close_after = false;    // the connection closes once `out` is written
  bool continue_sent = false;  // "100 Continue" went out for this request
  // The request being served: how reading its body ended.
  bool too_large = false;
  bool body_failed = false;
  bool unsupported_coding = false;  // its Content-Encoding is not one we decode
  // Set while a handler is called: an answer given before it returns is
  // appended at once (`answered`) instead of being posted.
  bool dispatching = false;
  bool answered = false;
  // The handler that took the request being served, held until its answer
  // is counted with the handler's counter (null: the listener's own). A
  // start request may replace the routes meanwhile: the handler then goes
  // when its last answer is in.
  std::shared_ptr<HttpHandler> handler;

  void Start();
  // HTTPS: waits for the first bytes; a plain HTTP request gets 400, a TLS
  // handshake goes on.
  void BeginTls();
  void OnFirstBytes(beast::error_code ec);
  void OnHandshake(beast::error_code ec);
  // Parses and serves what the input buffer holds, reads when it needs more
  // and writes the answers gathered.
  void Pump();
  void Read();
  void OnRead(beast::error_code ec, size_t n);
  // The ring's completions of a read and of (part of) a write.
  void OnRingRead(int result);
  void OnRingWrite(int result);
  void RingWrite();
  void BeginRequest();
  // The parser failed on the request: the fitting error answer, or a close.
  void OnParseError(beast::error_code ec);
  void Serve(beast::error_code body_ec);
  // Serves a request whose body failed to read, and writes its answer.
  void ServeAndFlush(beast::error_code body_ec);
  // Appends the answer of the request being served.
  void Answer(ResponseWriter w, Dispatched how);
  void AppendError(int status, std::string_view text);
  // Counts the answer and lets go of the handler.
  void Count(std::string_view method, int status);
  void Flush();
  void OnWrite(beast::error_code ec);
  // Ends a TLS connection whose last answer is written: close_notify, then
  // the close.
  void EndTls();
  void Close();
  // Closes the connection unless a request of it is being served.
  void CloseIfNotServing() {
    if (state.load() != kActive) {
      Close();
    } else {
      evicting.store(false);
    }
  }
  void SetState(int s) {
    state.store(s, std::memory_order_relaxed);
    since.store(NowTicks(), std::memory_order_relaxed);
  }
  // Runs `fn` guarded: a fault of this connection ends only this connection.
  template <class Fn>
  void Guard(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      LogFault(e.what());
      Close();
    } catch (...) {
      LogFault("unknown fault");
      Close();
    }
  }
  void LogFault(std::string_view what) const;
  // Requests answered on this connection so far.
  uint64_t served = 0;
};

}  // namespace vantor::driver::http_internal
