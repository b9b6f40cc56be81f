// HTTPS settings of the device listener, and what the TLS handshake of a
// connection agreed on, as handlers and scripts see it.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace vantor::driver {

// The TLS 1.2 suites offered by default: forward-secret AEAD suites only
// (no CBC, whose MAC-then-encrypt invites padding-oracle timing attacks).
// TLS 1.3's own suites are all AEAD and stay as OpenSSL offers them.
inline constexpr const char* kDefaultTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

struct TlsOptions {
  std::string CertFile = {};  // empty: plain HTTP
  std::string KeyFile = {};
  std::string MinVersion = "1.2";  // "1.2" or "1.3"
  std::string ClientCAFile = {};   // empty: no client certificates asked for
  // Whether a client must present a certificate; unset: yes when a client
  // CA is given.
  std::optional<bool> ClientCertRequired = {};
  // The TLS 1.2 cipher list, in OpenSSL's form [server.tls.ciphers].
  std::string Ciphers = kDefaultTls12Ciphers;

  bool enabled() const { return !CertFile.empty(); }
  // The settings as they hang together (a key without a certificate, a
  // version that is not one of the two, ...).
  common::Error Check() const;
};

// What a connection's handshake agreed on; the client fields are empty
// without a client certificate.
struct TlsInfo {
  std::string Version;  // "TLSv1.3"
  std::string Cipher;
  bool ClientCert = false;
  std::string Subject;      // RFC 2253, "CN=gw-01,O=Plant"
  std::string Issuer;       // RFC 2253
  std::string Serial;       // hex, upper case
  std::string NotAfter;     // "2027-12-31T23:59:59Z"
  std::string Fingerprint;  // SHA-256 of the DER certificate, hex, lower case
};

}  // namespace vantor::driver
