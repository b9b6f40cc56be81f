// A raw HTTP/1.1 GET for tests of small listeners (metrics, diagnostics):
// one request with "Connection: close" on a fresh loopback connection, the
// answer read until the server closes it.
#pragma once

#include <string>

namespace vantor::testsupport {

// The whole answer to GET `path` on 127.0.0.1:`port` as received (status
// line, headers and body), or "" when connecting or sending fails. Reading
// gives up after five seconds without data.
std::string HttpGet(int port, const std::string& path);

}  // namespace vantor::testsupport
