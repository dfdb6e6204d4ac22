// The debug HTTP API: look at the gateway and drive its backends directly,
// without the agent service. Runs started here bypass the run manager: the
// handler drains the session itself and streams it as server-sent events.
#pragma once

#include <memory>

#include "server/internal/gateway/config/config.h"
#include "server/internal/gateway/httpserver/mux.h"
#include "server/internal/gateway/router/router.h"

namespace corvane::debugapi {

class Handler {
 public:
  // `cfg` must outlive the handler; it is only read.
  Handler(std::shared_ptr<router::Router> router, const config::Config& cfg) : router_(std::move(router)), cfg_(cfg) {}

  // GET /debug/probe, GET /debug/runtime-id, POST /debug/execute,
  // POST /debug/cancel/{runID}. The handler must outlive the mux.
  [[nodiscard]] base::Result<> RegisterRoutes(httpserver::Mux& mux);

  void handleProbe(httpserver::Request& req, httpserver::ResponseWriter& w);
  void handleRuntimeID(httpserver::Request& req, httpserver::ResponseWriter& w);
  void handleExecute(httpserver::Request& req, httpserver::ResponseWriter& w);
  void handleCancel(httpserver::Request& req, httpserver::ResponseWriter& w);

 private:
  std::shared_ptr<router::Router> router_;
  const config::Config& cfg_;
};

}  // namespace corvane::debugapi
