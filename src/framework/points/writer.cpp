#include "framework/points/writer.h"

#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <variant>

#include "common/decimal.h"
#include "common/format.h"
#include "common/hex.h"
#include "common/json.h"
#include "framework/numberx/numberx.h"
#include "framework/points/convert.h"
#include "logger/logger.h"

namespace vantor::framework {

using common::Context;
using common::Decimal;
using common::Error;

// ---- DeviceTables ----------------------------------------------------------

void DeviceTables::Clear() {
  common::WriterLock lock(mu_);
  cacheConfig_.clear();
  cacheConfigNum_.clear();
}

void DeviceTables::Add(const std::string& device, const std::string& table) {
  common::WriterLock lock(mu_);
  cacheConfigNum_[device].insert(table);
  cacheConfig_[device] = table;
}

void DeviceTables::Replace(const std::vector<std::pair<std::string, std::string>>& device_tables) {
  std::unordered_map<std::string, std::string> config;
  std::unordered_map<std::string, std::set<std::string>> num;
  for (const auto& [device, table] : device_tables) {
    num[device].insert(table);
    config[device] = table;
  }
  common::WriterLock lock(mu_);
  cacheConfig_.swap(config);
  cacheConfigNum_.swap(num);
}

std::optional<DeviceTables::Entry> DeviceTables::Find(const std::string& device) const {
  common::ReaderLock lock(mu_);
  auto it = cacheConfig_.find(device);
  if (it == cacheConfig_.end()) return std::nullopt;
  Entry e{it->second, 0};
  if (auto n = cacheConfigNum_.find(device); n != cacheConfigNum_.end())
    e.tables = n->second.size();
  return e;
}

// ---- ValueCache ------------------------------------------------------------

// ---- PointWriter -----------------------------------------------------------

namespace {

// A converted value in "fields": a float or a text.
using FieldOut = std::variant<double, std::string>;
using Fields = std::map<std::string, FieldOut>;

// Whether `s` is empty or only white space (Unicode's space characters).
bool IsBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t len = 0;
    if (c == 0xC2 && i + 1 < s.size()) {
      cp = (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) | 0x80u;
      len = 2;
    } else if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else {
      return false;
    }
    bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                 cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

// An unsigned 64-bit integer as an exact decimal, also above 2^63.
Decimal FromUint(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Decimal::FromInt(static_cast<int64_t>(v));
  }
  return Decimal::FromInt(static_cast<int64_t>(v / 10))
      .Mul(Decimal::FromInt(10))
      .Add(Decimal::FromInt(static_cast<int64_t>(v % 10)));
}

std::string HexBytes(const entity::Bytes& b) {
  return "hex__" + common::Hex({reinterpret_cast<const char*>(b.data()), b.size()});
}

Error UnsupportedFloat(double v) {
  return common::Errorf("json: unsupported value: %s", common::FormatFloatG(v));
}

// Appends one value of "fields"; an error for a float JSON cannot hold.
Error AppendFieldValue(std::string& out, const FieldOut& v) {
  if (const double* d = std::get_if<double>(&v)) {
    if (!common::AppendJSONFloat(out, *d)) return UnsupportedFloat(*d);
  } else {
    common::AppendJSONString(out, std::get<std::string>(v));
  }
  return Error();
}

// The payload in the platform's form: keys in the order id, cid, source,
// fields, time, fieldTypes; the keys of the two maps in byte order.
common::Result<std::string> EncodePayload(const entity::Point& p, const Fields& fields,
                                          int64_t time) {
  std::string out;
  out.reserve(64 + p.ID.size() + p.CID.size() + fields.size() * 32);
  out += "{\"id\":";
  common::AppendJSONString(out, p.ID);
  out += ",\"cid\":";
  common::AppendJSONString(out, p.CID);
  out += ",\"source\":\"device\",\"fields\":{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ',';
    first = false;
    common::AppendJSONString(out, k);
    out += ':';
    VANTOR_RETURN_IF_ERROR(AppendFieldValue(out, v));
  }
  out += "},\"time\":";
  out += std::to_string(time);
  out += ",\"fieldTypes\":";
  if (!p.FieldTypes) {
    out += "null";
  } else {
    out += '{';
    first = true;
    for (const auto& [k, v] : *p.FieldTypes) {
      if (!first) out += ',';
      first = false;
      common::AppendJSONString(out, k);
      out += ':';
      common::AppendJSONString(out, v);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// Whether a tag's range rule reads or saves the previous value: a plain
// range whose action is "latest", or a "valid" or "invalid" rule.
bool UsesCache(const std::optional<entity::Range>& range) {
  if (!range) return false;
  if (range->MinValue && range->MaxValue) return range->Active == entity::kActiveLatest;
  return range->Method == entity::kRangeMethodValid || range->Method == entity::kRangeMethodInvalid;
}

// Sets the entries of data point `t` from its range result.
void ApplyRange(Fields& fields, const std::string& t, const convert::RangeResult& r) {
  if (r.New) fields[t] = *r.New;
  if (r.Invalid) fields[t + "__invalid"] = *r.Invalid;
  if (!r.InvalidType.empty()) fields[t + "__invalid__type"] = r.InvalidType;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A field that goes through the value cache, with the entries of the fields
// between it and the previous cached one.
struct CachedField {
  std::string id;
  const entity::Tag* tag;
  Decimal value;
  Fields before;
};

// The fields of one point on their way into the payload: the finished
// entries, and the fields whose rules wait for the value cache (with the
// cache key of each).
struct FieldSet {
  Fields fields;
  std::vector<CachedField> cached;
  std::vector<std::string> cacheKeys;
};

// What the tag's rules see of a value: integers and finite floats as a
// decimal; a float that is not finite is refused; anything else (texts,
// booleans) is only converted to its stored type.
struct RuleInput {
  std::optional<Decimal> value;
  bool refused = false;
  double refused_value = 0;
};

RuleInput RuleInputOf(const numberx::Value& value) {
  RuleInput in;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(v)) {
            in.refused = true;
            in.refused_value = v;
          } else if constexpr (std::is_same_v<T, float>) {
            in.value = Decimal::FromFloat32(v);
          } else {
            in.value = Decimal::FromFloat64(v);
          }
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          in.value = FromUint(v);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          in.value = Decimal::FromInt(static_cast<int64_t>(v));
        }
      },
      value.storage());
  return in;
}

