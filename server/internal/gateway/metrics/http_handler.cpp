#include "server/internal/gateway/metrics/http_handler.h"

#include <string>

namespace corvane::metrics {

httpserver::Handler HTTPHandler(const Registry& registry) {
  return [&registry](httpserver::Request&, httpserver::ResponseWriter& w) {
    w.Header().Set("Content-Type", std::string(kTextContentType));
    static_cast<void>(w.Write(registry.WriteText()));  // a gone client needs no answer
  };
}

}  // namespace corvane::metrics
