// The outcome of a platform command run on a device of a model, and the
// record of one run of the command path (what the script asked to send, what
// the device answered, the result and the error), which `sendCommand` of the
// model handler reduces to its result or error.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "driver/command/command_sender.h"

namespace vantor::driver {

// "success", "failure" or "pending".
using CommandState = std::string;

inline constexpr std::string_view kCommandSuccess = "success";
inline constexpr std::string_view kCommandFailure = "failure";
inline constexpr std::string_view kCommandPending = "pending";

// The command's outcome ("state", "result").
struct CommandResult {
  CommandState State;
  std::string Result;

  common::Printable ToPrintable() const;
  common::OrderedJson ToJSON() const;
};

// One run of the command path. A result, an error or both: when both, the
// error describes the failure and the result holds the state "failure".
struct CommandRun {
  std::optional<CommandSender> request;     // once the script's answer was read
  std::optional<CommandResponse> response;  // once the device answered
  std::optional<CommandResult> result;
  common::Error err;
};

}  // namespace vantor::driver
