#include "driver/config/model.h"

#include <set>
#include <utility>

#include "driver/config/text.h"

namespace vantor::driver {

using common::Error;
using common::Json;
using common::JsonRecordReader;
using common::OrderedJson;
using common::Printable;
using common::PrintRecordBuilder;

namespace {

// The printed form of a decoded JSON value (every number prints as a float).
Printable JsonPrintable(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return Printable(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers above 2^53 lose exactness here: 9007199254740993 prints as the value
      // 9007199254740992. ToOrdered keeps such numbers intact.
      return Printable(j.get<double>());
    case Json::value_t::string:
      return Printable(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::vector<Printable> list;
      list.reserve(j.size());
      for (const auto& x : j) list.push_back(JsonPrintable(x));
      return Printable(list);
    }
    case Json::value_t::object: {
      Printable::MapEntries entries;
      for (auto it = j.begin(); it != j.end(); ++it) {
        entries.emplace_back(Printable(it.key()), JsonPrintable(it.value()));
      }
      return Printable::Map(std::move(entries));
    }
    default:
      return Printable();
  }
}

// A map prints as map[] even when it is absent.
Printable ParamsPrintable(const Json& params) {
  if (params.is_object()) return JsonPrintable(params);
  return Printable::Map({});
}

// Rebuilds the value recursively in the ordered type. Each kind of number is copied with its own
// type, so large integers do not pass through a double.
OrderedJson ToOrdered(const Json& j) {
  switch (j.type()) {
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& x : j) out.push_back(ToOrdered(x));
      return out;
    }
    case Json::value_t::object: {
      // Keys come out sorted, which is how the platform writes maps.
      OrderedJson out = OrderedJson::object();
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = ToOrdered(it.value());
      return out;
    }
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<int64_t>();
    case Json::value_t::number_unsigned:
      return j.get<uint64_t>();
    case Json::value_t::number_float:
      return j.get<double>();
    case Json::value_t::string:
      return j.get_ref<const std::string&>();
    default:
      return nullptr;
  }
}

template <class T>
OrderedJson ListToJSON(const std::vector<T>& list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  OrderedJson out = OrderedJson::array();
  for (const auto& x : list) {
    using framework::entity::ToJSON;
    // The using line makes the framework's overload visible for points; the records of this
    // namespace are found through their argument type when the template is instantiated.
    out.push_back(ToJSON(x));
  }
  return out;
}

template <class T>
common::Result<T> DecodeDocument(std::string_view text) {
  // Bad syntax fails here, a wrong field type in the DecodeJSON call below. In both cases the
  // caller gets the error alone, without a half-filled record.
  auto parsed = common::ParseJSON(text);
  VANTOR_RETURN_IF_ERROR(parsed);
  T out;
  Error err = common::DecodeJSON(*parsed, out);
  VANTOR_RETURN_IF_ERROR(err);
  return out;
}

}  // namespace

// ---- printed forms ------------------------------------------------------------

Printable Op::ToPrintable() const {
  return PrintRecordBuilder().Field("Param", Param).Field("Value", Value).Build();
}

Printable Command::ToPrintable() const {
  // Missing Ops print like an empty list and missing Params like an empty map, so this form does
  // not tell absent from empty. ToJSON does: it writes null for the one and [] or {} for the
  // other.
  return PrintRecordBuilder()
      .Field("Name", Name)
      .Field("ShowName", ShowName)
      .Field("Ops", Ops ? Printable(*Ops) : Printable(std::vector<Op>{}))
      .Field("Params", ParamsPrintable(Params))
      .Build();
}

Printable Settings::ToPrintable() const {
  // Printed names follow the C++ fields, not the JSON keys: what JSON calls parseHandler shows up
  // as ParseScript.
  return PrintRecordBuilder()
      .Field("Path", Path)
      .Field("IsPrefix", IsPrefix)
      .Field("StripPrefix", StripPrefix)
      .Field("Method", Method)
      .Field("ParseScript", ParseScript)
      .Field("CommandScript", CommandScript)
      .Build();
}

Printable Config::ToPrintable() const {
  return PrintRecordBuilder()
      .Field("Tags", Tags)
      .Field("Commands", Commands)
      .Field("Settings", Settings)
      .Build();
}

Printable DeviceSettings::ToPrintable() const {
  return PrintRecordBuilder().Field("CustomId", CustomId).Build();
}

Printable DeviceConfig::ToPrintable() const {
  return PrintRecordBuilder()
      .Field("Tags", Tags)
      .Field("Commands", Commands)
      .Field("Settings", Settings)
      .Build();
}

