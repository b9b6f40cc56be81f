// A small blocking HTTP/1.1 client for the driver tests: one keep-alive
// connection to 127.0.0.1, requests sent and answers read with Boost.Beast.
// Used from one thread at a time. Beast stays in http_client.cpp (part of
// the test support library), so that a test including this header does not
// compile it again.
#pragma once

#include <chrono>
#include <map>
#include <memory>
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
  explicit HttpClient(int port, std::string source = "");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connect();

  // Sends one request (connecting first when needed) and reads the answer.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}, bool chunked = false);

  // Writes raw bytes (for malformed requests).
  bool WriteRaw(const std::string& bytes);

  // Writes raw bytes and reads one answer.
  Reply RawDo(const std::string& bytes);

  // Whether the server closed the connection (reads until EOF or data).
  bool PeerClosed();

  // Whether the server closes the connection within `limit`; data that
  // arrives first is read and dropped.
  bool ClosedWithin(std::chrono::milliseconds limit);

  // Ends the request direction (the server reads end of input).
  void ShutdownSend();

  void Close();

 private:
  // Reads one answer into `r` (its error when reading fails).
  void ReadReply(Reply& r);

  struct Conn;
  std::unique_ptr<Conn> conn_;
};

// One request on a fresh connection.
Reply Fetch(int port, const std::string& method, const std::string& target,
            const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace vantor::driver::testing
