// The configuration check of `vantor-driver --check-config [--config DIR]`:
// the settings read exactly as a start reads them (file, environment,
// defaults, with every decoder a start runs), without connecting anywhere,
// and every problem named by its key with the reason: keys that nothing
// reads (with the nearest known key), values that do not parse, files that
// cannot be read (TLS certificates, keys and CA files) and settings that
// contradict each other.
//
// Also the driver's command-line help, and the one-line text of an unknown
// key that a normal start logs at Warn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/store.h"

namespace vantor::driver {

struct ConfigProblem {
  std::string key;
  std::string reason;
  std::string Text() const { return key + ": " + reason; }
};

// Checks the settings already loaded into `store` (the framework's
// LoadSettings) with `config_port`, the raw CONFIG_PORT of the environment
// (nullopt: not set); adds the driver's defaults to `store` as a start
// does. The problems in the order found.
std::vector<ConfigProblem> CheckConfig(settings::ConfigStore& store,
                                       const std::optional<std::string>& config_port);

// "sever.readtimeout: unknown key; did you mean server.readTimeout?"
ConfigProblem UnknownKeyProblem(const settings::ConfigStore::UnknownKey& u);

// Handles the entry's own commands: `--help` (the help text on standard
// output, exit code 0) and `--check-config` (the report, exit code 0 when
// the configuration is clean, 1 when it is not). Nothing for a normal start.
std::optional<int> RunEntryCommand(int argc, char** argv);

}  // namespace vantor::driver
