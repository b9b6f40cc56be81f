// A device on loopback for the command tests: a small HTTP/1.1 server that
// records every request as the bytes received and answers with what the
// test's responder returns (or keeps the request unanswered, or closes the
// connection). Keep-alive connections are served one request after another;
// the number of accepted connections shows connection reuse.
//
// The responder runs on the connection's thread after the request is
// recorded; Requests() and the wait
// functions may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::driver::testing {

struct StubRequest {
  std::string head;  // request line and header lines as received
  std::string body;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  int connection = 0;                                        // 1 for the first connection

  // Values of a header (name compared without regard to case).
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        out.push_back(v);
      }
    }
    return out;
  }
  bool Has(const std::string& name) const { return !Values(name).empty(); }
};

struct StubReply {
  std::string raw;     // bytes to send
  bool hang = false;   // send nothing and keep the connection until the stub ends
  bool close = false;  // close the connection after sending `raw`
};

// An answer with Content-Length.
inline StubReply Answer(int status, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return StubReply{raw};
}

class DeviceStub {
 public:
  using Responder = std::function<StubReply(const StubRequest&)>;

  explicit DeviceStub(Responder responder) : responder_(std::move(responder)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) return;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~DeviceStub() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (wake_[1] >= 0) {
      char c = 0;
      (void)!::write(wake_[1], &c, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<StubRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until `n` requests arrived (bounded); whether they did.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conns_.insert(fd);
      int id = ++connections_;
      workers_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  void Serve(int fd, int id) {
    std::string buf;
    char chunk[4096];
    auto fill = [&]() {
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    for (bool open = true; open;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return Close(fd);
      }
      StubRequest req;
      req.connection = id;
      req.head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t length = 0;
      size_t pos = req.head.find("\r\n");
      std::string line = req.head.substr(0, pos);
      req.method = line.substr(0, line.find(' '));
      req.target = line.substr(line.find(' ') + 1);
      req.target = req.target.substr(0, req.target.find(' '));
      while (pos != std::string::npos) {
        size_t next = req.head.find("\r\n", pos + 2);
        std::string h = req.head.substr(
            pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string v = h.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(h.substr(0, colon), v);
          std::string lower = h.substr(0, colon);
          for (char& c : lower) c = static_cast<char>(std::tolower(c));
          if (lower == "content-length") length = std::stoul(v);
        }
        pos = next;
      }
      while (buf.size() < length) {
        if (!fill()) return Close(fd);
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      StubReply reply = responder_(req);
      if (reply.hang) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_; });
        break;
      }
      size_t sent = 0;
      while (sent < reply.raw.size()) {
        ssize_t n = ::send(fd, reply.raw.data() + sent, reply.raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      open = !reply.close;
    }
    Close(fd);
  }

  void Close(int fd) {
    std::lock_guard lock(mu_);
    conns_.erase(fd);
    ::close(fd);
  }

  Responder responder_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;              // guarded by mu_
  std::set<int> conns_;                // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_ (joined after the acceptor)
  std::vector<StubRequest> requests_;  // guarded by mu_
  int connections_ = 0;                // guarded by mu_
};

}  // namespace vantor::driver::testing
