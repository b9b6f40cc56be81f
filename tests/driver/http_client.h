// A small blocking HTTP/1.1 client for the driver tests: one keep-alive
// connection to 127.0.0.1, requests sent and answers read with Boost.Beast.
// Used from one thread at a time.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantor::driver::testing {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names as received
  std::string body;
  bool ok = false;  // false: the connection failed
  std::string error;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  size_t Count(const std::string& name) const { return headers.count(name); }
};

class HttpClient {
 public:
  // `source`: the loopback address to connect from (default: the system's
  // choice, 127.0.0.1).
  explicit HttpClient(int port, std::string source = "")
      : port_(port), source_(std::move(source)), sock_(ioc_) {}

  bool Connect() {
    boost::system::error_code ec;
    if (!source_.empty()) {
      sock_.open(boost::asio::ip::tcp::v4(), ec);
      if (!ec) sock_.bind({boost::asio::ip::make_address(source_), 0}, ec);
      if (ec) return false;
    }
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)},
                  ec);
    return !ec;
  }

  // Sends one request (connecting first when needed) and reads the answer.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}, bool chunked = false) {
    namespace http = boost::beast::http;
    Reply r;
    if (!sock_.is_open() && !Connect()) {
      r.error = "connect failed";
      return r;
    }
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.insert(k, v);
    boost::system::error_code ec;
    if (chunked) {
      req.chunked(true);
      req.body() = body;
      http::request_serializer<http::string_body> sr(req);
      http::write(sock_, sr, ec);
    } else {
      req.body() = body;
      if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
      http::write(sock_, req, ec);
    }
    if (ec) {
      r.error = ec.message();
      return r;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(sock_, buf_, parser, ec);
    if (ec) {
      r.error = ec.message();
      return r;
    }
    auto& res = parser.get();
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
      r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    r.body = res.body();
    r.ok = true;
    if (!res.keep_alive()) Close();
    return r;
  }

  // Writes raw bytes (for malformed requests).
  bool WriteRaw(const std::string& bytes) {
    if (!sock_.is_open() && !Connect()) return false;
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // Writes raw bytes and reads one answer.
  Reply RawDo(const std::string& bytes) {
    namespace http = boost::beast::http;
    Reply r;
    if (!WriteRaw(bytes)) {
      r.error = "write failed";
      return r;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    http::read(sock_, buf_, parser, ec);
    if (ec) {
      r.error = ec.message();
      return r;
    }
    auto& res = parser.get();
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
      r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    r.body = res.body();
    r.ok = true;
    if (!res.keep_alive()) Close();
    return r;
  }

  // Whether the server closed the connection (reads until EOF or data).
  bool PeerClosed() {
    boost::system::error_code ec;
    char c;
    sock_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  // Whether the server closes the connection within `limit`; data that
  // arrives first is read and dropped.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    if (!sock_.is_open()) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Ends the request direction (the server reads end of input).
  void ShutdownSend() {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
    buf_.clear();
  }

 private:
  int port_;
  std::string source_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// One request on a fresh connection.
inline Reply Fetch(int port, const std::string& method, const std::string& target,
                   const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpClient c(port);
  return c.Do(method, target, body, std::move(headers));
}

}  // namespace vantor::driver::testing
