/*
 * Computes checksums over script buffers and returns them as JavaScript numbers. AttachCrc creates
 * one CrcState, leaves its ownership with the environment and binds its raw pointer to the
 * callbacks, so the state must live as long as they do. A callback checks its arguments, narrows
 * the polynomial with LowBits and runs the matching Checksum, which fetches a 256-entry table and
 * folds in one byte at a time. The Modbus variant takes no polynomial and uses one table for the
 * whole process.
 */
#include "script/crc.h"

#include <cmath>
#include <optional>

#include "common/format.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::script {
namespace {

// Entry n is n shifted right eight times, XORed with poly whenever a 1 falls out. With poly
// 0xA001, entry 128 reaches 1 after seven shifts and becomes 0xA001 on the eighth. Entry 0 is 0
// for any poly.
template <class Word>
std::array<Word, 256> ReflectedTable(Word poly) {
  std::array<Word, 256> t{};
  for (unsigned n = 0; n < 256; n++) {
    Word c = static_cast<Word>(n);
    for (int k = 0; k < 8; k++) c = (c & 1) ? static_cast<Word>((c >> 1) ^ poly) : c >> 1;
    t[n] = c;
  }
  return t;
}

// A script number or BigInt as its low 64 bits after dropping the fraction.
uint64_t LowBits(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  if (v->IsBigInt()) return v.As<v8::BigInt>()->Uint64Value();
  // A value whose conversion throws counts as 0, as do NaN and the infinities below.
  double d = v->NumberValue(ctx).FromMaybe(0);
  if (!std::isfinite(d)) return 0;
  constexpr double k2p64 = 18446744073709551616.0;
  constexpr double k2p63 = 9223372036854775808.0;
  double m = std::fmod(std::trunc(d), k2p64);
  if (m < 0) m += k2p64;
  if (m >= k2p64) m = 0;
  // From 2^63 up, the offset above 2^63 is converted and the top bit added back: 2^63 + 2048
  // becomes 2048 plus the top bit.
  return m < k2p63 ? static_cast<uint64_t>(m)
                   : static_cast<uint64_t>(m - k2p63) + (uint64_t{1} << 63);
}

enum class Kind { k16, k32, k64, kModbus };

template <Kind K>
void ChecksumCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  auto* state = static_cast<CrcState*>(info.Data().As<v8::External>()->Value());
  Runtime* rt = Runtime::From(iso);

  v8::Local<v8::Value> data = info[0];
  std::optional<common::Error> abort;
  if (!IsBuffer(ctx, data)) {
    abort = common::Errorf("data 参数不是有效的 Buffer 对象, %+v", PrintableOf(Export(ctx, data)));
  }
  v8::Local<v8::Value> poly = info[1];
  // This check may overwrite the first one's error: with neither a buffer nor a polynomial, the
  // polynomial message is reported.
  if (K != Kind::kModbus && (info.Length() < 2 || IsAbsent(poly))) {
    abort = common::Error("无效的二项式");
  }
  if (abort) {
    rt->Abort(*abort);
    return;
  }

  // A view that cannot be read counts as no bytes.
  auto bytes = BufferToBytes(ctx, data);
  std::span<const uint8_t> in;
  // The span points into `bytes`, which must stay alive until the checksum is done.
  if (bytes.ok()) in = bytes.value().span();

  double result = 0;
  switch (K) {
    case Kind::k16:
      // The cast keeps the low 16 bits, so 0x18005 acts as 0x8005.
      result = state->crc16.Checksum(in, static_cast<uint16_t>(LowBits(ctx, poly)));
      break;
    case Kind::k32:
      result = state->crc32.Checksum(in, static_cast<uint32_t>(LowBits(ctx, poly)));
      break;
    case Kind::k64:
      result = static_cast<double>(state->crc64.Checksum(in, LowBits(ctx, poly)));
      break;
    case Kind::kModbus:
      result = CrcModbus::Checksum(in);
      break;
  }
  info.GetReturnValue().Set(result);
}

}  // namespace

