// HTTPS for the device listener: the server's certificate and key (PEM, a
// chain allowed), the lowest protocol version, and optionally a CA that
// client certificates must be signed by.
//
// `TlsContextSource` holds the context new connections take. It loads the
// files again when asked (SIGHUP) or when one of them changes (checked at
// most once a second); connections already open keep the context they
// began with. A reload that fails keeps the old context and logs an Error.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/result.h"
#include "driver/http/tls_config.h"

typedef struct ssl_st SSL;

namespace vantor::driver {

// Reads the handshake's results off `ssl`.
TlsInfo ReadTlsInfo(SSL* ssl);

// A server context from the files of `opts`.
common::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTlsContext(
    const TlsOptions& opts);

class TlsContextSource {
 public:
  // Loads the files; an error when they do not make a context.
  static common::Result<std::unique_ptr<TlsContextSource>> Open(TlsOptions opts);

  // The context for a new connection.
  std::shared_ptr<boost::asio::ssl::context> Current();
  // Loads the files again (on SIGHUP): the new context on success, else the
  // error, logged, with the old context kept.
  common::Error Reload();
  // Reloads when a file's modification time or size changed since the last
  // load, looking at most once a second.
  void ReloadIfChanged();

 private:
  explicit TlsContextSource(TlsOptions opts) : opts_(std::move(opts)) {}
  // Modification time and size of each file, as one text.
  std::string Stamps() const;

  const TlsOptions opts_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;  // mu_
  std::string stamps_;                                  // mu_: of the files last loaded
  std::chrono::steady_clock::time_point checked_{};     // mu_
};

}  // namespace vantor::driver
