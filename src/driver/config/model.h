// The driver instance configuration pushed by the driver manager.
//
// A `DriverInstance` lists the device tables (`Model`) bound to this driver;
// each table carries its data points, commands and settings (route and
// scripts) and its devices, which may override the table's data points and
// carry the custom id under which their data arrives over HTTP. The records
// are decoded from the manager's JSON (keys matched without regard to case,
// absent keys and null leave the zero value, unknown keys are ignored) and can
// be written back with `ToJSON`, keys in declaration order.
//
// `mergeConfig` turns a table into its device-level view: every device gets
// its complete data point list and its effective custom id. `checkModelConfig`
// tells whether a table has what the driver needs to serve it.
//
// Plain value records: no internal synchronisation. They are built once per
// driver start and only read afterwards, so concurrent reads are safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "common/result.h"
#include "framework/entity/tag.h"

namespace vantor::driver {

using framework::entity::Tag;

// One operation parameter of a command definition.
struct Op {
  std::string Param;  // "param"
  std::string Value;  // "value"

  common::Printable ToPrintable() const;
  bool operator==(const Op&) const = default;
};

// A command definition of a table or device; also the form in which a
// platform command reaches the command processing script.
struct Command {
  std::string Name;                    // "name"
  std::string ShowName;                // "showName"
  std::optional<std::vector<Op>> Ops;  // "ops": absent when the key is missing or null
  common::Json Params;                 // "params": an object, or null when missing

  common::Printable ToPrintable() const;
  bool operator==(const Command&) const = default;
};

// Route and scripts of a table.
struct Settings {
  std::string Path;                 // "path"
  bool IsPrefix = false;            // "isPrefix"
  bool StripPrefix = false;         // "stripPrefix"
  std::vector<std::string> Method;  // "method": empty accepts every method
  std::string ParseScript;          // "parseHandler"
  std::string CommandScript;        // "commandHandler"

  common::Printable ToPrintable() const;
  bool operator==(const Settings&) const = default;
};

// A table's driver configuration.
struct Config {
  std::vector<Tag> Tags;          // "tags"
  std::vector<Command> Commands;  // "commands"
  driver::Settings Settings;      // "settings"

  common::Printable ToPrintable() const;
  bool operator==(const Config&) const = default;
};

struct DeviceSettings {
  std::string CustomId;  // "customID"

  common::Printable ToPrintable() const;
  bool operator==(const DeviceSettings&) const = default;
};

// A device's own configuration.
struct DeviceConfig {
  std::vector<Tag> Tags;          // "tags"
  std::vector<Command> Commands;  // "commands"
  DeviceSettings Settings;        // "settings"

  common::Printable ToPrintable() const;
  bool operator==(const DeviceConfig&) const = default;
};

struct Device {
  std::string Id;         // "id"
  std::string ProjectId;  // "project"
  std::string ModelId;    // "modelId"
  DeviceConfig Config;    // "device"

  common::Printable ToPrintable() const;
  bool operator==(const Device&) const = default;
};

// One device table bound to the driver instance.
struct Model {
  std::string Id;               // "id": the key of the table everywhere in the driver
  std::string ProjectId;        // "project"
  driver::Config Config;        // "device"
  std::vector<Device> Devices;  // "devices"

  common::Printable ToPrintable() const;
  bool operator==(const Model&) const = default;
};

// The whole document the driver manager sends on start.
struct DriverInstance {
  std::string ID;             // "id"
  std::string Name;           // "name"
  std::string DriverType;     // "driverType"
  std::vector<Model> Models;  // "tables", in the manager's order

  common::Printable ToPrintable() const;
  bool operator==(const DriverInstance&) const = default;
};

// Record decoding (found by common::DecodeJSON). A value of the wrong type is
// an error; the rest of the record is still decoded.
common::Error FromJSON(const common::Json& j, Op& out);
common::Error FromJSON(const common::Json& j, Command& out);
common::Error FromJSON(const common::Json& j, Settings& out);
common::Error FromJSON(const common::Json& j, Config& out);
common::Error FromJSON(const common::Json& j, DeviceSettings& out);
common::Error FromJSON(const common::Json& j, DeviceConfig& out);
common::Error FromJSON(const common::Json& j, Device& out);
common::Error FromJSON(const common::Json& j, Model& out);
common::Error FromJSON(const common::Json& j, DriverInstance& out);

// Decodes a whole document. Text that is not valid JSON, or a value of the
// wrong type anywhere in it, is an error.
common::Result<DriverInstance> DecodeDriverInstance(std::string_view text);
common::Result<Command> DecodeCommand(std::string_view text);

// Encoding with the keys in declaration order (use common::EncodeJSON for the
// wire form). A command's absent ops and params are written as null, so a
// command converted to JSON and back keeps exactly what it had.
common::OrderedJson ToJSON(const Op& v);
common::OrderedJson ToJSON(const Command& v);
common::OrderedJson ToJSON(const Settings& v);
common::OrderedJson ToJSON(const Config& v);
common::OrderedJson ToJSON(const DeviceSettings& v);
common::OrderedJson ToJSON(const DeviceConfig& v);
common::OrderedJson ToJSON(const Device& v);
common::OrderedJson ToJSON(const Model& v);
common::OrderedJson ToJSON(const DriverInstance& v);

// The device-level view of a table. Without devices the table is returned
// unchanged. Otherwise every device, in order:
//   - keeps its own points followed by each table point whose id it does not
//     have yet (so its own point overrides the table's), or takes the table's
//     list when it has no points of its own;
//   - gets its custom id as given when that is not blank, else its device id;
//   - gets the table's project and id as ProjectId and ModelId;
//   - keeps its own id and commands (table commands are not copied).
Model mergeConfig(const Model& model);

// Whether a table has a path, a data processing script and a command
// processing script (each non-blank), checked in that order; the error names
// the first one missing.
common::Error checkModelConfig(std::string_view modelId, const Config& config);

}  // namespace vantor::driver
