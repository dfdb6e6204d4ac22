// The "/metrics" endpoint: the text exposition of a metrics registry.
#pragma once

#include "server/internal/gateway/httpserver/http.h"
#include "server/internal/gateway/metrics/registry.h"

namespace corvane::httpserver {

// Answers every request with 200, "Content-Type: text/plain; version=0.0.4;
// charset=utf-8" and registry.WriteText(). The registry must outlive the
// handler.
[[nodiscard]] Handler MetricsHandler(const metrics::Registry& registry);

}  // namespace corvane::httpserver
