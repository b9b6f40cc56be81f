// Driver instance configuration decoding on fuzzed documents.
//
// Input: the JSON document the driver manager sends on start (or, when it
// decodes as one, a platform command). A decoded instance is written back
// and decoded again, each table is merged into its device-level view and
// checked, and everything is formatted as the logs do.
// Properties: decoding never fails on what encoding wrote, and a decoded
// instance (or command) encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/json.h"
#include "driver/config/model.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace vantor;
using fuzz::Check;

template <class T, class Decode>
void RoundTrip(const T& v, Decode decode) {
  auto text = common::EncodeJSON(driver::ToJSON(v));
  Check(text.ok(), "a decoded record encodes");
  auto again = decode(*text);
  Check(again.ok(), "an encoded record decodes");
  Check(*again == v, "a record encodes and decodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cmd = driver::DecodeCommand(text); cmd.ok()) {
    RoundTrip(*cmd, driver::DecodeCommand);
    (void)common::Sprintf("%+v", *cmd);
  }
  auto inst = driver::DecodeDriverInstance(text);
  if (!inst.ok()) return 0;
  RoundTrip(*inst, driver::DecodeDriverInstance);
  (void)common::Sprintf("%+v", *inst);
  for (const driver::Model& m : inst->Models) {
    driver::Model merged = driver::mergeConfig(m);
    Check(merged.Devices.size() == m.Devices.size(), "merging keeps every device");
    for (const driver::Device& d : merged.Devices) {
      Check(m.Config.Tags.empty() || !d.Config.Tags.empty(),
            "a merged device has points when its table has");
    }
    (void)driver::checkModelConfig(m.Id, m.Config);
    (void)common::Sprintf("%+v", merged);
  }
  return 0;
}
