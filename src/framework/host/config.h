// The process configuration of the driver runtime: the record `Cfg`, the
// command-line flags and the reading of flags, environment, the YAML file and
// built-in defaults into both `Cfg` and the process-wide settings store.
//
// Reading happens once at start-up, on the main thread, before any other
// thread exists. Afterwards `Cfg()` is read-only except for the group id,
// which start requests replace at run time: read and replace it only through
// `CfgGroupID` / `SetCfgGroupID`, which are synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"
#include "framework/mq/mq.h"
#include "logger/logger.h"
#include "settings/store.h"

namespace vantor::logger {
// %+v form of the logger settings.
common::Printable ToPrintable(const Config& c);
}  // namespace vantor::logger

namespace vantor::framework {

struct DriverInfo {
  std::string ID;
  std::string Name;
  common::Printable ToPrintable() const;
};

struct HealthConfig {
  std::chrono::nanoseconds RequestTime{0};
  int64_t Retry = 0;
  common::Printable ToPrintable() const;
};

struct DriverGrpcConfig {
  std::string Host;
  int64_t Port = 0;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::nanoseconds Timeout{0};
  int64_t Limit = 0;  // MiB
  // Commands of one table that may wait for the one before them; beyond it
  // a command fails at once ("driverGrpc.commandQueue").
  int64_t CommandQueue = 1024;
  common::Printable ToPrintable() const;
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
  common::Printable ToPrintable() const;
};

struct Config {
  std::string ServiceID;
  std::string GroupID;
  std::string Project;
  DriverInfo Driver;
  DriverGrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  // %+v form with the broker passwords masked.
  common::Printable ToPrintable() const;
};

// The process-wide configuration record.
Config& Cfg();
// The process-wide settings store that `Cfg` was read from; the entry and
// other components read their own keys from it.
settings::ConfigStore& Store();

// Fills `store` with the built-in defaults of the framework's keys.
void SetFrameworkDefaults(settings::ConfigStore& store);

// The metrics and health listener: "metrics.port" (0: off) and
// "metrics.host" (the interface it binds).
struct MetricsSettings {
  std::string Host;
  uint16_t Port = 0;
};
// Reads the metrics settings; a port that is not a number from 0 to 65535 is
// an error rather than a listener silently turned off.
common::Error DecodeMetricsSettings(const settings::ConfigStore& store, MetricsSettings& out);

// Decodes the framework's keys of `store` into `out`.
common::Error DecodeConfig(const settings::ConfigStore& store, Config& out);

// The outcome of reading the configuration: `exit_code` < 0 means carry on;
// otherwise the process ends with that code after writing `output` to
// standard error (`output` to standard output for a help request).
struct LoadOutcome {
  int exit_code = -1;
  std::string output;
  bool to_stdout = false;
  std::string file;  // the configuration file, once found
};

// The first steps of LoadConfig: flags, defaults, environment and the file
// into `store`, without decoding them into the record.
LoadOutcome LoadSettings(const std::string& program, const std::vector<std::string>& args,
                         settings::ConfigStore& store);

// Reads flags (`args` without the program name), defaults, environment and
// the file into `store` and `cfg`.
LoadOutcome LoadConfig(const std::string& program, const std::vector<std::string>& args,
                       settings::ConfigStore& store, Config& cfg);

// Runs LoadConfig on the process-wide store and `Cfg`, and ends the process
// as it says.
void InitConfigOrExit(int argc, char** argv);

// "2006/01/02 15:04:05 " in local time: the prefix of the plain start-up
// failure lines written before any logger exists.
std::string PlainLogPrefix();

}  // namespace vantor::framework
