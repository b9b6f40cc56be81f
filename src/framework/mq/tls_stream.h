// A client TLS session over a connected TCP socket, for broker clients that
// speak their protocol on a socket of their own (MQTT). The OpenSSL context
// is made once per client from its `BrokerTlsConfig` and shared by its
// connections.
//
// One reader thread and one writer thread may use a stream at the same
// time: every OpenSSL call on the session is made under the stream's lock,
// on a non-blocking socket, and the threads wait for the socket outside it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "framework/mq/mq.h"

struct ssl_ctx_st;
struct ssl_st;
struct X509_VERIFY_PARAM_st;

namespace vantor::framework::mq {

using TlsContext = std::shared_ptr<ssl_ctx_st>;

// Sets up a client context for `c`: peers verified against `c.CAFile` (or
// the system's CAs), TLS 1.2 or later, with the client certificate when
// given. `where` prefixes errors ("mq.mqtt.tls"). Also used on the context
// of rabbitmq-c's SSL socket, so every broker reads its settings alike.
common::Error ConfigureTlsContext(ssl_ctx_st* ctx, const BrokerTlsConfig& c,
                                  std::string_view where);
// A new context set up by ConfigureTlsContext.
common::Result<TlsContext> NewTlsContext(const BrokerTlsConfig& c, std::string_view where);
// Makes the handshake check that the peer's certificate names `host`: a DNS
// name, or an IP address among the certificate's addresses. False when
// `host` cannot be set.
bool ExpectPeerName(X509_VERIFY_PARAM_st* param, const std::string& host);

class TlsStream {
 public:
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake on the connected socket `fd` (which the stream then
  // owns and makes non-blocking) before `deadline`. With `verify_name` the
  // certificate must be for `host` (a name, or an IP address).
  static common::Result<std::unique_ptr<TlsStream>> Connect(
      const TlsContext& ctx, int fd, const std::string& host, bool verify_name,
      std::chrono::steady_clock::time_point deadline);

  // Writes `data`; with `wait` false it stops where the socket would block
  // and leaves in `data` what is not written, which must be offered again
  // first (the same bytes) by the next call.
  common::Error Send(std::string_view& data, bool wait);
  // Reads what is there: the byte count, 0 at the end of the stream, or -1
  // with errno set (EAGAIN when nothing came within `wait`).
  long Recv(char* buf, size_t n, std::chrono::milliseconds wait);

  int fd() const { return fd_; }

 private:
  TlsStream(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}

  int fd_;
  ssl_st* ssl_;
  std::mutex mu_;  // every call on ssl_
};

}  // namespace vantor::framework::mq
