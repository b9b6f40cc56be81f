/*
 * Builds OpenSSL server contexts from the configured files, swaps in new ones while connections
 * are being served, and reads what a handshake agreed on. Options are checked before any file is
 * opened, and each load fills a fresh context, which becomes current only once every step has
 * succeeded. The mutex guards the current context together with the file stamps and the time of
 * the last look, so a swap is one pointer assignment. Failures travel as error values carrying the
 * text of OpenSSL's error queue.
 */
#include "driver/http/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/ssl.hpp>
#include <cstdio>

#include "common/format.h"
#include "common/hex.h"
#include "logger/logger.h"

namespace vantor::driver {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's queued errors as one text (and the queue emptied).
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

std::string NameText(X509_NAME* name) {
  if (name == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  // RFC 2253 order puts the last name component first, as in "CN=dev,O=Org". Clearing the MSB flag
  // keeps non-ASCII letters as UTF-8 instead of backslash-hex escapes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes still belong to the BIO, so they are copied before it is freed.
  std::string out(data != nullptr && n > 0 ? std::string(data, static_cast<size_t>(n)) : "");
  BIO_free(bio);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[64];
  // `tm_year` counts from 1900 and `tm_mon` from 0: 124 and 0 print as 2024-01. The converted time
  // is GMT, hence the "Z".
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

common::Error TlsOptions::Check() const {
  if (!enabled()) {
    if (!KeyFile.empty() || !ClientCAFile.empty()) {
      return common::Error("server.tls: keyFile and clientCAFile need certFile");
    }
    return {};
  }
  if (KeyFile.empty()) return common::Error("server.tls: certFile needs keyFile");
  if (MinVersion != "1.2" && MinVersion != "1.3") {
    return common::Errorf("server.tls.minVersion: %q is not 1.2 or 1.3", MinVersion);
  }
  if (ClientCertRequired.value_or(false) && ClientCAFile.empty()) {
    return common::Error("server.tls.clientCertRequired needs clientCAFile");
  }
  return {};
}

TlsInfo ReadTlsInfo(SSL* s) {
  TlsInfo info;
  if (s == nullptr) return info;
  info.Version = SSL_get_version(s);
  if (const char* c = SSL_get_cipher_name(s)) info.Cipher = c;
  // Holds a reference of its own, released at the end; names, serial and dates read below are
  // borrowed from it. Without a client certificate the remaining fields keep their defaults.
  X509* cert = SSL_get1_peer_certificate(s);
  if (cert == nullptr) return info;
  info.ClientCert = true;
  info.Subject = NameText(X509_get_subject_name(cert));
  info.Issuer = NameText(X509_get_issuer_name(cert));
  // A serial can exceed 64 bits, so it goes through a big number to hex: 255 becomes "FF".
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      info.Serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  info.NotAfter = TimeText(X509_get0_notAfter(cert));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) == 1)
    info.Fingerprint = common::Hex({reinterpret_cast<const char*>(md), n});
  X509_free(cert);
  return info;
}

common::Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const TlsOptions& opts) {
  VANTOR_RETURN_IF_ERROR(opts.Check());
  // The queue is per thread; errors left by earlier calls would otherwise show up in the messages
  // below.
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, opts.MinVersion == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Governs TLS 1.2 suites only; TLS 1.3 suites are configured separately in OpenSSL.
  if (SSL_CTX_set_cipher_list(native, opts.Ciphers.c_str()) != 1) {
    return common::Errorf("server.tls.ciphers %q: %s", opts.Ciphers, OpenSslErrors());
  }
  if (SSL_CTX_use_certificate_chain_file(native, opts.CertFile.c_str()) != 1) {
    return common::Errorf("server.tls.certFile %q: %s", opts.CertFile, OpenSslErrors());
  }
  if (SSL_CTX_use_PrivateKey_file(native, opts.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return common::Errorf("server.tls.keyFile %q: %s", opts.KeyFile, OpenSslErrors());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return common::Errorf("server.tls: the key %q does not match the certificate %q: %s",
                          opts.KeyFile, opts.CertFile, OpenSslErrors());
  }
  if (!opts.ClientCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(native, opts.ClientCAFile.c_str(), nullptr) != 1) {
      return common::Errorf("server.tls.clientCAFile %q: %s", opts.ClientCAFile, OpenSslErrors());
    }
    // The CAs named in the certificate request, so a client with several
    // certificates picks the fitting one.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(opts.ClientCAFile.c_str())) {
      // The context takes ownership of `names`, so it is not freed here.
      SSL_CTX_set_client_CA_list(native, names);
    }
    int mode = SSL_VERIFY_PEER;
    // Once a CA is given, an unset option means required. With an explicit false, a client may
    // send no certificate, but one that fails verification still ends the handshake.
    if (opts.ClientCertRequired.value_or(true)) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(native, mode, nullptr);
  }
  // Sessions resume only on this process, by ticket (a ticket key per
  // context) or by session id from the server's cache; a connection ends
  // with its session left resumable (see the connection's close).
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  static const unsigned char kSessionContext[] = "vantor-http";
  // OpenSSL needs this id to resume sessions when peer verification is on. The size leaves out the
  // terminating NUL.
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof(kSessionContext) - 1);
  return ctx;
}

common::Result<std::unique_ptr<TlsContextSource>> TlsContextSource::Open(TlsOptions opts) {
  std::unique_ptr<TlsContextSource> src(new TlsContextSource(std::move(opts)));
  // Stamped before loading: a file replaced during the load then differs from its stamp and is
  // picked up by the next check.
  std::string stamps = src->Stamps();
  auto ctx = NewServerTlsContext(src->opts_);
  VANTOR_RETURN_IF_ERROR(ctx);
  src->current_ = *ctx;
  src->stamps_ = std::move(stamps);
  src->checked_ = std::chrono::steady_clock::now();
  return src;
}

std::shared_ptr<ssl::context> TlsContextSource::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

// One slot per file in fixed order, "-" for an unset or unreadable one: "100.5/2048;100.5/1700;-;"
// means no client CA. A file vanishing therefore counts as a change too.
std::string TlsContextSource::Stamps() const {
  std::string out;
  for (const std::string* path : {&opts_.CertFile, &opts_.KeyFile, &opts_.ClientCAFile}) {
    struct stat st {};
    if (path->empty() || ::stat(path->c_str(), &st) != 0) {
      out += "-;";
      continue;
    }
    out += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
           std::to_string(st.st_size) + ";";
  }
  return out;
}

common::Error TlsContextSource::Reload() {
  std::string stamps = Stamps();
  // Loaded before taking the lock, so `Current` does not wait for files to be parsed.
  auto ctx = NewServerTlsContext(opts_);
  std::lock_guard lock(mu_);
  // The failed files are not tried again until they change.
  stamps_ = std::move(stamps);
  if (!ctx.ok()) {
    logger::Errorf("HTTPS: 证书重新加载失败, 继续使用原证书, %v", ctx.error());
    return ctx.error();
  }
  current_ = *ctx;
  logger::Infof("HTTPS: 证书已重新加载, certFile = %s", opts_.CertFile);
  return {};
}

void TlsContextSource::ReloadIfChanged() {
  {
    // The lock's scope ends before `Reload`, which takes the same non-recursive mutex and would
    // deadlock.
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - checked_ < std::chrono::seconds(1)) return;
    checked_ = now;
    if (Stamps() == stamps_) return;
  }
  (void)Reload();  // a failure is logged and keeps the old context
}

}  // namespace vantor::driver
