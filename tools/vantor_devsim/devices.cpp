/*
 * Turns the text of a driver instance into the tables, devices and points to simulate, and
 * supplies the values those points report. BuildTables checks the profile names, filters by the
 * selection and pairs each tag the profile knows with a Walk. Afterwards a caller takes a value in
 * engineering units from Next and passes it to Raw for the integer to send. The start values are
 * drawn from the caller's generator, so they depend on the order in which tables, devices and tags
 * are visited.
 */
#include "vantor_devsim/devices.h"

#include <algorithm>
#include <cmath>

#include "common/result.h"

namespace vantor::tools::devsim {

namespace {

const Profile kEnv{"env", false, "sn", "ts", {{"temperature", "t"}, {"humidity", "h"}}};
const Profile kMeter{"meter", true, "meter", "time", {{"ua", "ua"}, {"ia", "ia"}, {"ep", "ep"}}};

// Whether the tag's rule marks a falling value invalid.
bool RefusesFalling(const driver::Tag& tag) {
  if (!tag.Range) return false;
  for (const auto& c : tag.Range->Conditions) {
    // Any limit at or below 0 counts, so "less than -5" also makes the tag rise only; a limit of 5
    // does not.
    if (c.Mode == "rate" && c.Condition == "less" && c.Value && *c.Value <= 0) return true;
  }
  return false;
}

}  // namespace

const Profile* FindProfile(const std::string& name) {
  if (name == kEnv.name) return &kEnv;
  if (name == kMeter.name) return &kMeter;
  return nullptr;
}

const Profile& DefaultProfile(const driver::Model& table) {
  return table.Config.Settings.Path.find("{gateway}") != std::string::npos ? kMeter : kEnv;
}

Walk::Walk(const driver::Tag& tag, std::mt19937& rng) : tag_(tag) {
  // The strict comparison passes over an empty or inverted range, which std::clamp in Next could
  // not work with, and lets the next source supply the limits.
  if (tag.Range && tag.Range->MinValue && tag.Range->MaxValue &&
      *tag.Range->MaxValue > *tag.Range->MinValue) {
    lo_ = *tag.Range->MinValue;
    hi_ = *tag.Range->MaxValue;
  } else if (tag.TagValue && tag.TagValue->MinValue && tag.TagValue->MaxValue &&
             *tag.TagValue->MaxValue > *tag.TagValue->MinValue) {
    lo_ = *tag.TagValue->MinValue;
    hi_ = *tag.TagValue->MaxValue;
  }
  rising_ = RefusesFalling(tag);
  // Start somewhere in the middle half of the range.
  std::uniform_real_distribution<double> start(lo_ + (hi_ - lo_) / 4, hi_ - (hi_ - lo_) / 4);
  // For the default range of 0 to 100 this draws from 25 to 75.
  value_ = start(rng);
}

double Walk::Next(std::mt19937& rng) {
  // Steps of up to 2% of the range: small enough for a "delta" rule.
  double span = hi_ - lo_;
  if (rising_) {
    std::uniform_real_distribution<double> step(0, span / 50);
    value_ += step(rng);  // a counter keeps rising past the range
    return value_;
  }
  std::uniform_real_distribution<double> step(-span / 50, span / 50);
  // At the edge the value is held, not reflected: 99.5 plus a step of 1.5 gives 100.
  value_ = std::clamp(value_ + step(rng), lo_, hi_);
  return value_;
}

int64_t Walk::Raw(double value) const {
  double v = value;
  // Undo the multiplier before the scaling: with a Mod of 0.1, a value of 23.5 becomes 235. A Mod
  // of 0 is ignored to avoid the division.
  if (tag_.Mod && *tag_.Mod != 0) v /= *tag_.Mod;
  if (const auto& s = tag_.TagValue; s && s->MinRaw && s->MaxRaw && s->MinValue && s->MaxValue &&
                                     *s->MaxValue != *s->MinValue && *s->MaxRaw != *s->MinRaw) {
    // Maps the value range linearly onto the raw range: 25 in 0 to 100 becomes 1000 in 0 to 4000.
    v = (v - *s->MinValue) / (*s->MaxValue - *s->MinValue) * (*s->MaxRaw - *s->MinRaw) + *s->MinRaw;
  }
  return static_cast<int64_t>(std::llround(v));
}

common::Result<std::vector<SimTable>> BuildTables(const std::string& instance_text,
                                                  const Selection& sel, std::mt19937& rng) {
  auto inst = driver::DecodeDriverInstance(instance_text);
  if (!inst.ok()) return common::Error("the instance cannot be read", inst.error());
  auto wanted = [](const std::vector<std::string>& list, const std::string& v) {
    return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
  };
  // Checked before any table is built, because the lookup below dereferences FindProfile's result
  // without a test.
  for (const auto& [table, name] : sel.profiles) {
    if (FindProfile(name) == nullptr) {
      return common::Error("unknown profile " + name + " for table " + table +
                           " (known: env, meter)");
    }
  }
  std::vector<SimTable> out;
  for (const driver::Model& m : inst->Models) {
    if (!wanted(sel.tables, m.Id) || m.Config.Settings.Path.empty()) continue;
    SimTable t;
    t.id = m.Id;
    t.route = "/vantor" + m.Config.Settings.Path;
    auto p = sel.profiles.find(m.Id);
    t.profile = p != sel.profiles.end() ? *FindProfile(p->second) : DefaultProfile(m);
    driver::Model merged = driver::mergeConfig(m);
    for (const driver::Device& d : merged.Devices) {
      const std::string& cid = d.Config.Settings.CustomId;
      if (!wanted(sel.devices, cid)) continue;
      SimDevice dev;
      dev.id = d.Id;
      dev.custom_id = cid;
      for (const driver::Tag& tag : d.Config.Tags) {
        auto f = t.profile.fields.find(tag.ID);
        if (f != t.profile.fields.end()) dev.points.emplace_back(f->second, Walk(tag, rng));
      }
      // Devices without a reported point are dropped here, and tables without devices below, so
      // callers can count on at least one of each.
      if (!dev.points.empty()) t.devices.push_back(std::move(dev));
    }
    if (!t.devices.empty()) out.push_back(std::move(t));
  }
  if (out.empty()) return common::Error("no device of the instance is left to simulate");
  return out;
}

}  // namespace vantor::tools::devsim
