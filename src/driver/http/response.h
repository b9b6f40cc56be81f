// Writing answers: the status line, the header fields and the body of one
// answer appended to a connection's output buffer, so that a connection sends
// each answer (and the answers to pipelined requests together) with one
// write, and the buffer's storage is reused from one answer to the next.
//
// Pure functions apart from a per-thread cache of the Date value; safe to
// call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "driver/http/message.h"

namespace vantor::driver {

// Where an answer goes and how the connection goes on after it.
struct AnswerFraming {
  unsigned version = 11;   // 10 or 11: the request's
  bool head = false;       // a HEAD request: the body is left out, its length kept
  bool keep_alive = true;  // false: "Connection: close" (HTTP/1.1)
};

// Appends the handler's answer in `w` to `out`. Header names that are no
// token are left out (logged at Warn with `remote` and `target`); line breaks
// in values are sent as blanks. A missing Date and Content-Type are added
// (the type sniffed from the body), the length always set. The handler's own
// Content-Length, Transfer-Encoding and Connection fields are replaced; a
// "close" in its Connection field closes the connection (`framing` is
// updated). Returns an error, and appends nothing, when a header field is
// longer than an answer may carry.
common::Error AppendAnswer(std::string& out, ResponseWriter& w, AnswerFraming& framing,
                           std::string_view remote, std::string_view target);

// Appends an answer the server gives on its own: `status` with a plain-text
// body, closing the connection.
void AppendPlainAnswer(std::string& out, int status, std::string_view text, unsigned version);

// The content type of a body the handler did not label: HTML, XML, PDF,
// binary data or plain text.
std::string_view SniffContentType(std::string_view body);

}  // namespace vantor::driver
