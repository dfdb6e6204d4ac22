// The "/metrics" endpoint: the text exposition of a registry over the HTTP
// server. A target of its own (corvane_metrics_http), so that the registry
// itself needs no HTTP module.
#pragma once

#include "server/internal/gateway/httpserver/http.h"
#include "server/internal/gateway/metrics/registry.h"

namespace corvane::metrics {

// Answers every request with 200, "Content-Type: text/plain; version=0.0.4;
// charset=utf-8" and registry.WriteText(). The registry must outlive the
// handler.
[[nodiscard]] httpserver::Handler HTTPHandler(const Registry& registry);

}  // namespace corvane::metrics
