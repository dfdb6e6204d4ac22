/*
 * Builds a backend for each agent program the probe finds, skipping with an error log those that
 * cannot be created, so one failure does not cost the others.
 */
#include "server/internal/gateway/discovery/cli_source.h"

#include "server/pkg/base/log.h"

namespace corvane::discovery {

BackendSet discoverCLIBackends(const base::Context& ctx, const clibe::EnvLookup& getenv) {
  base::Logger log = base::DefaultLogger();
  BackendSet found;
  for (const auto& info : clibe::ProbeAgentTypes(ctx, getenv)) {
    auto be = clibe::NewBackend(info.AgentType, info.Path, info.Version);
    if (!be) {
      log.Error("gateway: failed to create CLI backend", {{"agent_type", info.AgentType}, {"err", be.error()}});
      continue;
    }
    log.Info("gateway: CLI backend ready", {{"agent_type", info.AgentType}, {"version", info.Version}});
    // If an agent type came twice, emplace would keep the first.
    found.emplace(info.AgentType, std::move(*be));
  }
  if (found.empty()) log.Warn("gateway: no CLI agents found");
  return found;
}

}  // namespace corvane::discovery