// Adds one field of a point of `device` in `table` to `set`. Problems with
// the field are logged and skip that field only.
void CollectField(const Context& ctx, const std::string& table, const std::string& device,
                  const entity::Field& f, FieldSet& set) {
  const logger::Logger& log = logger::Default();
  if (std::holds_alternative<std::monostate>(f.Value)) {
    log.WarnContext(ctx, "存数据点: 设备表=%s,设备=%s. 设备数据点值为空", table, device);
    return;
  }
  const std::string& t = f.Tag.ID;
  if (IsBlank(t)) {
    log.ErrorContext(ctx, "存数据点: 设备表=%s,设备=%s. 设备数据点标识为空", table, device);
    return;
  }
  if (const entity::Bytes* b = std::get_if<entity::Bytes>(&f.Value)) {
    set.fields[t] = HexBytes(*b);
    return;
  }
  const numberx::Value& value = std::get<numberx::Value>(f.Value);
  RuleInput in = RuleInputOf(value);
  if (in.refused) {
    log.ErrorContext(ctx, "存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table,
                     device, t, in.refused_value);
    return;
  }
  if (!in.value) {
    auto converted = numberx::GetValueByType("", value);
    if (!converted.ok()) {
      log.ErrorContext(logger::NewErrorContext(ctx, converted.error()),
                       "存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", table, device,
                       t);
      return;
    }
    const common::Json& j = *converted;
    if (j.is_string()) {
      set.fields[t] = j.get<std::string>();
    } else {
      set.fields[t] = j.get<double>();
    }
    return;
  }

  Decimal v = convert::Value(f.Tag, *in.value);
  if (!UsesCache(f.Tag.Range)) {
    ApplyRange(set.fields, t, convert::Range(f.Tag.Range, std::nullopt, v));
    return;
  }
  // Fields whose rules read or save the previous value are finished after
  // the cache step, in their order among the fields.
  std::string key;
  key.reserve(table.size() + device.size() + t.size() + 4);
  key.append(table).append("__").append(device).append("__").append(t);
  set.cached.push_back({t, &f.Tag, std::move(v), std::move(set.fields)});
  set.cacheKeys.push_back(std::move(key));
  set.fields.clear();
}

