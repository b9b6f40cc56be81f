// The data processing script's side of a device request: the request object
// the script receives (`newRequest`) and the reading of the value it returns
// into the answer to send and the data entries for devices (`ReadResponse`,
// `parseResult`, `ConvertToHeaders`).
//
// Every function works inside a `script::ScriptVM::Scope` of the executor the
// values belong to and is as thread-safe as that executor (one thread at a
// time). The records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <v8.h>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "common/result.h"
#include "driver/http/message.h"
#include "script/executor.h"

namespace vantor::driver {

// One entry of the script's "result".
struct ParseResult {
  std::string ID;     // custom id of the device
  std::string Table;  // table id; empty: the model's own table
  std::string CID;
  int64_t Time = 0;  // milliseconds since the Unix epoch; 0 when absent
  // Data point id → value; a Buffer is a binary value.
  std::map<std::string, common::Json> Values;
  // Data point ids whose value was a script Date. Values shows it as its
  // ISO text, but a date is none of the kinds a data point stores: point
  // writing rejects it like any other unconvertible value.
  std::set<std::string> Dates;

  common::Printable ToPrintable() const;
};

// What the script's answer becomes.
struct Response {
  int64_t StatusCode = 200;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Message;
  std::vector<ParseResult> Result;

  common::Printable ToPrintable() const;
};

// The request object of `r` made in `vm`'s environment; reads the body.
// "读取请求体失败, %+v" when the body cannot be read.
common::Result<v8::Local<v8::Object>> newRequest(script::ScriptVM& vm, HttpRequest& r);

// Reads the script's returned value (not absent). The reading runs in a span
// of the executor's limits (the caller's when it is in one): a reading that
// runs past the time limit or copies more than the heap limit allows fails
// with the stop's message, and so do the two functions below.
common::Result<Response> ReadResponse(script::ScriptVM& vm, v8::Local<v8::Value> value);

// The entries of a "result" value (empty handle: the property is missing).
common::Result<std::vector<ParseResult>> parseResult(script::ScriptVM& vm,
                                                     v8::Local<v8::Value> value);

// The headers of a "headers" value; `present` false when the object has no
// such property (an empty map then).
common::Result<std::map<std::string, std::vector<std::string>>> ConvertToHeaders(
    script::ScriptVM& vm, v8::Local<v8::Value> value, bool present = true);

}  // namespace vantor::driver
