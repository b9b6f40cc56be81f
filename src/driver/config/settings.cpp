#include "driver/config/settings.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"

namespace vantor::driver {

common::Result<int64_t> ParseConfigPort(const std::string& raw) {
  const char* ws = " \t\n\r\v\f";
  size_t b = raw.find_first_not_of(ws);
  std::string t = b == std::string::npos ? "" : raw.substr(b, raw.find_last_not_of(ws) - b + 1);
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
  bool digits = i < t.size();
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') digits = false;
  }
  if (!digits) {
    return common::Error("strconv.Atoi: parsing " + common::QuoteText(t) + ": invalid syntax");
  }
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return common::Error("strconv.Atoi: parsing " + common::QuoteText(t) + ": value out of range");
  }
  return static_cast<int64_t>(v);
}

void SetServerDefaults(settings::ConfigStore& store) {
  const ListenerOptions d;
  store.SetDefault("server.host", "");
  store.SetDefault("server.ioThreads", 0);
  store.SetDefault("server.ioBackend", std::string(IoBackendName(d.Backend)));
  store.SetDefault("server.readTimeout", "30s");
  store.SetDefault("server.idleTimeout", "60s");
  store.SetDefault("server.maxConnections", static_cast<uint64_t>(d.MaxConnections));
  store.SetDefault("server.bodyLimit", static_cast<uint64_t>(d.BodyLimit));
  store.SetDefault("server.workThreads", 0);
  store.SetDefault("server.workQueue", static_cast<uint64_t>(d.WorkQueue));
  store.SetDefault("server.rateLimit.perClient", static_cast<uint64_t>(0));
  store.SetDefault("server.rateLimit.burst", static_cast<uint64_t>(0));
  store.SetDefault("server.tls.certFile", "");
  store.SetDefault("server.tls.keyFile", "");
  store.SetDefault("server.tls.minVersion", d.Tls.MinVersion);
  store.SetDefault("server.tls.clientCAFile", "");
  store.SetDefault("server.tls.ciphers", d.Tls.Ciphers);
  store.SetDefault("server.startWait", "3s");
}

common::Error DecodeListenerOptions(const settings::ConfigStore& store, ListenerOptions& out) {
  settings::SettingsReader r(store, "server");
  uint64_t io = out.IoThreads, max = out.MaxConnections, body = out.BodyLimit,
           work = out.WorkThreads, queue = out.WorkQueue;
  std::chrono::nanoseconds read = out.ReadTimeout, idle = out.IdleTimeout;
  uint64_t per_client = out.RateLimit.PerSecond, burst = out.RateLimit.Burst;
  r.Record("rateLimit", [&](settings::SettingsReader& lr) {
    lr.Uint("perClient", per_client).Uint("burst", burst);
  });
  TlsOptions tls = out.Tls;
  r.Record("tls", [&](settings::SettingsReader& tr) {
    tr.Str("certFile", tls.CertFile)
        .Str("keyFile", tls.KeyFile)
        .Str("minVersion", tls.MinVersion)
        .Str("clientCAFile", tls.ClientCAFile)
        .Str("ciphers", tls.Ciphers)
        .OptBool("clientCertRequired", tls.ClientCertRequired);
  });
  std::string host = out.Host;
  r.Str("host", host);
  std::string backend(IoBackendName(out.Backend));
  r.Str("ioBackend", backend);
  r.Uint("ioThreads", io)
      .Duration("readTimeout", read)
      .Duration("idleTimeout", idle)
      .Uint("maxConnections", max)
      .Uint("bodyLimit", body)
      .Uint("workThreads", work)
      .Uint("workQueue", queue);
  std::vector<std::string> bad;
  if (read <= std::chrono::nanoseconds::zero()) bad.push_back("server.readTimeout");
  if (idle <= std::chrono::nanoseconds::zero()) bad.push_back("server.idleTimeout");
  if (max == 0) bad.push_back("server.maxConnections");
  if (body == 0) bad.push_back("server.bodyLimit");
  VANTOR_RETURN_IF_ERROR(r.Finish());
  if (!bad.empty()) return common::Errorf("配置项必须大于 0: %v", bad);
  VANTOR_RETURN_IF_ERROR(tls.Check());
  IoBackend io_backend = out.Backend;
  if (!ParseIoBackend(backend, io_backend)) {
    return common::Errorf("server.ioBackend: %q is not epoll or io_uring", backend);
  }
  out.Backend = io_backend;
  out.Host = std::move(host);
  out.IoThreads = io;
  out.ReadTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(read);
  out.IdleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(idle);
  out.MaxConnections = max;
  out.BodyLimit = body;
  out.WorkThreads = work;
  out.WorkQueue = queue;
  out.RateLimit.PerSecond = per_client;
  out.RateLimit.Burst = burst;
  out.Tls = std::move(tls);
  return {};
}

common::Error DecodeStartWait(const settings::ConfigStore& store, std::chrono::milliseconds& out) {
  settings::SettingsReader r(store, "server");
  std::chrono::nanoseconds wait = out;
  r.Duration("startWait", wait);
  VANTOR_RETURN_IF_ERROR(r.Finish());
  if (wait <= std::chrono::nanoseconds::zero()) {
    return common::Errorf("配置项必须大于 0: %v", std::vector<std::string>{"server.startWait"});
  }
  out = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
  return {};
}

}  // namespace vantor::driver