Printable Device::ToPrintable() const {
  return PrintRecordBuilder()
      .Field("Id", Id)
      .Field("ProjectId", ProjectId)
      .Field("ModelId", ModelId)
      .Field("Config", Config)
      .Build();
}

Printable Model::ToPrintable() const {
  return PrintRecordBuilder()
      .Field("Id", Id)
      .Field("ProjectId", ProjectId)
      .Field("Config", Config)
      .Field("Devices", Devices)
      .Build();
}

Printable DriverInstance::ToPrintable() const {
  return PrintRecordBuilder()
      .Field("ID", ID)
      .Field("Name", Name)
      .Field("DriverType", DriverType)
      .Field("Models", Models)
      .Build();
}

// ---- Decoding ---------------------------------------------------------------

Error FromJSON(const Json& j, Op& out) {
  // The decoders share this shape: declare the fields, then let Finish deliver the outcome, so
  // Finish comes after the last Field call.
  JsonRecordReader r(j, "Op");
  r.Field("param", out.Param).Field("value", out.Value);
  return r.Finish();
}

Error FromJSON(const Json& j, Command& out) {
  JsonRecordReader r(j, "Command");
  r.Field("name", out.Name).Field("showName", out.ShowName).Field("ops", out.Ops);
  // Kept and not returned at once, because params is still to be read by hand: it stays raw JSON
  // and has to be an object.
  Error err = r.Finish();
  if (j.is_object()) {
    const Json* params = common::FindKey(j, "params");
    // A missing or null params leaves out.Params as it was and is no error.
    if (params != nullptr && !params->is_null()) {
      if (params->is_object()) {
        out.Params = *params;
      } else if (err.ok()) {
        err = common::json_detail::TypeError(*params, "map[string]interface {}", "Command.params");
      }
    }
  }
  return err;
}

Error FromJSON(const Json& j, Settings& out) {
  JsonRecordReader r(j, "Settings");
  // The keys parseHandler and commandHandler fill ParseScript and CommandScript.
  r.Field("path", out.Path)
      .Field("isPrefix", out.IsPrefix)
      .Field("stripPrefix", out.StripPrefix)
      .Field("method", out.Method)
      .Field("parseHandler", out.ParseScript)
      .Field("commandHandler", out.CommandScript);
  return r.Finish();
}

Error FromJSON(const Json& j, Config& out) {
  JsonRecordReader r(j, "Config");
  r.Field("tags", out.Tags).Field("commands", out.Commands).Field("settings", out.Settings);
  return r.Finish();
}

Error FromJSON(const Json& j, DeviceSettings& out) {
  JsonRecordReader r(j, "DeviceSettings");
  r.Field("customID", out.CustomId);
  return r.Finish();
}

Error FromJSON(const Json& j, DeviceConfig& out) {
  JsonRecordReader r(j, "DeviceConfig");
  // Same three keys as Config, but settings here holds only the device's custom id, not the path
  // and scripts of a table.
  r.Field("tags", out.Tags).Field("commands", out.Commands).Field("settings", out.Settings);
  return r.Finish();
}

Error FromJSON(const Json& j, Device& out) {
  JsonRecordReader r(j, "Device");
  r.Field("id", out.Id)
      .Field("project", out.ProjectId)
      .Field("modelId", out.ModelId)
      .Field("device", out.Config);
  return r.Finish();
}

Error FromJSON(const Json& j, Model& out) {
  JsonRecordReader r(j, "Model");
  // Two similar keys: "device" is the configuration shared by the whole table, "devices" the list
  // of single devices. Inside each of those, "device" is that device's own configuration.
  r.Field("id", out.Id)
      .Field("project", out.ProjectId)
      .Field("device", out.Config)
      .Field("devices", out.Devices);
  return r.Finish();
}

Error FromJSON(const Json& j, DriverInstance& out) {
  JsonRecordReader r(j, "DriverInstance");
  // Models are stored under the key "tables".
  r.Field("id", out.ID)
      .Field("name", out.Name)
      .Field("driverType", out.DriverType)
      .Field("tables", out.Models);
  return r.Finish();
}

common::Result<DriverInstance> DecodeDriverInstance(std::string_view text) {
  return DecodeDocument<DriverInstance>(text);
}

common::Result<Command> DecodeCommand(std::string_view text) {
  return DecodeDocument<Command>(text);
}

// ---- Encoding ---------------------------------------------------------------

OrderedJson ToJSON(const Op& v) {
  // Keys are written in the order of these assignments, so moving a line changes the resulting
  // text.
  OrderedJson out = OrderedJson::object();
  out["param"] = v.Param;
  out["value"] = v.Value;
  return out;
}

