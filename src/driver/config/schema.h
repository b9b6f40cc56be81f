// The schema text this driver publishes to the driver manager, which builds
// its settings forms for tables and devices from it, and the two default
// script templates the forms offer for a new table.
//
// The schema is one JSON object wrapped in parentheses ("({" ... "})"). The
// texts are built once, on first use, and never change afterwards; the
// returned references stay valid for the life of the process and may be read
// from any thread.
#pragma once

#include <string>

namespace vantor::driver {

// The schema text.
const std::string& Schema();

// The default data processing script: `handler(context, request)`.
const std::string& DefaultParseScript();

// The default command processing script: `handler(context, serialNo, table,
// deviceId, command)` and `callback(context, serialNo, table, deviceId,
// command, response)`.
const std::string& DefaultCommandScript();

}  // namespace vantor::driver
