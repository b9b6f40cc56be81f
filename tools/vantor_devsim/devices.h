// The simulated devices of vantor-devsim, built from a driver instance
// configuration: per table a request profile (the body its data processing
// script reads), per device the points it reports, each a random walk within
// the range its tag allows. Plain values: each `Gateway` owns its devices and
// guards them itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "driver/config/model.h"

namespace vantor::tools::devsim {

using common::Json;

// The request shape a table's data processing script expects.
struct Profile {
  std::string name;
  // true: one JSON array of rows (one per device) posted to the route with its
  // {gateway} variable filled in, e.g. [{"meter":"EM-1001","time":...,"ua":2201}];
  // false: one object naming the gateway with the devices under "items",
  // e.g. {"gateway":"gw-01","ts":...,"items":[{"sn":"TH-0001","t":235}]}, and
  // commands collected from the "command" of the answer.
  bool rows = false;
  std::string id_field;    // the device's custom id in a row or item
  std::string time_field;  // milliseconds since 1970, in each row or in the object
  // Body field of each tag the script reads (tag id -> field); tags not
  // named here are not reported.
  std::map<std::string, std::string> fields;
};

// The built-in profiles, by name: "env" (the object form, fields t and h
// for temperature and humidity) and "meter" (the rows form, fields ua, ia,
// ep). Null for an unknown name.
const Profile* FindProfile(const std::string& name);
// The profile for a table without an explicit choice: "meter" when its
// route has a {gateway} variable, else "env".
const Profile& DefaultProfile(const driver::Model& table);

// One point of a device: a random walk in engineering units within the
// tag's range (its validity range, else its scaling range, else 0 to 100),
// reported as the raw integer the tag's scaling and multiplier turn back
// into that value. A tag whose rule refuses falling values (a "rate" less
// than 0 condition, an energy counter) only rises.
class Walk {
 public:
  Walk(const driver::Tag& tag, std::mt19937& rng);
  // The next value in engineering units.
  double Next(std::mt19937& rng);
  // The raw number a device reports for `value`.
  int64_t Raw(double value) const;
  // Engineering value of the latest step.
  double value() const { return value_; }
  const std::string& tag() const { return tag_.ID; }

 private:
  driver::Tag tag_;
  double lo_ = 0, hi_ = 100;
  bool rising_ = false;
  double value_ = 0;
};

// A device as the simulator sees it.
struct SimDevice {
  std::string id;                                    // platform id
  std::string custom_id;                             // what the device reports as its id
  std::vector<std::pair<std::string, Walk>> points;  // body field, walk
  bool relay_open = false;  // a meter whose relay is open reports no current
};

// One table the simulator posts for.
struct SimTable {
  std::string id;
  std::string route;  // "/vantor" + the table's path
  Profile profile;
  std::vector<SimDevice> devices;
};

// What to simulate of an instance.
struct Selection {
  std::vector<std::string> tables;              // table ids; empty: all
  std::vector<std::string> devices;             // custom ids; empty: all
  std::map<std::string, std::string> profiles;  // table id -> profile name
};

// Reads the instance text and builds the tables to simulate (devices merged
// with their table's points as the driver does). An error for text that is
// not an instance, an unknown profile name, or a selection that leaves
// nothing to post.
common::Result<std::vector<SimTable>> BuildTables(const std::string& instance_text,
                                                  const Selection& sel, std::mt19937& rng);

}  // namespace vantor::tools::devsim
