/*
 * Connects ConsoleOptions to the "console" keys of the store: one function registers the defaults,
 * the other reads the layered values back. The defaults have to be registered before the store is
 * read, and the key names must agree in both.
 */
#include "driver/console/settings.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "driver/console/access.h"

namespace vantor::driver {

void SetConsoleDefaults(settings::ConfigStore& store) {
  // Defaults come from a default-built ConsoleOptions, so a changed default there needs no second
  // edit here.
  const ConsoleOptions d;
  store.SetDefault("console.enable", d.Enable);
  store.SetDefault("console.capture", d.Capture.Always);
  store.SetDefault("console.ring", static_cast<uint64_t>(d.Capture.Ring));
  store.SetDefault("console.bodyLimit", static_cast<uint64_t>(d.Capture.BodyLimit));
  store.SetDefault("console.token", d.Access.Token);
  store.SetDefault("console.maskBodyKeys", common::Json(d.Capture.MaskBodyKeys));
}

common::Error DecodeConsoleOptions(const settings::ConfigStore& store, ConsoleOptions& out) {
  settings::SettingsReader r(store, "console");
  bool enable = out.Enable, always = out.Capture.Always;
  uint64_t ring = out.Capture.Ring, body = out.Capture.BodyLimit;
  std::string token = out.Access.Token;
  std::vector<std::string> mask = out.Capture.MaskBodyKeys;
  r.Bool("enable", enable).Bool("capture", always).Uint("ring", ring).Uint("bodyLimit", body);
  r.Str("token", token).StrList("maskBodyKeys", mask);
  // `out` is written after this point, so a bad setting leaves it as it was.
  VANTOR_RETURN_IF_ERROR(r.Finish());
  out.Access.Token = token;
  out.Capture.MaskBodyKeys = std::move(mask);
  // Where the console is served decides whether it needs the token.
  // (metrics.host unset: the listener's default, 127.0.0.1)
  if (auto host = store.Get("metrics.host"); host && host->is_string()) {
    // Without a text host, Loopback keeps the value it had in `out`.
    out.Access.Loopback = IsLoopbackHost(host->get<std::string>());
  }
  out.Enable = enable;
  out.Capture.Always = always;
  out.Capture.Ring = ring;
  out.Capture.BodyLimit = body;
  return {};
}

}  // namespace vantor::driver
