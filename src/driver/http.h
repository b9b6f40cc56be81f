// The request and response shapes that the driver's HTTP server hands to a
// route's handler, and the handler interface.
//
// An `HttpRequest` describes one request whose header has been read; its body
// is read on demand through `ReadBody`. A `ResponseWriter` collects the
// status, headers and body the handler wants to send; the server sends them
// when the handler returns (status 200 with an empty body when the handler
// wrote nothing). Both belong to the one connection thread serving the
// request and need no synchronisation.
//
// Handlers are shared by all connections and must be safe for concurrent
// `ServeHTTP` calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"

namespace vantor::driver {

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
  std::string Host;                                  // the Host header (not in Header)
  HttpHeader Header;                                 // every other header
  int64_t ContentLength = -1;                        // declared length; -1 when unknown (chunked)
  std::map<std::string, std::string> PathVariables;  // from the route template

  // Reads the rest of the body into `out`. Errors: the connection failed or
  // the body exceeds the server's limit. Set by the server.
  std::function<common::Error(std::string& out)> ReadBody;

  common::GoValue ToGo() const;
};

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
  // Appends to the body (sending status 200 first when none was set).
  common::Error Write(std::string_view b) {
    WriteHeader(200);
    body_.append(b);
    return {};
  }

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

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(ResponseWriter& w, HttpRequest& r) = 0;
};

// The canonical form of a header name: the first letter and every letter
// after "-" upper case, the rest lower case. Names with characters that are
// not valid in a header name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view s);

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
