// The "data" command of the script test tool: runs one table of a driver
// instance configuration on a sample request, in-process, through the
// driver's own code (configuration check and merge, routing, the model
// handler, the script executors, point writing with tag conversion), with a
// broker client that records instead of sending.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "vantor_script/raw_request.h"

namespace vantor::tools {

struct DataOptions {
  std::string instance_file;
  std::string table;
  SampleRequest request;
  std::string remote = "127.0.0.1:12345";
  std::string project = "default";
  int repeat = 1;
  std::string config_dir;  // optional: settings for the log form
};

// One document per run: {"status", "headers", "body", "messages"}; a
// configuration problem is an error.
common::Result<std::vector<common::OrderedJson>> RunData(const DataOptions& opts);

}  // namespace vantor::tools
