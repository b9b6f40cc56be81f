// A sample device request for the script test tool: read from a raw HTTP/1.1
// request file or assembled from command-line flags.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "driver/console/sandbox.h"

namespace vantor::tools {

using driver::SampleRequest;

// Parses "METHOD target HTTP/1.x", header lines, a blank line and the body
// (lines may end in CRLF or LF). A Content-Length header cuts the body to its
// length; a chunked body is decoded.
common::Result<SampleRequest> ParseRawRequest(std::string_view text);

// Splits "Name: value" (blanks around the value removed).
common::Result<std::pair<std::string, std::string>> ParseHeaderLine(std::string_view line);

}  // namespace vantor::tools
