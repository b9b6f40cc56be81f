/*
 * Do and RawDo write a request and hand over to ReadReply, which parses one answer into a Reply;
 * errors come back as text in the Reply, not as exceptions. The socket and the read buffer live in
 * Conn and outlast single calls, so later requests reuse the connection. Do and WriteRaw connect
 * first when the socket is not open, while PeerClosed and ClosedWithin read the socket directly,
 * past the buffer.
 */
#include "driver/http_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

namespace vantor::driver::testing {

// `ioc` must stay declared before `sock`: the socket is built from it and has to be destroyed
// first.
struct HttpClient::Conn {
  Conn(int p, std::string s) : port(p), source(std::move(s)), sock(ioc) {}
  int port;
  std::string source;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock;
  boost::beast::flat_buffer buf;
};

HttpClient::HttpClient(int port, std::string source)
    : conn_(std::make_unique<Conn>(port, std::move(source))) {}

// Defaulted here because unique_ptr needs the complete Conn to delete it, and the header only
// declares that type.
HttpClient::~HttpClient() = default;

bool HttpClient::Connect() {
  Conn& c = *conn_;
  boost::system::error_code ec;
  if (!c.source.empty()) {
    c.sock.open(boost::asio::ip::tcp::v4(), ec);
    // Binding needs an open socket; port 0 lets the system pick the local port.
    if (!ec) c.sock.bind({boost::asio::ip::make_address(c.source), 0}, ec);
    if (ec) return false;
  }
  c.sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(c.port)},
                 ec);
  return !ec;
}

void HttpClient::ReadReply(Reply& r) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit for response bodies to 64 MiB (64 << 20 = 67,108,864 bytes).
  parser.body_limit(64 << 20);
  boost::system::error_code ec;
  // One read may take in bytes of the next pipelined answer; they stay in `buf` for the next call,
  // so the buffer must belong to the connection.
  http::read(conn_->sock, conn_->buf, parser, ec);
  if (ec) {
    r.error = ec.message();
    return;
  }
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  r.body = res.body();
  r.ok = true;
  // Closing here makes the next Do or WriteRaw open a new connection.
  if (!res.keep_alive()) Close();
}

Reply HttpClient::Do(const std::string& method, const std::string& target, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers, bool chunked) {
  Conn& c = *conn_;
  namespace http = boost::beast::http;
  Reply r;
  if (!c.sock.is_open() && !Connect()) {
    r.error = "connect failed";
    return r;
  }
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  for (auto& [k, v] : headers) req.insert(k, v);
  boost::system::error_code ec;
  if (chunked) {
    req.chunked(true);
    req.body() = body;
    http::request_serializer<http::string_body> sr(req);
    http::write(c.sock, sr, ec);
  } else {
    req.body() = body;
    // Sets Content-Length, so an empty POST or PUT still declares a length of 0.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    http::write(c.sock, req, ec);
  }
  if (ec) {
    r.error = ec.message();
    return r;
  }
  ReadReply(r);
  return r;
}

bool HttpClient::WriteRaw(const std::string& bytes) {
  Conn& c = *conn_;
  if (!c.sock.is_open() && !Connect()) return false;
  boost::system::error_code ec;
  boost::asio::write(c.sock, boost::asio::buffer(bytes), ec);
  return !ec;
}

// With empty `bytes` nothing is sent, so this just reads the next answer, such as one to a
// pipelined request.
Reply HttpClient::RawDo(const std::string& bytes) {
  Reply r;
  if (!WriteRaw(bytes)) {
    r.error = "write failed";
    return r;
  }
  ReadReply(r);
  return r;
}

// Blocks until something arrives; a data byte gives false and is consumed.
bool HttpClient::PeerClosed() {
  Conn& c = *conn_;
  boost::system::error_code ec;
  char byte;
  c.sock.read_some(boost::asio::buffer(&byte, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

bool HttpClient::ClosedWithin(std::chrono::milliseconds limit) {
  Conn& c = *conn_;
  if (!c.sock.is_open()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round so that arriving data cannot extend the limit. The cast truncates
    // toward zero: with 0.4 ms left, poll checks once without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{c.sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(c.sock.native_handle(), buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

void HttpClient::ShutdownSend() {
  Conn& c = *conn_;
  boost::system::error_code ec;
  c.sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

void HttpClient::Close() {
  Conn& c = *conn_;
  boost::system::error_code ec;
  c.sock.close(ec);
  // Leftover bytes would otherwise be parsed as the start of the next connection's answer.
  c.buf.clear();
}

Reply Fetch(int port, const std::string& method, const std::string& target, const std::string& body,
            std::vector<std::pair<std::string, std::string>> headers) {
  HttpClient c(port);
  return c.Do(method, target, body, std::move(headers));
}

}  // namespace vantor::driver::testing
