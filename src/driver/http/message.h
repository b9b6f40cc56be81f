// The request and response shapes that the driver's HTTP server hands to a
// route's handler, and the handler interface.
//
// An `HttpRequest` describes one request whose header and body have been
// read; `ReadBody` hands the body out (or the error that ended reading it).
// A `ResponseWriter` collects the status, headers and body the handler wants
// to send; the server sends them once the handler is done (status 200 with
// an empty body when the handler wrote nothing). Both belong to whoever
// serves the request at the moment and need no synchronisation.
//
// Handlers are shared by all connections and must be safe for concurrent
// calls. The listener calls `ServeAsync` on the event loop of the request's
// connection. The default hands `ServeHTTP` to the server's blocking work
// pool and passes its answer back through the `Reply`; a handler that can
// answer quickly answers inline instead (waits inside it marked as blocking
// regions, so that the loop's other connections go on meanwhile).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "driver/http/tls_config.h"

namespace vantor::driver {

class WorkPool;

// Counts the answers a server sends, by the request's method and the status.
// Safe for concurrent use.
class AnswerCounter {
 public:
  virtual ~AnswerCounter() = default;
  virtual void Count(std::string_view method, int status) = 0;
};

// Header name (canonical form) → values in the order received.
using HttpHeader = std::map<std::string, std::vector<std::string>>;

struct HttpRequest {
  common::Context ctx;                               // the server's base context
  std::string Method;                                // as sent
  std::string RequestURI;                            // the request target as sent
  std::string Path;                                  // decoded path
  std::string RawQuery;                              // the query as sent, without "?"
  std::string Proto;                                 // "HTTP/1.1"
  std::string RemoteAddr;                            // "host:port"
  std::shared_ptr<const TlsInfo> Tls;                // null: plain HTTP
  std::string Host;                                  // the Host header (not in Header)
  HttpHeader Header;                                 // every other header
  int64_t ContentLength = -1;                        // declared length; -1 when unknown (chunked)
  std::map<std::string, std::string> PathVariables;  // from the route template

  // Reads the rest of the body into `out`. Errors: the connection failed or
  // the body exceeds the server's limit. Set by the server.
  std::function<common::Error(std::string& out)> ReadBody;

  common::Printable ToPrintable() const;
};

// What writing a body under a status without one gives.
const common::Error& ErrBodyNotAllowed();

class ResponseWriter {
 public:
  HttpHeader& Header() { return header_; }
  // Sets the status; only the first call (or the first Write) counts.
  void WriteHeader(int code) {
    if (!wrote_header_) {
      wrote_header_ = true;
      status_ = code;
    }
  }
  // Appends to the body (sending status 200 first when none was set). A
  // status that carries no body (1xx, 204, 304) refuses it with
  // ErrBodyNotAllowed.
  common::Error Write(std::string_view b);

  bool wrote_header() const { return wrote_header_; }
  int status() const { return wrote_header_ ? status_ : 200; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }

 private:
  HttpHeader header_;
  bool wrote_header_ = false;
  int status_ = 200;
  std::string body_;
};

// How serving one request ended.
enum class Dispatched {
  kServed,   // an answer is in the writer (the handler's, a 301 or a 404)
  kBadPath,  // the path has a malformed escape: 400 in the writer; close the connection
  kFault,    // the handler threw: the writer holds only the fault's text in its body
};

// Takes a finished answer back to the request's connection. Called exactly
// once per request, from any thread: on the connection's own loop before
// `ServeAsync` returns the answer is gathered with the connection's other
// answers; from elsewhere it is queued to that loop.
using Reply = std::function<void(ResponseWriter w, Dispatched how)>;

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Answers `r` in `w` before returning; may block (runs scripts, publishes).
  virtual void ServeHTTP(ResponseWriter& w, HttpRequest& r) = 0;
  // The listener's entry: called on the connection's event loop; answers
  // through `reply`, inline or later from any thread. The default runs
  // `ServeHTTP` on `work`; when the pool's queue is full the answer is 503
  // with Retry-After at once. A handler with executors of its own (a model
  // handler) overrides this, serves inline when it can and otherwise queues
  // to a stage of its own; `work` then stays unused.
  virtual void ServeAsync(HttpRequest r, WorkPool& work, Reply reply);
  // Where the listener counts the answers to this handler's requests (the
  // handler's table); null: with the requests no table took.
  virtual AnswerCounter* Counts() { return nullptr; }
};

// Runs `h.ServeHTTP` on the calling thread and turns an exception into a
// `kFault` answer. For handlers that serve on a stage of their own.
Dispatched ServeGuarded(HttpHandler& h, ResponseWriter& w, HttpRequest& r);

// A plain-text refusal that asks the client to come back: `status` with
// Retry-After (seconds) and `text` as the body.
ResponseWriter RetryLater(int status, std::string_view text, int64_t retry_after_seconds);

// The answer to a request refused because the blocking stage is full: 503
// with Retry-After (seconds), logged at Warn.
ResponseWriter Overloaded(const HttpRequest& r, int retry_after_seconds = 1);

// The canonical form of a header name: the first letter and every letter
// after "-" upper case, the rest lower case. Names with characters that are
// not valid in a header name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view s);

// Whether `s` may be a header name: a non-empty token.
bool ValidHeaderFieldName(std::string_view s);

// Percent-decoding of a path (`plus_as_space` false) or a query component
// (true). Fails on a malformed escape.
bool Unescape(std::string_view s, bool plus_as_space, std::string& out);

// The decoded query: name → values in order. Pairs with a malformed escape
// or a ";" are skipped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw);

// The cookies of the Cookie headers: name → value, a later cookie of the
// same name replacing an earlier one; malformed cookies are skipped.
std::map<std::string, std::string> ParseCookies(const HttpHeader& header);

// Percent-encodes what may not appear in a path.
std::string EscapePath(std::string_view p);

}  // namespace vantor::driver
