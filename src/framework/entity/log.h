// The command log record a driver reports for a command run.
// A plain value record: no internal synchronisation; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace vantor::framework::entity {

struct Log {
  std::string SerialNo;  // "serialNo"
  std::string Status;    // "status"
  int64_t UnixTime = 0;  // "time", passed through
  std::string Desc;      // "desc"

  common::OrderedJson ToJSON() const {
    common::OrderedJson j;
    j["serialNo"] = SerialNo;
    j["status"] = Status;
    j["time"] = UnixTime;
    j["desc"] = Desc;
    return j;
  }
};

}  // namespace vantor::framework::entity
