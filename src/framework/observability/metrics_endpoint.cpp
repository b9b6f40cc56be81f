/*
 * Answers three paths from a metrics registry and hands that handler to the diagnostic listener.
 * The handler holds only a reference to the registry and keeps no state between requests, so each
 * scrape or readiness probe runs the registry's functions afresh on the calling thread.
 */
#include "framework/observability/metrics_endpoint.h"

#include "common/json.h"

namespace vantor::framework {

DiagHandler MetricsHandler(const metrics::Registry& registry) {
  return [&registry](std::string_view path) -> std::optional<DiagReply> {
    if (path == "/metrics") {
      // Readiness as a series too, for alerting: the checks run here, not
      // as a source (a source must not call back into the registry).
      std::string text = registry.Render();
      // Appended by hand to the serialized text. Render has returned by now, so its pass over the
      // sources has ended before the checks start.
      text += "# HELP vantor_ready Whether every readiness check passes (1) or not (0).\n"
              "# TYPE vantor_ready gauge\nvantor_ready ";
      text += registry.Ready().ready ? "1\n" : "0\n";
      return DiagReply{200, "text/plain; version=0.0.4; charset=utf-8", std::move(text)};
    }
    if (path == "/healthz") return DiagReply{200, "application/json", "{\"status\":\"ok\"}\n"};
    if (path == "/readyz") {
      metrics::Readiness r = registry.Ready();
      common::Json j;
      j["ready"] = r.ready;
      if (!r.ready) j["reasons"] = r.reasons;
      // A reason may carry bytes that are not UTF-8; "replace" substitutes them where the default
      // handler would throw out of dump.
      return DiagReply{r.ready ? 200 : 503, "application/json",
                       j.dump(-1, ' ', false, common::Json::error_handler_t::replace) + "\n"};
    }
    return std::nullopt;
  };
}

std::unique_ptr<DiagServer> StartMetricsServer(std::string address,
                                               const metrics::Registry& registry,
                                               std::function<void(const common::Error&)> on_error,
                                               std::shared_ptr<const DiagRoutes> routes) {
  return StartDiagServer(std::move(address), std::move(on_error), MetricsHandler(registry),
                         std::move(routes));
}

}  // namespace vantor::framework
