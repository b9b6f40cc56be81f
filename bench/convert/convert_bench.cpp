// Cost of converting one numeric field: `Value` (scaling, rounding,
// multiplier) followed by `Range` with a rate condition, as point writing does
// for every numeric field of every device message.
#include <benchmark/benchmark.h>

#include <optional>

#include "common/decimal.h"
#include "common/json.h"
#include "framework/points/convert.h"

namespace {

using vantor::common::Decimal;
namespace convert = vantor::framework::convert;
namespace entity = vantor::framework::entity;

entity::Tag MakeTag() {
  auto j = vantor::common::Json::parse(R"({
    "id": "flow", "name": "flow",
    "tagValue": {"minRaw": 4, "maxRaw": 20, "minValue": 0, "maxValue": 100},
    "fixed": 2, "mod": 0.1,
    "range": {"method": "valid", "active": "boundary", "invalidAction": "save",
              "conditions": [{"mode": "rate", "condition": "range", "minValue": -10,
                              "maxValue": 10, "defaultCondition": true}]}})");
  entity::Tag tag;
  if (auto e = FromJSON(j, tag); !e.ok()) std::abort();
  return tag;
}

// One field: the raw float enters as a decimal, the previous value comes from
// the cache as a float, and the results leave as floats.
void BM_ValueAndRange(benchmark::State& state) {
  const entity::Tag tag = MakeTag();
  double raw = 11.37;
  double previous = 45.9;
  for (auto _ : state) {
    Decimal v = convert::Value(tag, Decimal::FromFloat64(raw));
    convert::RangeResult r =
        convert::Range(tag.Range, Decimal::FromFloat64(previous), std::optional<Decimal>(v));
    benchmark::DoNotOptimize(r);
    raw += 0.01;
    if (raw > 19.9) raw = 4.2;
    if (r.New && r.Save) previous = *r.New;
  }
}
BENCHMARK(BM_ValueAndRange);

// The decimal primitives on their own.
void BM_DecimalFromFloatToFloat(benchmark::State& state) {
  double x = 12.345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decimal::FromFloat64(x).Float64());
    x += 0.001;
  }
}
BENCHMARK(BM_DecimalFromFloatToFloat);

void BM_DecimalDiv(benchmark::State& state) {
  Decimal a = Decimal::FromFloat64(7.3), b = Decimal::FromFloat64(16);
  for (auto _ : state) benchmark::DoNotOptimize(a.Div(b));
}
BENCHMARK(BM_DecimalDiv);

}  // namespace

BENCHMARK_MAIN();
