// One device's values at one time (`Point`), each value paired with its data
// point definition (`Field`), as a driver hands them to point writing.
//
// A field's value is absent, a byte string, or a loosely typed value
// (numberx::Value: integers and floats of every width, text, boolean, or
// another kind). Plain value records: no internal synchronisation;
// concurrent reads are safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/entity/tag.h"
#include "framework/numberx/numberx.h"

namespace vantor::framework::entity {

using Bytes = std::vector<uint8_t>;

// The value of a field: std::monostate when absent.
using FieldValue = std::variant<std::monostate, numberx::Value, Bytes>;

struct Field {
  entity::Tag Tag;   // "tag"
  FieldValue Value;  // "value"
};

struct Point {
  std::string Table;          // "table": device table id; empty: looked up from the device id
  std::string ID;             // "id": device id
  std::string CID;            // "cid": passed through to the payload
  std::vector<Field> Fields;  // "fields"
  int64_t UnixTime = 0;       // "time": milliseconds since the epoch; 0 means now
  // "fieldTypes": passed through to the payload; absent is written as null.
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

}  // namespace vantor::framework::entity
