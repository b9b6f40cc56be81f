/*
 * Runs a TLS client session over an already connected socket and offers it as blocking or
 * non-blocking sends and timed reads. NewTlsContext prepares the certificates and checks once,
 * Connect then performs the handshake before a deadline and hands out the stream. The socket is
 * non-blocking from then on, so Send and Recv hold mu_ just for one OpenSSL call and poll without
 * it. That lets one thread wait for input while another writes on the same session.
 */
#include "framework/mq/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vantor::framework::mq {

namespace {

// The oldest error OpenSSL queued on this thread, or `fallback`.
std::string OpenSslError(const char* fallback) {
  // Taking the oldest entry and clearing the rest keeps stale errors from being blamed on a later
  // call on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// The socket BIO with writes that never raise SIGPIPE: a broker that closes
// the connection must show as a failed write, not end the process.
int WriteNoSignal(BIO* b, const char* in, int n) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  ssize_t w = ::send(fd, in, static_cast<size_t>(n), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  // The retry flag makes OpenSSL report SSL_ERROR_WANT_WRITE for a full socket buffer instead of a
  // broken connection.
  if (w <= 0 && BIO_sock_should_retry(static_cast<int>(w))) BIO_set_retry_write(b);
  return static_cast<int>(w);
}

const BIO_METHOD* SocketMethod() {
  // Built once on first use and shared by all streams; everything except the write is borrowed
  // from OpenSSL's own socket BIO.
  static const BIO_METHOD* const method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    BIO_meth_set_write(m, WriteNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

// Waits until `fd` is ready for `events` or `ms` pass (-1: no limit).
void WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
  }
}

}  // namespace

common::Error ConfigureTlsContext(ssl_ctx_st* ctx, const BrokerTlsConfig& c,
                                  std::string_view where) {
  VANTOR_RETURN_IF_ERROR(c.Check(where));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A broker that closes the socket without close_notify ends the stream
  // like any closed connection; the protocol's own framing shows truncation.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Makes the handshake fail on a certificate chain that does not verify. The host name is a
  // separate check, set for each connection in Connect.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // With no CA file configured, OpenSSL's default trust locations are used.
  int ok = c.CAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                            : SSL_CTX_load_verify_locations(ctx, c.CAFile.c_str(), nullptr);
  if (ok != 1) {
    return common::Errorf("%s: CA file %s: %s", where, c.CAFile, OpenSslError("unreadable"));
  }
  if (!c.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, c.CertFile.c_str()) != 1) {
      return common::Errorf("%s: certificate %s: %s", where, c.CertFile,
                            OpenSslError("unreadable"));
    }
    // The key is loaded after the certificate because the check compares the two; a key belonging
    // to another certificate ends here.
    if (SSL_CTX_use_PrivateKey_file(ctx, c.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return common::Errorf("%s: key %s: %s", where, c.KeyFile, OpenSslError("unreadable"));
    }
  }
  return {};
}

namespace {
bool IsIpAddress(const std::string& host) {
  // Large enough for both families: an IPv4 address fills 4 of its 16 bytes.
  in6_addr addr;
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}
}  // namespace

bool ExpectPeerName(X509_VERIFY_PARAM_st* param, const std::string& host) {
  // Certificates list addresses and DNS names as different kinds of entry, so an address has to be
  // matched as an address.
  int ok = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  return ok == 1;
}

common::Result<TlsContext> NewTlsContext(const BrokerTlsConfig& c, std::string_view where) {
  TlsContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return common::Errorf("%s: %s", where, OpenSslError("no TLS context"));
  VANTOR_RETURN_IF_ERROR(ConfigureTlsContext(ctx.get(), c, where));
  return ctx;
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  ::close(fd_);
}

// Takes over fd in every case: a failure closes it too, so the caller must not close it again.
common::Result<std::unique_ptr<TlsStream>> TlsStream::Connect(
    const TlsContext& ctx, int fd, const std::string& host, bool verify_name,
    std::chrono::steady_clock::time_point deadline) {
  SSL* ssl = SSL_new(ctx.get());
  BIO* bio = ssl == nullptr ? nullptr : BIO_new(SocketMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    ::close(fd);
    return common::Error("TLS: " + OpenSslError("no session"));
  }
  // The stream owns fd and ssl from here; the destructor releases both.
  std::unique_ptr<TlsStream> s(new TlsStream(fd, ssl));
  // BIO_NOCLOSE leaves closing to the destructor; otherwise SSL_free would close fd as well, and
  // it would be closed twice.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  // Partial writes let Send advance through its data piece by piece, and a retry may come from a
  // buffer at another address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The server name extension carries DNS names only, so it is left out for an address.
  if (!IsIpAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (verify_name && !ExpectPeerName(SSL_get0_param(ssl), host)) {
    return common::Error("TLS: cannot check the name " + host);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  while (true) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) return s;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return common::Error("TLS handshake: timed out");
      WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
              static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      continue;
    }
    // Looked at before the general errors so that a rejected certificate is reported with its
    // actual reason, such as an expired one.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return common::Error(std::string("TLS handshake: certificate verify failed: ") +
                           X509_verify_cert_error_string(verify));
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return common::Error(std::string("TLS handshake: ") +
                           (errno != 0 ? std::strerror(errno) : "connection closed by the peer"));
    }
    return common::Error("TLS handshake: " + OpenSslError("failed"));
  }
}

// Advances `data` past what was sent. With `wait` false a full socket returns no error and leaves
// the remainder: if 4 of 10 bytes went out, `data` holds the last 6, and the caller has to look at
// it to know.
common::Error TlsStream::Send(std::string_view& data, bool wait) {
  while (!data.empty()) {
    int n = 0, err = 0, sys = 0;
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ERR_clear_error();
      n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
      if (n <= 0) {
        // Read at once and under the lock, before another call can change errno.
        sys = errno;
        err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_SSL) text = OpenSslError("failed");
      }
    }
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      if (!wait) return common::Error();
      // The limit of one second makes it try again even if a Recv on another thread has already
      // consumed the input awaited here.
      WaitFor(fd_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, 1000);
      continue;
    }
    if (err == SSL_ERROR_SSL) return common::Error("TLS write: " + text);
    return common::Error(std::string("write: ") +
                         (sys != 0 ? std::strerror(sys) : "connection closed"));
  }
  return common::Error();
}

// Returns the number of bytes, 0 at the end of the stream, or -1 with errno set, where EAGAIN
// means that `wait` ran out. A wait of 0 still makes one attempt.
long TlsStream::Recv(char* buf, size_t n, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    int got = 0, err = 0, sys = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ERR_clear_error();
      // Tried before polling, since decrypted bytes may already lie inside the session while the
      // socket itself shows nothing to read.
      got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
      if (got <= 0) {
        sys = errno;
        err = SSL_get_error(ssl_, got);
        ERR_clear_error();
      }
    }
    if (got > 0) return got;
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = EAGAIN;
        return -1;
      }
      WaitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
              static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && sys == 0) return 0;  // closed without close_notify
    // A TLS failure may leave errno at 0; EPROTO gives the caller an error to report.
    errno = sys != 0 ? sys : EPROTO;
    return -1;
  }
}

}  // namespace vantor::framework::mq