std::array<uint16_t, 256> Crc16::makeTable(uint16_t poly) {
  std::array<uint16_t, 256> t{};
  for (unsigned n = 0; n < 256; n++) {
    auto c = static_cast<uint16_t>(n << 8);
    for (int k = 0; k < 8; k++) {
      c = (c & poly) != 0 ? static_cast<uint16_t>((c << 1) ^ poly) : static_cast<uint16_t>(c << 1);
    }
    t[n] = c;
  }
  return t;
}

uint16_t Crc16::Checksum(std::span<const uint8_t> data, uint16_t poly) {
  // The reference stays valid while `tabs` lives, since the cache never removes a table.
  const auto& t = tabs.computeIfAbsent(poly, &Crc16::makeTable);
  uint16_t v = 0xFFFF;
  for (uint8_t b : data) v = static_cast<uint16_t>((v >> 8) ^ t[(v ^ b) & 0xFF]);
  return v;
}

uint32_t Crc32::Checksum(std::span<const uint8_t> data, uint32_t poly) {
  const auto& t = tabs.computeIfAbsent(poly, &ReflectedTable<uint32_t>);
  uint32_t v = 0xFFFFFFFFu;
  for (uint8_t b : data) v = t[(v ^ b) & 0xFF] ^ (v >> 8);
  // For the single byte 0xFF the index is 0, so v becomes 0x00FFFFFF and the result 0xFF000000,
  // whatever the polynomial. No data gives 0.
  return ~v;
}

uint64_t Crc64::Checksum(std::span<const uint8_t> data, uint64_t poly) {
  const auto& t = tabs.computeIfAbsent(poly, &ReflectedTable<uint64_t>);
  uint64_t v = ~uint64_t{0};
  for (uint8_t b : data) v = t[(v ^ b) & 0xFF] ^ (v >> 8);
  return ~v;
}

const std::array<uint16_t, 256>& CrcModbus::Table() {
  static const std::array<uint16_t, 256> table = ReflectedTable<uint16_t>(0xA001);
  return table;
}

uint16_t CrcModbus::Checksum(std::span<const uint8_t> data) {
  const auto& t = Table();
  uint16_t v = 0xFFFF;
  // A single zero byte picks entry 0xFF, which is 0x4040, and 0x00FF ^ 0x4040 gives 0x40BF. No
  // data gives 0xFFFF.
  for (uint8_t b : data) v = static_cast<uint16_t>((v >> 8) ^ t[(v ^ b) & 0xFF]);
  return v;
}

CrcState* CrcStateOf(Runtime& rt) { return rt.crc_state(); }

common::Error AttachCrc(Runtime& rt) {
  Runtime::Scope scope(rt);
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Context> ctx = rt.context();
  CrcState* state = rt.Keep(std::make_shared<CrcState>());
  rt.set_crc_state(state);
  v8::Local<v8::Object> obj = v8::Object::New(iso);
  // The global is set while still empty; the functions added below show up through the same
  // object. After a failure, those already added remain.
  if (auto err = rt.SetGlobal("crc", obj); !err.ok()) return err;
  v8::Local<v8::External> data = v8::External::New(iso, state);
  const struct {
    const char* name;
    v8::FunctionCallback cb;
  } fns[] = {
      {"checksum16", &ChecksumCallback<Kind::k16>},
      {"checksum32", &ChecksumCallback<Kind::k32>},
      {"checksum64", &ChecksumCallback<Kind::k64>},
      {"checksumModbus", &ChecksumCallback<Kind::kModbus>},
  };
  for (const auto& f : fns) {
    v8::TryCatch tc(iso);
    v8::Local<v8::Function> fn;
    if (!v8::Function::New(ctx, f.cb, data, 0, v8::ConstructorBehavior::kThrow).ToLocal(&fn) ||
        !obj->Set(ctx, rt.Name(f.name), fn).FromMaybe(false)) {
      return common::Errorf("添加脚本执行器内置函数 crc.%s 失败, %+v", f.name,
                            common::Error(ExceptionText(iso, tc)));
    }
    fn->SetName(rt.Name(f.name));
  }
  return {};
}

}  // namespace vantor::script
