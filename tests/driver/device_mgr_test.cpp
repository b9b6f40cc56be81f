/*
 * Tests the lookup between custom ids and devices in both directions. Most cases build a model by
 * hand, pass it through mergeConfig and give the resulting devices to NewDeviceMgr, so the lookups
 * see ids as a merged table has them. A log sink in memory shows what building the manager
 * reports: nothing for unique ids, one error line for clashes. The remaining cases cover who keeps
 * the device list alive and what an empty or null list does.
 */
#include "driver/table/device_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "driver/config/model.h"
#include "logger/logger.h"

namespace vantor::driver {
namespace {

// Keeps log lines in memory. Reads return a copy made under the lock, so a test can go through
// them while logging continues.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Capture {
  // Must stay declared before log, whose initializer uses it.
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  // JSON form lets a test parse a line and check its fields; Debug level keeps low-level lines
  // from being dropped unseen.
  logger::Logger log{sink, logger::Form::Json,
                     std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Debug))};
};

Device MakeDevice(std::string id, std::string custom) {
  Device d;
  d.Id = std::move(id);
  d.Config.Settings.CustomId = std::move(custom);
  return d;
}

// The merged devices of a table with these (device id, custom id) pairs.
std::vector<Device> Merged(std::vector<std::pair<std::string, std::string>> devices) {
  Model m;
  m.Id = "m1";
  m.ProjectId = "p1";
  for (auto& [id, custom] : devices) m.Devices.push_back(MakeDevice(id, custom));
  return mergeConfig(m).Devices;
}

TEST(DeviceMgr, LookupsAfterMerge) {
  Capture cap;
  auto devices = Merged({{"d1", "c1"}, {"d2", ""}, {"d3", "  "}, {"d4", " c4 "}});
  DeviceMgr mgr = NewDeviceMgr(devices, "g1", "p1", cap.log);

  struct Case {
    const char* customId;
    const char* wantDevice;  // nullptr: not found
  };
  // Lookups are exact: " c4 " with its blanks and "C1" in capitals find nothing. Nor does "d1",
  // since that device has a custom id of its own.
  const Case cases[] = {
      // Blanks around a configured custom id are trimmed: the trimmed id
      // that scripts give finds the device.
      {"c1", "d1"},      {"d2", "d2"},    {"d3", "d3"},    {"c4", "d4"},
      {" c4 ", nullptr}, {"d1", nullptr}, {"C1", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const Device* d = mgr.GetDevice(c.customId);
    if (c.wantDevice == nullptr) {
      EXPECT_EQ(d, nullptr) << c.customId;
    } else {
      ASSERT_NE(d, nullptr) << c.customId;
      EXPECT_EQ(d->Id, c.wantDevice);
      EXPECT_EQ(d->ModelId, "m1");
    }
  }
  EXPECT_EQ(mgr.GetCustomId("d1"), "c1");
  EXPECT_EQ(mgr.GetCustomId("d2"), "d2");
  EXPECT_EQ(mgr.GetCustomId("d3"), "d3");
  EXPECT_EQ(mgr.GetCustomId("d4"), "c4");
  EXPECT_EQ(mgr.GetCustomId("c1"), std::nullopt);
  EXPECT_TRUE(cap.sink->lines().empty());
}

TEST(DeviceMgr, DuplicateCustomIdsFirstWinsAndOneErrorLine) {
  Capture cap;
  // d3's custom id defaults to its device id "x", which d1 already claimed.
  auto devices =
      Merged({{"d1", "x"}, {"d2", "x"}, {"x", ""}, {"d4", "y"}, {"d5", "y"}, {"d6", "z"}});
  DeviceMgr mgr = NewDeviceMgr(devices, "group-7", "proj-3", cap.log);

  ASSERT_NE(mgr.GetDevice("x"), nullptr);
  EXPECT_EQ(mgr.GetDevice("x")->Id, "d1");
  EXPECT_EQ(mgr.GetDevice("y")->Id, "d4");
  EXPECT_EQ(mgr.GetDevice("z")->Id, "d6");
  EXPECT_EQ(mgr.GetCustomId("d1"), "x");
  // Devices that lost their custom id have no reverse entry either, so both directions agree on
  // one owner.
  for (const char* left : {"d2", "x", "d5"}) EXPECT_EQ(mgr.GetCustomId(left), std::nullopt) << left;

  auto lines = cap.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  auto rec = common::ParseJSON(lines[0]);
  ASSERT_TRUE(rec.ok()) << lines[0];
  EXPECT_EQ(rec->at("level"), "ERROR");
  // Lists only the devices left out, grouped by custom id; the winners d1 and d4 are not named.
  EXPECT_EQ(rec->at("msg"), "存在多个资产标识对应自定义标识, map[x:[d2 x] y:[d5]]");
  EXPECT_EQ(rec->at("group"), "group-7");
  EXPECT_EQ(rec->at("projectId"), "proj-3");
  EXPECT_EQ(rec->at("module"), "启动驱动");
  EXPECT_FALSE(rec->contains("table"));
}

TEST(DeviceMgr, SharedListOutlivesTheCaller) {
  Capture cap;
  DeviceMgr copy;
  {
    auto devices = std::make_shared<std::vector<Device>>(Merged({{"d1", "c1"}}));
    DeviceMgr mgr =
        NewDeviceMgr(std::shared_ptr<const std::vector<Device>>(devices), "g", "p", cap.log);
    // Only the copy survives the block, so it must share ownership of the list for the pointer
    // below to stay valid.
    copy = mgr;
  }
  const Device* d = copy.GetDevice("c1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Id, "d1");
}

TEST(DeviceMgr, EmptyAndNull) {
  Capture cap;
  DeviceMgr none = NewDeviceMgr(std::vector<Device>{}, "g", "p", cap.log);
  EXPECT_EQ(none.GetDevice(""), nullptr);
  EXPECT_EQ(none.GetCustomId(""), std::nullopt);
  // A null list behaves like an empty one: lookups find nothing and no line is logged.
  DeviceMgr null = NewDeviceMgr(std::shared_ptr<const std::vector<Device>>(), "g", "p", cap.log);
  EXPECT_EQ(null.GetDevice("x"), nullptr);
  EXPECT_TRUE(cap.sink->lines().empty());
}

}  // namespace
}  // namespace vantor::driver
