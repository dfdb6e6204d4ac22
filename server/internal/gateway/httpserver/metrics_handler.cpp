#include "server/internal/gateway/httpserver/metrics_handler.h"

#include <string>

namespace corvane::httpserver {

Handler MetricsHandler(const metrics::Registry& registry) {
  return [&registry](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", std::string(metrics::kTextContentType));
    static_cast<void>(w.Write(registry.WriteText()));  // a gone client needs no answer
  };
}

}  // namespace corvane::httpserver
