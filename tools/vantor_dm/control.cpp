/*
 * Translates HTTP requests into calls on Peer and their outcomes into JSON replies. Accept gives
 * each connection a thread in Serve, which parses the target and body, picks the Peer call by path
 * and sets the status: 400 for bad input, 404 for an unknown route, 408 for a wait that was not
 * met and 504 for a driver request without a result. The driver's state lives in Peer; the only
 * state shared here is the lists of threads and sockets under mu_. Start comes first, and Stop
 * ends accepting before it ends the connections.
 */
#include "vantor_dm/control.h"

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantor::tools::dm {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// The value of query parameter `key` in `target`, or empty.
std::string Query(const std::string& target, const std::string& key) {
  // For "/wait?streams=2&count=3" and the key "count" this returns "3". The value is returned as
  // sent, without percent decoding, and a missing key looks the same as an empty value.
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == key) return eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// The body wins over the query, and the query over the 30 second default: timeoutMs=500 in the
// query with 2000 in the body gives 2000 ms. Query text that is not a number reads as 0, which
// makes the wait check its condition without sleeping.
std::chrono::milliseconds TimeoutOf(const std::string& target, const Json& body) {
  long ms = 30000;
  if (std::string q = Query(target, "timeoutMs"); !q.empty()) ms = std::atol(q.c_str());
  if (body.is_object() && body.contains("timeoutMs") && body["timeoutMs"].is_number()) {
    ms = body["timeoutMs"].get<long>();
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

Control::Control(Peer& peer, const std::string& host, int port)
    : peer_(peer), host_(host), port_(port) {}

Control::~Control() { Stop(); }

bool Control::Start(std::string& error) {
  boost::system::error_code ec;
  // Needs a literal IP address; names are not resolved.
  tcp::endpoint ep(boost::asio::ip::make_address(host_, ec), static_cast<unsigned short>(port_));
  if (ec) {
    error = "bad control address " + host_ + ": " + ec.message();
    return false;
  }
  acceptor_.open(ep.protocol(), ec);
  // The chain stops at the first failure so that ec still holds its cause when the message is
  // built.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(64, ec);
  if (ec) {
    error = "control endpoint " + host_ + ":" + std::to_string(port_) + ": " + ec.message();
    return false;
  }
  // Replaces a requested port 0 by the one the system chose, before anyone asks port().
  port_ = acceptor_.local_endpoint().port();
  accept_ = std::thread([this] { Accept(); });
  return true;
}

void Control::Stop() {
  if (stopping_.exchange(true)) return;
  boost::system::error_code ec;
  // Wakes the accepting thread (closing alone does not interrupt accept).
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Once this thread has ended, conns_ can no longer grow and nothing uses the acceptor that is
  // closed next.
  if (accept_.joinable()) accept_.join();
  acceptor_.close(ec);
  std::list<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& s : socks_) s->shutdown(tcp::socket::shutdown_both, ec);
    conns.swap(conns_);
  }
  // Joined outside mu_, which Serve needs to register its socket. Shutting a socket down does not
  // wake a thread inside a Peer call, so this can last until that call gets its result or times
  // out.
  for (auto& t : conns) t.join();
}

void Control::Accept() {
  while (!stopping_) {
    boost::system::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) {
      if (stopping_) return;
      // One failed accept does not end the server; only stopping_ does.
      continue;
    }
    std::lock_guard lock(mu_);
    // The socket can only be moved, so the lambda owns it and must be mutable to pass it on.
    conns_.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
  }
}

void Control::Serve(tcp::socket sock) {
  auto shared = std::make_shared<tcp::socket>(std::move(sock));
  {
    std::lock_guard lock(mu_);
    // Gives Stop a handle on the socket, to interrupt a read that is waiting for the next request.
    socks_.push_back(shared);
  }
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*shared, buf, req, ec);
    if (ec) break;
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    // An empty body counts as {}, so plain GET requests pass. Bad JSON is turned down before
    // routing, whatever the path.
    Json body = req.body().empty() ? Json::object() : Json::parse(req.body(), nullptr, false);
    int status = 200;
    Json out;
    if (body.is_discarded()) {
      status = 400;
      out = {{"error", "body is not JSON"}};
    } else if (path == "/status") {
      out = peer_.Status();
    } else if (path == "/records") {
      out = peer_.Records();
    } else if (path == "/health" && req.method() == http::verb::post) {
      std::string err;
      if (peer_.SetHealth(body, err)) {
        out = peer_.Status()["health"];
      } else {
        status = 400;
        out = {{"error", err}};
      }
    } else if (path == "/wait") {
      std::optional<int> streams;
      // Left unset, the stream count is no condition at all, unlike streams=0, which waits until
      // no stream is open.
      if (std::string s = Query(target, "streams"); !s.empty()) streams = std::atoi(s.c_str());
      std::string kind = Query(target, "records");
      size_t count = std::strtoul(Query(target, "count").c_str(), nullptr, 10);
      // Naming a record kind without a count means at least one record.
      if (!kind.empty() && count == 0) count = 1;
      bool met = peer_.Wait(streams, kind, count, TimeoutOf(target, body));
      status = met ? 200 : 408;
      // The status is sent on a timeout too, so the caller can see what was still lacking.
      out = peer_.Status();
    } else if (req.method() == http::verb::post &&
               (path == "/schema" || path == "/start" || path == "/run" || path == "/write-tag" ||
                path == "/batch-run" || path == "/debug" || path == "/proxy")) {
      std::string err;
      // The route without its slash is the kind that Peer::Request compares, such as "write-tag",
      // so both lists of names must agree.
      out = peer_.Request(path.substr(1), body, TimeoutOf(target, body), err);
      if (!err.empty()) {
        status = 504;
        out = {{"error", err}};
      }
    } else {
      status = 404;
      out = {{"error", "unknown route " + path}};
    }
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = out.dump();
    res.prepare_payload();
    http::write(*shared, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  boost::system::error_code ec;
  // socks_ also holds the socket, so leaving this function does not close it; the shutdown is what
  // tells the client that the connection is over.
  shared->shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace vantor::tools::dm
