// The seven request streams the driver opens to the driver manager (schema,
// start, run, write-tag, batch-run, debug, HTTP proxy). The driver manager
// sends requests down a stream; each request runs the matching `Driver`
// operation as a task of its own and its `GrpcResult` goes back on the same
// stream with the request's id. Sends on one stream are serialised.
// Commands (run, write-tag and batch-run requests) wait in their table's lane
// and run one after another per table, side by side across tables; the other
// requests never wait behind them. No receiving loop waits for a task: a
// request that finds its queue full is answered at once with code 400.
//
// A start request is partly handled in the receiving loop: its `Instance` is
// decoded (a bad config is answered at once with code 400), "debug" sets the
// log level, the device-to-table maps are rebuilt and a non-empty group id
// replaces the application's group id.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/result.h"

namespace vantor::framework::dm {

class Client;

// {"code":200,"error":"","result":<value>} on success, {"code":400,
// "error":"<text>","result":null} on failure.
std::string GrpcResult(const common::Result<common::Json>& r);

// The part of a start request's config the framework reads itself.
struct InstanceDevice {
  std::string Id;  // "id"
};
struct InstanceTable {
  std::string Id;                       // "id"
  std::vector<InstanceDevice> Devices;  // "devices"
};
struct Instance {
  std::string ID;                     // "id"
  std::optional<bool> Debug;          // "debug"
  std::string GroupId;                // "groupId"
  std::vector<InstanceTable> Tables;  // "tables"
};
common::Error FromJSON(const common::Json& j, InstanceDevice& out);
common::Error FromJSON(const common::Json& j, InstanceTable& out);
common::Error FromJSON(const common::Json& j, Instance& out);
common::Result<Instance> DecodeInstance(const std::string& config);

// Starts the seven stream tasks for one connection cycle; they reopen their
// stream `WaitTime` after every end until `cycle` is cancelled. The caller
// joins the returned threads after closing the connection.
std::vector<std::thread> StartStreams(Client& cli, const common::Context& cycle);

}  // namespace vantor::framework::dm
