// The metrics and health listener: a diagnostic server (diag_server.h) on a
// port of its own ("metrics.port", default 10043; 0 turns it off) that
// answers
//   /metrics  every figure of the registry in the Prometheus text format,
//             and vantor_ready (1 when every readiness check passes);
//   /healthz  200 while the process serves;
//   /readyz   200 when every readiness check passes, else 503 with the
//             reasons as JSON: {"ready":false,"reasons":["mq: ..."]}.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_registry.h"

namespace vantor::framework {

// The handler of the three endpoints over `registry`, which must outlive it.
DiagHandler MetricsHandler(const metrics::Registry& registry);

// Starts the listener on `address` ("host:port"; see StartDiagServer), with
// `routes` (when given) served beside the three endpoints.
std::unique_ptr<DiagServer> StartMetricsServer(std::string address,
                                               const metrics::Registry& registry,
                                               std::function<void(const common::Error&)> on_error,
                                               std::shared_ptr<const DiagRoutes> routes = nullptr);

}  // namespace vantor::framework
