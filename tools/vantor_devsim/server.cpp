/*
 * Runs a blocking HTTP server whose answers come from the Gateway objects it was given. One thread
 * accepts, and each connection gets a thread in Serve, which sends a request to Notify or Relay by
 * method and path. Both return an Answer that carries the HTTP reply together with the Exchange
 * handed to the printer, so the two cannot drift apart. The lists of connection threads and open
 * sockets are shared under mu_: Accept fills them, finishing connections drop their socket, and
 * Stop empties the threads and joins them.
 */
#include "vantor_devsim/server.h"

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <map>

namespace vantor::tools::devsim {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Lets callers send ids as strings or numbers: "17" and 17 both give 17 as text, while null, which
// the callers use as the default for a missing key, gives an empty string.
std::string Text(const common::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Decodes one form key or value, so "a+b%2Fc" becomes "a b/c". A percent sign without two hex
// digits after it is copied as it stands, so "50%" stays "50%".
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both characters were checked as hex digits, so stoi cannot throw here.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An application/x-www-form-urlencoded body; the first value of each key.
std::map<std::string, std::string> Form(const std::string& body) {
  // For "meter=7&action=open&meter=8" the result is meter 7 and action open, because a key already
  // present is not overwritten.
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // The bound includes size() so that an empty body or a trailing '&' yields one last empty pair,
  // which the empty key test then drops.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string kv = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = kv.find('=');
    // Splitting comes before decoding, so an encoded '=' or '&' inside a value does not act as a
    // separator. With no '=' the whole pair is the key and its value is empty.
    std::string k = Unescape(kv.substr(0, eq));
    if (!k.empty() && !out.count(k)) {
      out[k] = eq == std::string::npos ? "" : Unescape(kv.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

GatewayServer::GatewayServer(std::vector<Gateway*> gateways, Printer& printer, std::string host,
                             int port)
    : gateways_(std::move(gateways)), printer_(printer), host_(std::move(host)), port_(port) {}

GatewayServer::~GatewayServer() { Stop(); }

// Binds and listens on the caller's thread, so a failure is reported here and not from the
// accepting thread.
bool GatewayServer::Start(std::string& error) {
  boost::system::error_code ec;
  // make_address takes literal IP addresses only; a host name such as "localhost" ends in the
  // error below.
  tcp::endpoint ep(boost::asio::ip::make_address(host_, ec), static_cast<unsigned short>(port_));
  if (ec) {
    error = "bad listen address " + host_ + ": " + ec.message();
    return false;
  }
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the last one succeeded, since a later success would reset ec and hide
  // the first error.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(64, ec);
  if (ec) {
    error = "listen on " + host_ + ":" + std::to_string(port_) + ": " + ec.message();
    return false;
  }
  // With port 0 the system picks a free port, and port() must report that one. It is stored before
  // the accepting thread starts.
  port_ = acceptor_.local_endpoint().port();
  accept_ = std::thread([this] { Accept(); });
  return true;
}

void GatewayServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop. The flag is
  // not reset, which makes the object good for one run.
  if (stopping_.exchange(true)) return;
  boost::system::error_code ec;
  // Wakes the accepting thread (closing alone does not interrupt accept).
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joined before the connections are collected, so no new connection can be added after the swap
  // below.
  if (accept_.joinable()) accept_.join();
  acceptor_.close(ec);
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    // Makes reads that block in Serve return with an error, which ends their loops.
    for (auto& s : socks_) s->shutdown(tcp::socket::shutdown_both, ec);
    conns.swap(conns_);
  }
  // Joined without mu_, because each connection thread takes mu_ on its way out and would
  // otherwise wait for this one forever.
  for (auto& c : conns) c.thread.join();
}

void GatewayServer::Accept() {
  while (!stopping_) {
    boost::system::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      // A connection thread sets done while it holds mu_. Seeing it true under the same lock means
      // that thread needs the lock no more, so joining it here cannot deadlock.
      if (*it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared between the connection thread, which reads and writes it, and socks_, through which
    // Stop shuts it down.
    auto shared = std::make_shared<tcp::socket>(std::move(sock));
    socks_.push_back(shared);
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({std::thread([this, shared, done] {
                        Serve(shared);
                        std::lock_guard lock(mu_);
                        socks_.remove(shared);
                        *done = true;
                      }),
                      done});
  }
}

void GatewayServer::Serve(std::shared_ptr<tcp::socket> shared) {
  // Kept across requests, as a read may already take in bytes of the next request on the same
  // connection.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*shared, buf, req, ec);
    if (ec) break;
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    Answer a;
    if (req.method() == http::verb::post && path == "/api/notify") {
      a = Notify(req.body());
    } else if (req.method() == http::verb::post && path == "/cgi-bin/relay") {
      a = Relay(req.body());
    } else {
      a.status = 404;
      a.content_type = "text/plain; charset=utf-8";
      a.body = "no such gateway interface: " + std::string(req.method_string()) + " " + path;
    }
    // Notify and Relay fill in the gateway, table and note; the HTTP side is added here. Printing
    // comes before the write, so an exchange is shown even if the client has gone.
    a.exchange.kind = "command";
    a.exchange.method = std::string(req.method_string());
    a.exchange.url = target;
    a.exchange.request = req.body();
    a.exchange.status = a.status;
    a.exchange.response = a.body;
    if (a.exchange.gateway.empty()) a.exchange.gateway = "?";
    printer_.Print(a.exchange);

    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, a.content_type);
    res.keep_alive(req.keep_alive());
    res.body() = a.body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    http::write(*shared, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  boost::system::error_code ec;
  shared->shutdown(tcp::socket::shutdown_both, ec);
}

GatewayServer::Answer GatewayServer::Notify(const std::string& body) {
  Answer a;
  a.content_type = "application/json";
  // Parsing without exceptions gives a discarded value for bad JSON, which is not an object
  // either, so one test covers both cases.
  common::Json req = common::Json::parse(body, nullptr, false);
  if (!req.is_object()) {
    a.status = 400;
    a.body = common::Json{{"error", "body is not a JSON object"}}.dump();
    return a;
  }
  std::string name = Text(req.value("gateway", common::Json()));
  std::string device = Text(req.value("device", common::Json()));
  Gateway* gw = nullptr;
  for (Gateway* g : gateways_) {
    if (g->profile().rows) continue;
    // A given name must match exactly and the device is then not checked; without a name the first
    // gateway that has the device is taken.
    if (name.empty() ? g->HasDevice(device) : g->name() == name) {
      gw = g;
      break;
    }
  }
  if (gw == nullptr) {
    a.status = 404;
    a.exchange.gateway = name;
    a.body = common::Json{{"error", "no gateway " + name + " with device " + device}}.dump();
    return a;
  }
  a.exchange.gateway = gw->name();
  a.exchange.table = gw->table();
  std::string serial = Text(req.value("serialNo", common::Json()));
  common::Json cmd = req.value("command", common::Json());
  if (cmd.is_object()) {
    Outcome o = gw->Apply(cmd);
    a.body = common::Json{{"applied", true}, {"state", o.state}, {"result", o.result}}.dump();
    a.exchange.note = "applied " + Text(cmd.value("name", common::Json())) + " serialNo=" + serial +
                      ": " + o.state + ", " + o.result;
    return a;
  }
  // The driver keeps the command once this answer is back; the gateway
  // collects it with a post a moment later.
  gw->WakeAfter(std::chrono::seconds(1));
  std::string text = "网关 " + gw->name() + " 已收到通知, 稍后上报时取走指令";
  a.body = common::Json{{"applied", false}, {"result", text}}.dump();
  a.exchange.note = "woken for serialNo=" + serial + ", collects it with its next post";
  return a;
}

GatewayServer::Answer GatewayServer::Relay(const std::string& body) {
  Answer a;
  a.content_type = "text/plain; charset=utf-8";
  auto form = Form(body);
  std::string meter = form["meter"];
  for (Gateway* g : gateways_) {
    if (!g->profile().rows) continue;
    // A gateway that returns no text passes the request on to the next one. Form fields that were
    // not sent read as empty strings.
    if (auto text = g->Relay(meter, form["action"])) {
      a.exchange.gateway = g->name();
      a.exchange.table = g->table();
      // rfind with position 0 tests for the prefix "OK"; any other text is still an answer of this
      // gateway but goes out as 400.
      a.status = text->rfind("OK", 0) == 0 ? 200 : 400;
      a.body = *text;
      a.exchange.note = "relay " + form["action"] + " serialNo=" + form["serial"];
      return a;
    }
  }
  a.status = 404;
  a.body = "ERR 没有表计 " + meter;
  return a;
}

}  // namespace vantor::tools::devsim
