/*
 * Pins down how driver configuration JSON becomes records, how those records are written back, how
 * a table's settings reach its devices, and which missing setting the check reports first. Most
 * inputs are inline texts or records built by hand. One example document from disk passes through
 * decoding, checking, encoding and merging in turn, so it shows that the steps fit together. The
 * tests share no state and can run in any order.
 */
#include "driver/config/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "driver/config/text.h"

namespace vantor::driver {
namespace {

// Fields other than the two given keep their defaults, so tags built here differ in ID and name
// alone.
Tag MakeTag(std::string id, std::string name = "") {
  Tag t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  return t;
}

// Flattens tags to "ID/Name", or to the bare ID when the name is empty. A single comparison then
// shows both the order and which side a point came from: "B/b2" is the device's B, "B/b" the
// table's.
std::vector<std::string> Ids(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID + (t.Name.empty() ? "" : "/" + t.Name));
  return out;
}

// A file that can't be opened gives an empty text instead of a failure, so the caller has to check
// for that. Without the environment variable the path is taken from the working directory.
std::string ReadExample() {
  const char* root = std::getenv("VANTOR_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/examples/instance.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- Decoding ---------------------------------------------------------------

TEST(DecodeDriverInstance, KeysWithoutRegardToCaseAbsentAndUnknownKeys) {
  // Key case is mixed on purpose. `parsehandler` and `CommandHandler` fill ParseScript and
  // CommandScript, while the unknown keys `unknown` and `network` are passed over at two different
  // depths.
  auto inst = DecodeDriverInstance(R"({
    "ID": "inst", "NAME": "n", "unknown": {"x": 1},
    "Tables": [{
      "id": "m1", "PROJECT": "p1",
      "device": {"Settings": {"PATH": "/a", "isprefix": true, "StripPrefix": true,
                              "METHOD": ["get"], "parsehandler": "ps", "CommandHandler": "cs",
                              "network": {"timeout": 3}},
                 "TAGS": [{"id": "t1", "name": "T"}]},
      "devices": [{"Id": "d1", "ModelID": "other", "device": {"settings": {"customid": "c1"}}}]
    }]})");
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  EXPECT_EQ(inst->ID, "inst");
  EXPECT_EQ(inst->Name, "n");
  EXPECT_EQ(inst->DriverType, "");  // absent
  ASSERT_EQ(inst->Models.size(), 1u);
  const Model& m = inst->Models[0];
  EXPECT_EQ(m.Id, "m1");
  EXPECT_EQ(m.ProjectId, "p1");
  const Settings& s = m.Config.Settings;
  EXPECT_EQ(s.Path, "/a");
  EXPECT_TRUE(s.IsPrefix);
  EXPECT_TRUE(s.StripPrefix);
  EXPECT_EQ(s.Method, std::vector<std::string>{"get"});
  EXPECT_EQ(s.ParseScript, "ps");
  EXPECT_EQ(s.CommandScript, "cs");
  ASSERT_EQ(m.Config.Tags.size(), 1u);
  EXPECT_EQ(m.Config.Tags[0].ID, "t1");
  EXPECT_TRUE(m.Config.Commands.empty());
  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_EQ(m.Devices[0].Id, "d1");
  // Decoding keeps the device's own model id even though the device sits inside table m1, and
  // leaves its absent project id empty. Replacing both with the table's ids is the work of
  // mergeConfig.
  EXPECT_EQ(m.Devices[0].ModelId, "other");
  EXPECT_EQ(m.Devices[0].ProjectId, "");
  EXPECT_EQ(m.Devices[0].Config.Settings.CustomId, "c1");
}

TEST(DecodeDriverInstance, Failures) {
  struct Case {
    const char* name;
    const char* text;
  };
  // A wrong type deep inside one table fails the whole document; the bad field isn't dropped to
  // keep the rest.
  const Case cases[] = {
      {"not json", "{\"tables\": ["},
      {"empty text", ""},
      {"garbage", "tables"},
      {"tables not a list", R"({"tables": {"id": "m"}})"},
      {"path not a text", R"({"tables": [{"device": {"settings": {"path": 5}}}]})"},
      {"method not a list", R"({"tables": [{"device": {"settings": {"method": "GET"}}}]})"},
      {"tag of wrong shape", R"({"tables": [{"device": {"tags": [{"fixed": "x"}]}}]})"},
      {"document is a list", "[]"},
  };
  for (const auto& c : cases) {
    auto inst = DecodeDriverInstance(c.text);
    EXPECT_FALSE(inst.ok()) << c.name;
  }
  // A null document and an empty object are valid and carry no tables.
  for (const char* text : {"null", "{}"}) {
    auto inst = DecodeDriverInstance(text);
    ASSERT_TRUE(inst.ok()) << text;
    EXPECT_TRUE(inst->Models.empty());
  }
}

TEST(DecodeCommand, OpsAndParamsKeepAbsenceAndRoundTrip) {
  struct Case {
    const char* in;
    const char* encoded;
  };
  // Absent, empty and filled are three different states. Absent ops and params are written as
  // null, empty ones as [] and {}. Params come out sorted by key, so z,a becomes a,z, angle
  // brackets are escaped, and the unknown key `extra` disappears.
  const Case cases[] = {
      {R"({"name":"n"})", R"({"name":"n","showName":"","ops":null,"params":null})"},
      {R"({"name":"n","ops":[],"params":{}})",
       R"({"name":"n","showName":"","ops":[],"params":{}})"},
      {R"({"NAME":"n","showname":"s","ops":[{"param":"a","VALUE":"1"}],"params":{"z":1,"a":[1.5,"<x>"]},"extra":1})",
       R"({"name":"n","showName":"s","ops":[{"param":"a","value":"1"}],"params":{"a":[1.5,"\u003cx\u003e"],"z":1}})"},
  };
  for (const auto& c : cases) {
    auto cmd = DecodeCommand(c.in);
    ASSERT_TRUE(cmd.ok()) << c.in << ": " << cmd.error().Text();
    auto text = common::EncodeJSON(ToJSON(*cmd));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.encoded);
    // Reading the encoded text back also covers explicit nulls: the first case now carries
    // "ops":null and must equal the command decoded from a text without that key.
    auto again = DecodeCommand(*text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *cmd) << c.in;
  }
  // One op with a number as its value is enough to refuse the command, as is a params value that
  // isn't an object.
  for (const char* bad : {R"({"params": 5})", R"({"params": [1]})", R"({"ops": [{"value": 1}]})",
                          R"({"ops": {}})", "{"}) {
    EXPECT_FALSE(DecodeCommand(bad).ok()) << bad;
  }
}

TEST(CommandPrintable, PrintsFieldNamesAndEmptyForms) {
  auto cmd = DecodeCommand(
      R"({"name":"relay","showName":"拉合闸","ops":[{"param":"action","value":"open"}],)"
      R"("params":{"b":{"x":true},"a":2.5,"n":null}})");
  ASSERT_TRUE(cmd.ok());
  // Map keys print in sorted order whatever the input order: b, a, n is printed as a, b, n. A JSON
  // null prints as <nil>.
  EXPECT_EQ(common::Sprintf("%+v", *cmd),
            "{Name:relay ShowName:拉合闸 Ops:[{Param:action Value:open}] "
            "Params:map[a:2.5 b:map[x:true] n:<nil>]}");
  EXPECT_EQ(common::Sprintf("%v", *cmd),
            "{relay 拉合闸 [{action open}] map[a:2.5 b:map[x:true] n:<nil>]}");
  // A default command prints empty brackets and an empty map, whereas the JSON form of absent ops
  // and params is null.
  Command empty;
  EXPECT_EQ(common::Sprintf("%+v", empty), "{Name: ShowName: Ops:[] Params:map[]}");
}

// ---- Example document ---------------------------------------------------------

TEST(ExampleInstance, DecodesAndRoundTrips) {
  std::string text = ReadExample();
  // An unreadable file arrives here as an empty text; stopping now names the cause instead of a
  // later decoding error.
  ASSERT_FALSE(text.empty()) << "examples/instance.json not found";
  auto inst = DecodeDriverInstance(text);
  ASSERT_TRUE(inst.ok()) << inst.error().Text();

  // Has to stop the test on failure, because the next lines take references to elements 0 and 1.
  // Those references point into `inst`, which must stay unchanged while they are in use.
  ASSERT_EQ(inst->Models.size(), 2u);
  const Model& env = inst->Models[0];
  const Model& meter = inst->Models[1];
  EXPECT_EQ(inst->DriverType, "vantor");
  EXPECT_EQ(env.Config.Settings.Path, "/env/data");
  EXPECT_EQ(meter.Config.Settings.Path, "/meter/{gateway}");
  EXPECT_TRUE(meter.Config.Settings.StripPrefix);
  EXPECT_EQ(env.Devices.size(), 3u);
  EXPECT_EQ(meter.Devices.size(), 2u);
  EXPECT_TRUE(checkModelConfig(env.Id, env.Config).ok());
  EXPECT_TRUE(checkModelConfig(meter.Id, meter.Config).ok());

  // Rules of the data points come through.
  const Tag& temperature = env.Config.Tags.at(0);
  ASSERT_TRUE(temperature.Range.has_value());
  EXPECT_EQ(temperature.Range->Method, "valid");
  ASSERT_EQ(temperature.Range->Conditions.size(), 2u);
  EXPECT_EQ(temperature.Range->Conditions[1].Mode, "delta");
  EXPECT_EQ(temperature.Mod, 0.1);
  ASSERT_TRUE(meter.Config.Tags.at(0).TagValue.has_value());
  EXPECT_EQ(meter.Config.Tags.at(0).TagValue->MaxRaw, 4000.0);

  // Commands keep ops and params.
  const Command& setInterval = env.Config.Commands.at(0);
  ASSERT_TRUE(setInterval.Ops.has_value());
  EXPECT_EQ(setInterval.Ops->at(0).Param, "interval");
  EXPECT_EQ(setInterval.Params.at("interval"), 60);

  // Both scripts of both tables are there.
  for (const Model* m : {&env, &meter}) {
    // Looks for the function heads alone, so the script bodies in the example can change without
    // touching this test.
    EXPECT_NE(m->Config.Settings.ParseScript.find("function handler(context, request)"),
              std::string::npos);
    EXPECT_NE(m->Config.Settings.CommandScript.find("function callback("), std::string::npos);
  }

  // Encoding and decoding again gives the same records.
  auto encoded = common::EncodeJSON(ToJSON(*inst));
  ASSERT_TRUE(encoded.ok());
  auto again = DecodeDriverInstance(*encoded);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Comparing whole records reaches further than the single fields checked above.
  EXPECT_EQ(*again, *inst);

  // Merging the example: the cold-store sensor overrides temperature and adds
  // door; the sensor without a custom id is found by its device id.
  Model merged = mergeConfig(env);
  // Device points come first in their own order, followed by the table points the device lacks.
  // Door therefore stands before humidity, and temperature appears once, under the device's name.
  EXPECT_EQ(Ids(merged.Devices[1].Config.Tags),
            (std::vector<std::string>{"temperature/冷库温度", "door/库门状态", "humidity/湿度"}));
  EXPECT_EQ(merged.Devices[2].Config.Settings.CustomId, "TH-0003");
}

// ---- Merge --------------------------------------------------------------------

TEST(MergeConfig, DataPointLists) {
  // `want` uses the "ID/Name" notation of Ids.
  struct Case {
    const char* name;
    std::vector<Tag> model;
    std::vector<Tag> device;
    std::vector<std::string> want;
  };
  // The result starts as the device's list, then takes each table point whose ID isn't there yet.
  // With table A,B and device B,C it starts as B/b2, C/c; A is appended and the table's B is
  // skipped. Appended points count as present too, so of A/1 and A/2 the second is dropped.
  // Duplicates within the device's own list are left alone.
  const std::vector<Case> cases = {
      {"device overrides and adds",
       {MakeTag("A", "a"), MakeTag("B", "b")},
       {MakeTag("B", "b2"), MakeTag("C", "c")},
       {"B/b2", "C/c", "A/a"}},
      {"device without points shares the table list", {MakeTag("A"), MakeTag("B")}, {}, {"A", "B"}},
      {"duplicate device points are all kept",
       {MakeTag("A", "a"), MakeTag("B", "b")},
       {MakeTag("B", "x"), MakeTag("B", "y")},
       {"B/x", "B/y", "A/a"}},
      {"duplicate table points: only the first is added",
       {MakeTag("A", "1"), MakeTag("A", "2"), MakeTag("C", "c")},
       {MakeTag("B", "b")},
       {"B/b", "A/1", "C/c"}},
      {"table without points", {}, {MakeTag("B", "b")}, {"B/b"}},
      {"neither has points", {}, {}, {}},
  };
  for (const auto& c : cases) {
    Model m;
    m.Id = "m";
    m.Config.Tags = c.model;
    Device d;
    d.Id = "d";
    d.Config.Tags = c.device;
    m.Devices = {d};
    Model merged = mergeConfig(m);
    ASSERT_EQ(merged.Devices.size(), 1u) << c.name;
    EXPECT_EQ(Ids(merged.Devices[0].Config.Tags), c.want) << c.name;
    // The table's own list is untouched.
    EXPECT_EQ(merged.Config.Tags, c.model) << c.name;
  }
}

TEST(MergeConfig, CustomIds) {
  struct Case {
    const char* name;
    std::string custom;
    std::string want;
  };
  // Whether an id is blank is judged with Unicode white space, so U+3000 alone falls back to the
  // device id. The test for blankness doesn't alter the value: "  c-1 " keeps its padding.
  const Case cases[] = {
      {"given", "c-1", "c-1"},
      {"empty", "", "dev-1"},
      {"blanks only", "   ", "dev-1"},
      {"tabs and line breaks only", "\t\r\n ", "dev-1"},
      {"ideographic space only", "\u3000", "dev-1"},
      {"padded is kept with its blanks", "  c-1 ", "  c-1 "},
  };
  for (const auto& c : cases) {
    Model m;
    Device d;
    d.Id = "dev-1";
    d.Config.Settings.CustomId = c.custom;
    m.Devices = {d};
    EXPECT_EQ(mergeConfig(m).Devices[0].Config.Settings.CustomId, c.want) << c.name;
  }
}

TEST(MergeConfig, DeviceFieldsAndOrder) {
  Model m;
  m.Id = "m1";
  m.ProjectId = "p1";
  m.Config.Settings.Path = "/x";
  Command tableCmd;
  tableCmd.Name = "tableCmd";
  m.Config.Commands = {tableCmd};
  Device d1;
  d1.Id = "d1";
  // These ids disagree with the table, so the merge has to overwrite them and not merely fill
  // gaps.
  d1.ProjectId = "other-project";
  d1.ModelId = "other-model";
  Command ownCmd;
  ownCmd.Name = "own";
  d1.Config.Commands = {ownCmd};
  // This device has neither ids nor commands. It covers the filling of empty ids, and would show a
  // table command that leaked into a device.
  Device d2;
  d2.Id = "d2";
  m.Devices = {d1, d2};

  Model merged = mergeConfig(m);
  EXPECT_EQ(merged.Id, "m1");
  EXPECT_EQ(merged.ProjectId, "p1");
  // The table's own path and commands must come through the merge unchanged.
  EXPECT_EQ(merged.Config, m.Config);
  ASSERT_EQ(merged.Devices.size(), 2u);
  EXPECT_EQ(merged.Devices[0].Id, "d1");
  EXPECT_EQ(merged.Devices[1].Id, "d2");
  for (const Device& d : merged.Devices) {
    EXPECT_EQ(d.ProjectId, "p1");
    EXPECT_EQ(d.ModelId, "m1");
  }
  // Own commands are kept; table commands are not copied into devices.
  ASSERT_EQ(merged.Devices[0].Config.Commands.size(), 1u);
  EXPECT_EQ(merged.Devices[0].Config.Commands[0].Name, "own");
  EXPECT_TRUE(merged.Devices[1].Config.Commands.empty());
}

TEST(MergeConfig, ModelWithoutDevicesIsUnchanged) {
  Model m;
  m.Id = "m1";
  m.ProjectId = "p1";
  m.Config.Tags = {MakeTag("A")};
  EXPECT_EQ(mergeConfig(m), m);
}

// ---- Check --------------------------------------------------------------------

TEST(CheckModelConfig, FirstMissingFieldInOrder) {
  struct Case {
    const char* path;
    const char* parse;
    const char* command;
    const char* want;  // empty: passes
  };
  // The order is path, data script, command script, and the first one missing is reported. With
  // path and command script both empty, the message names the path. Text made of white space
  // counts as missing.
  const Case cases[] = {
      {"", "", "", "未填写请求路径"},        {" \t", "p", "c", "未填写请求路径"},
      {"/a", "", "", "未填写数据处理脚本"},  {"/a", "\n  ", "c", "未填写数据处理脚本"},
      {"/a", "p", "", "未填写指令处理脚本"}, {"/a", "p", " \r\n\t", "未填写指令处理脚本"},
      {"", "p", "", "未填写请求路径"},       {"/a", "p", "c", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Settings.Path = c.path;
    cfg.Settings.ParseScript = c.parse;
    cfg.Settings.CommandScript = c.command;
    common::Error err = checkModelConfig("m1", cfg);
    EXPECT_EQ(err.Text(), c.want) << "path='" << c.path << "' parse='" << c.parse << "' command='"
                                  << c.command << "'";
    // Success and an empty error text have to go together.
    EXPECT_EQ(err.ok(), std::string(c.want).empty());
  }
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  // Blanks between characters stay; trimming works from the two ends.
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\n"), "x y");
  // These characters take two or three bytes in UTF-8, so the trim has to remove whole characters
  // and not single bytes.
  EXPECT_EQ(TrimSpace("\u3000\u00a0x\u2003\u0085"), "x");
  EXPECT_EQ(TrimSpace("设备"), "设备");
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace(""), "");
  // Invalid UTF-8 is not white space and stops the trim.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
}

}  // namespace
}  // namespace vantor::driver
