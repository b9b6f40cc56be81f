// Script values through JSON: the conversions the command path uses to turn
// a script's answer into host records (`CopyByJson`) and a request body into
// its JSON text.
//
// JSON is written with the project's rules (keys sorted, <, > and & escaped,
// byte views as Base64 text). Values JSON cannot hold fail: functions,
// symbols, NaN and infinities, and nesting deeper than 64 levels (cycles).
// Every function works inside a Scope of the value's environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <v8.h>

#include "common/error.h"
#include "common/json.h"
#include "common/result.h"

namespace vantor::driver {

// The host form of a script value; undefined becomes null.
common::Result<common::Json> ScriptToJson(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
// Its JSON text.
common::Result<std::string> ScriptToJsonText(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);

// Encodes `src` as JSON and decodes it into a record named `record` whose
// fields `read` declares (keys matched without regard to case). Errors: "src
// cannot be nil" (undefined, null), "unable to marshal src: %s", "unable to
// unmarshal into dst: %s".
common::Error CopyByJson(v8::Local<v8::Context> ctx, v8::Local<v8::Value> src,
                         std::string_view record,
                         const std::function<void(common::JsonRecordReader&)>& read);

}  // namespace vantor::driver
