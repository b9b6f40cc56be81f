// Tag conversion with fuzzed tags and raw values.
//
// Input: a JSON document {"tag": {...}, "raw": number, "previous": number,
// "float32": bool}. The tag is decoded as the platform's tag records are;
// the raw value enters as the point writer hands it over (whole numbers as
// integers, other numbers as 64-bit floats or, with "float32", 32-bit ones)
// and the previous value as the saved 64-bit float. The scaled value and the
// validity rule's outcome are computed as for a stored data point.
// Properties: a decoded tag encodes and decodes to itself, and a decimal's
// float is the correctly rounded reading of its decimal text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "common/decimal.h"
#include "common/format.h"
#include "common/json.h"
#include "framework/points/convert.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace vantor;
using common::Decimal;
using common::Json;
using fuzz::Check;

std::optional<Decimal> Number(const Json* j, bool float32) {
  if (j == nullptr) return std::nullopt;
  if (j->is_number_integer()) return Decimal::FromInt(j->get<int64_t>());
  if (j->is_number_unsigned()) {
    uint64_t v = j->get<uint64_t>();
    return Decimal::FromInt(static_cast<int64_t>(v / 10))
        .Mul(Decimal::FromInt(10))
        .Add(Decimal::FromInt(static_cast<int64_t>(v % 10)));
  }
  if (j->is_number_float()) {
    double d = j->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    if (float32) {
      float f = static_cast<float>(d);
      if (!std::isfinite(f)) return std::nullopt;
      return Decimal::FromFloat32(f);
    }
    return Decimal::FromFloat64(d);
  }
  return std::nullopt;
}

void CheckFloat(const Decimal& d) {
  std::string text = d.String();
  double want = std::strtod(text.c_str(), nullptr);
  double got = d.Float64();
  Check(got == want || (std::isnan(got) && std::isnan(want)),
        "a decimal's float reads its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = common::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok() || !doc->is_object()) return -1;
  const Json* tag_json = common::FindKey(*doc, "tag");
  if (tag_json == nullptr) return -1;
  framework::entity::Tag tag;
  if (common::Error err = framework::entity::FromJSON(*tag_json, tag); !err.ok()) return 0;

  auto encoded = common::EncodeJSON(framework::entity::ToJSON(tag));
  Check(encoded.ok(), "a decoded tag encodes");
  auto again_json = common::ParseJSON(*encoded);
  Check(again_json.ok(), "an encoded tag is JSON");
  framework::entity::Tag again;
  Check(framework::entity::FromJSON(*again_json, again).ok(), "an encoded tag decodes");
  Check(again == tag, "a tag encodes and decodes to itself");
  (void)common::Sprintf("%+v", tag);

  const Json* f32 = common::FindKey(*doc, "float32");
  const bool float32 = f32 != nullptr && f32->is_boolean() && f32->get<bool>();
  std::optional<Decimal> raw = Number(common::FindKey(*doc, "raw"), float32);
  if (!raw) return 0;
  std::optional<Decimal> previous;
  if (const Json* p = common::FindKey(*doc, "previous"); p != nullptr && p->is_number()) {
    double d = p->get<double>();
    if (std::isfinite(d)) previous = Decimal::FromFloat64(d);
  }

  Decimal value = framework::convert::Value(tag, *raw);
  CheckFloat(*raw);
  CheckFloat(value);
  framework::convert::RangeResult r = framework::convert::Range(tag.Range, previous, value);
  if (r.New) (void)common::Sprintf("%v", *r.New);
  return 0;
}
