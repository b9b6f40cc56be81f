// The outgoing side of a command: the request a command processing script
// describes (`NewCommand` reads and checks its answer into a `CommandSender`),
// sending it to the device (`Send`) and the device's answer
// (`CommandResponse`, handed to the script's `callback` through `ToObject`).
//
// `NewCommand` and `ToObject` work inside a `script::ScriptVM::Scope` of the
// command executor and are as thread-safe as it is (one thread at a time).
// The records are plain values; `Send` only needs the shared DeviceClient,
// which is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <v8.h>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "common/result.h"
#include "driver/command/device_client.h"
#include "script/executor.h"

namespace vantor::driver {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The time limit a request gets when the script gives none (or 0 or less).
inline constexpr int64_t kDefaultCommandTimeout = 15000;

struct CommandOptions {
  int64_t Timeout = 0;  // milliseconds, "timeout"

  common::Printable ToPrintable() const;
};

// The body of a command request: none, form text, form fields, or the JSON
// text of the script's value.
struct FormText {
  std::string text;
};
struct JsonBody {
  std::string text;
};
using CommandBody = std::variant<std::monostate, FormText, HeaderMap, JsonBody>;

struct CommandSender {
  std::string Url;
  std::string Method;  // GET, POST, PUT or PATCH
  HeaderMap Headers;   // empty: none
  CommandOptions Options;
  bool IsForm = false;
  CommandBody Body;

  // The time limit actually used.
  std::chrono::milliseconds Timeout() const;
  // The body as sent: form fields encoded as application/x-www-form-urlencoded;
  // none when there is no body (or the JSON text is empty).
  std::optional<std::string> WireBody() const;
  // Sends the request with `client`; the response, or the failure's message.
  common::Result<struct CommandResponse> Send(const common::Context& ctx,
                                              DeviceClient& client) const;

  common::Printable ToPrintable() const;
  // {"url", "method", "headers", "timeout", "form", "body"} with the body as
  // it would go on the wire.
  common::OrderedJson ToJSON() const;
};

struct CommandResponse {
  int64_t statusCode = 0;
  HeaderMap headers;
  std::string body;

  // {"statusCode", "headers", "body"} made in `vm`'s environment.
  v8::Local<v8::Object> ToObject(script::ScriptVM& vm) const;
  common::Printable ToPrintable() const;
  common::OrderedJson ToJSON() const;
};

// Reads a request description returned by the command script (an object).
common::Result<CommandSender> NewCommand(script::ScriptVM& vm, v8::Local<v8::Object> desc);

// application/x-www-form-urlencoded text of form fields: keys sorted, each
// value its own pair, spaces as "+".
std::string EncodeForm(const HeaderMap& fields);

}  // namespace vantor::driver
