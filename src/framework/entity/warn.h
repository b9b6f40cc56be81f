// The records a driver hands the framework besides data points: warnings and
// their recoveries, device events and table-row updates.
//
// Plain value records: no internal synchronisation; concurrent reads are safe.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "framework/entity/tag.h"

namespace vantor::framework::entity {

// A point in time together with the zone offset it is written in.
struct ZonedTime {
  std::chrono::system_clock::time_point Time;
  std::chrono::seconds Offset{0};  // east of UTC
};

// A data point definition with the value it had when a warning was raised.
struct WarnTag {
  entity::Tag Tag;
  common::Json Value;  // "value"

  // {"id","name","tagValue","fixed","mod","range","value"}.
  common::OrderedJson ToJSON() const {
    common::OrderedJson j = entity::ToJSON(Tag);
    j["value"] = common::OrderedJson::parse(Value.dump());
    return j;
  }
};

struct Warn {
  std::string ID;                        // "id"
  std::string TableId;                   // "tableId"
  std::string TableDataId;               // "tableDataId": the device id
  std::string Level;                     // "level"
  std::string Ruleid;                    // "ruleid"
  std::vector<WarnTag> Fields;           // "fields"
  std::vector<std::string> WarningType;  // "type"
  std::string Processed;                 // "processed"
  std::optional<ZonedTime> Time;         // "time"; absent: now
  bool Alert = false;                    // "alert"
  std::string Status;                    // "status"
  bool Handle = false;                   // "handle"
  std::string Desc;                      // "desc"
};

struct WarnRecoveryData {
  std::optional<ZonedTime> Time;  // "recoveryTime"; absent: now
  std::vector<WarnTag> Fields;    // "recoveryFields"
};

struct WarnRecovery {
  std::vector<std::string> ID;  // "id": the warning ids
  WarnRecoveryData Data;        // "data"
};

struct Event {
  std::string Table;     // "table"
  std::string ID;        // "id": the device id
  std::string EventID;   // "eventId"
  int64_t UnixTime = 0;  // "time", passed through
  common::Json Data;     // "data"

  common::OrderedJson ToJSON() const {
    common::OrderedJson j;
    j["table"] = Table;
    j["id"] = ID;
    j["eventId"] = EventID;
    j["time"] = UnixTime;
    j["data"] = common::OrderedJson::parse(Data.dump());
    return j;
  }
};

// One row of a device table.
struct TableData {
  std::string TableID;               // "table"
  std::string ID;                    // "id"
  std::optional<common::Json> Data;  // "data": field values; absent: null

  common::OrderedJson ToJSON() const {
    common::OrderedJson j;
    j["table"] = TableID;
    j["id"] = ID;
    j["data"] = Data ? common::OrderedJson::parse(Data->dump()) : common::OrderedJson(nullptr);
    return j;
  }
};

}  // namespace vantor::framework::entity