// Runs the cached fields of `set` through the value cache (reading each
// previous value and saving the new one in one step) and merges their
// entries into `set.fields` in field order.
Error FinishCachedFields(const Context& ctx, state::PointCache& cache, FieldSet& set) {
  std::vector<convert::RangeResult> results(set.cached.size());
  VANTOR_RETURN_IF_ERROR(
      cache.Update(ctx, set.cacheKeys, [&](size_t i, std::optional<double> prev) {
        std::optional<Decimal> previous;
        if (prev) previous = Decimal::FromFloat64(*prev);
        results[i] = convert::Range(set.cached[i].tag->Range, previous, set.cached[i].value);
        std::optional<double> store;
        if (results[i].New && results[i].Save) store = results[i].New;
        return store;
      }));
  // Each cached field's entries come after the fields before it and before
  // the fields after it, as a later field replaces an earlier one.
  Fields merged;
  for (size_t i = 0; i < set.cached.size(); ++i) {
    for (auto& [k, val] : set.cached[i].before) merged[k] = std::move(val);
    ApplyRange(merged, set.cached[i].id, results[i]);
  }
  for (auto& [k, val] : set.fields) merged[k] = std::move(val);
  set.fields = std::move(merged);
  return {};
}

}  // namespace

PointWriter::PointWriter(std::shared_ptr<mq::MQ> mq, std::string project,
                         std::chrono::nanoseconds timeout,
                         std::shared_ptr<const DeviceTables> tables,
                         std::function<std::string()> group_id,
                         std::shared_ptr<state::PointCache> cache)
    : mq_(std::move(mq)),
      project_(std::move(project)),
      timeout_(timeout),
      tables_(std::move(tables)),
      group_id_(std::move(group_id)),
      cacheValue_(cache ? std::move(cache) : state::NewMemoryPointCache()) {}

Error PointWriter::WritePoints(const Context& caller, const entity::Point& p) {
  std::string table = p.Table;
  if (table.empty()) {
    std::optional<DeviceTables::Entry> found;
    if (tables_) found = tables_->Find(p.ID);
    if (!found) return Error("传入表id为空且未在配置中找到");
    if (found->tables > 1) return Error("传入表id为空且在配置中找到多个表id");
    table = found->table;
  }
  if (p.ID.empty()) return Error("设备id为空");
  if (p.Fields.empty()) return Error("采集数据有空值");

  Context ctx = logger::NewTableContext(caller, table);
  if (group_id_) {
    if (std::string group = group_id_(); !group.empty()) ctx = logger::NewGroupContext(ctx, group);
  }
  const logger::Logger& log = logger::Default();
  const std::string& device = p.ID;
  auto start = common::Clock::now();

  FieldSet set;
  for (const entity::Field& f : p.Fields) CollectField(ctx, table, device, f, set);
  if (!set.cached.empty()) {
    if (Error err = FinishCachedFields(ctx, *cacheValue_, set); !err.ok()) {
      log.ErrorContext(logger::NewErrorContext(ctx, err),
                       "存数据点: 设备表=%s,设备=%s. 读写数据点缓存失败, 数据未发布", table,
                       device);
      if (counters_) counters_->failed.Increment();
      return common::Errorf("数据点缓存不可用: %w", err);
    }
  }
  Fields& fields = set.fields;
  if (fields.empty()) return Error("数据点为空值");

  int64_t time = p.UnixTime != 0 ? p.UnixTime : NowMillis();
  auto payload = EncodePayload(p, fields, time);
  VANTOR_RETURN_IF_ERROR(payload);
  if (log.IsLevelEnabled(logger::kLogLevelDebug)) {
    log.DebugContext(ctx, "存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功", table, device,
                     *payload);
  }
  // The caller's context carries the log fields; the publish is bounded by
  // the queue's own time limit, not by the caller's cancellation.
  auto [pub_ctx, cancel] = common::WithDeadline(ctx.WithoutCancel(), start + timeout_);
  Error err = mq_->Publish(pub_ctx, {"data", project_, table, device}, *payload);
  cancel();
  if (PublishTap* tap = PublishTap::Current(); tap != nullptr && err.ok()) {
    tap->Add("data/" + project_ + "/" + table + "/" + device, *payload);
  }
  if (counters_) (!err.ok() ? counters_->failed : counters_->published).Increment();
  return err;
}

PointCounters::PointCounters(metrics::Registry& registry, const std::string& broker)
    : published(registry
                    .Counters("vantor_points_published_total",
                              "Points the broker client accepted for delivery.")
                    .Add({{"broker", broker}})),
      failed(registry
                 .Counters("vantor_points_failed_total",
                           "Points whose publishing failed (the caller got the error).")
                 .Add({{"broker", broker}})) {}

}  // namespace vantor::framework