OrderedJson ToJSON(const Command& v) {
  OrderedJson out = OrderedJson::object();
  out["name"] = v.Name;
  out["showName"] = v.ShowName;
  out["ops"] = v.Ops ? ListToJSON(*v.Ops) : OrderedJson(nullptr);
  // Params that were never set are written as null; the key is not left out.
  out["params"] = ToOrdered(v.Params);
  return out;
}

OrderedJson ToJSON(const Settings& v) {
  OrderedJson out = OrderedJson::object();
  out["path"] = v.Path;
  out["isPrefix"] = v.IsPrefix;
  out["stripPrefix"] = v.StripPrefix;
  out["method"] = v.Method;
  out["parseHandler"] = v.ParseScript;
  out["commandHandler"] = v.CommandScript;
  return out;
}

OrderedJson ToJSON(const Config& v) {
  OrderedJson out = OrderedJson::object();
  out["tags"] = ListToJSON(v.Tags);
  out["commands"] = ListToJSON(v.Commands);
  out["settings"] = ToJSON(v.Settings);
  return out;
}

OrderedJson ToJSON(const DeviceSettings& v) {
  OrderedJson out = OrderedJson::object();
  out["customID"] = v.CustomId;
  return out;
}

OrderedJson ToJSON(const DeviceConfig& v) {
  OrderedJson out = OrderedJson::object();
  out["tags"] = ListToJSON(v.Tags);
  out["commands"] = ListToJSON(v.Commands);
  out["settings"] = ToJSON(v.Settings);
  return out;
}

OrderedJson ToJSON(const Device& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.Id;
  out["project"] = v.ProjectId;
  out["modelId"] = v.ModelId;
  out["device"] = ToJSON(v.Config);
  return out;
}

OrderedJson ToJSON(const Model& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.Id;
  out["project"] = v.ProjectId;
  out["device"] = ToJSON(v.Config);
  out["devices"] = ListToJSON(v.Devices);
  return out;
}

OrderedJson ToJSON(const DriverInstance& v) {
  OrderedJson out = OrderedJson::object();
  out["id"] = v.ID;
  out["name"] = v.Name;
  out["driverType"] = v.DriverType;
  out["tables"] = ListToJSON(v.Models);
  return out;
}

// ---- Merge and check ----------------------------------------------------------

Model mergeConfig(const Model& model) {
  // Without devices there is nothing to merge, and the caller gets a plain copy.
  if (model.Devices.empty()) return model;

  Model merged;
  merged.Id = model.Id;
  merged.ProjectId = model.ProjectId;
  merged.Config = model.Config;
  merged.Devices.reserve(model.Devices.size());

  for (const Device& device : model.Devices) {
    Device d;
    d.Id = device.Id;
    // Project and model ids come from the table, whatever the device record itself says.
    d.ProjectId = model.ProjectId;
    d.ModelId = model.Id;
    // Commands are not merged: a device keeps its own, and the table's stay in merged.Config.
    d.Config.Commands = device.Config.Commands;

    if (device.Config.Tags.empty()) {
      // A device without points takes the table's list as it stands, repeated ids included.
      d.Config.Tags = model.Config.Tags;
    } else {
      // The device's own points come first, all of them; a table point is
      // added only when its id has not been seen yet.
      d.Config.Tags = device.Config.Tags;
      std::set<std::string, std::less<>> seen;
      for (const Tag& t : device.Config.Tags) seen.insert(t.ID);
      for (const Tag& t : model.Config.Tags) {
        // insert reports true only for a new id. Device points a, b and table points b, c, c give
        // a, b, c: b is already the device's own, and the second c is a repeat. For a shared id
        // the device's version is therefore the one kept.
        if (seen.insert(t.ID).second) d.Config.Tags.push_back(t);
      }
    }

    const std::string& custom = device.Config.Settings.CustomId;
    // Trimming serves only the test. A custom id of blanks is replaced by the device id, while " x
    // " is stored with its blanks, which NewDeviceMgr trims when it builds its lookup.
    d.Config.Settings.CustomId = TrimSpace(custom).empty() ? device.Id : custom;

    merged.Devices.push_back(std::move(d));
  }
  return merged;
}

Error checkModelConfig(std::string_view /*modelId*/, const Config& config) {
  // White space alone counts as missing. The checks stop at the first gap, so a table lacking both
  // path and scripts reports just the path.
  if (TrimSpace(config.Settings.Path).empty()) return Error("未填写请求路径");
  if (TrimSpace(config.Settings.ParseScript).empty()) return Error("未填写数据处理脚本");
  if (TrimSpace(config.Settings.CommandScript).empty()) return Error("未填写指令处理脚本");
  return Error();
}

}  // namespace vantor::driver
