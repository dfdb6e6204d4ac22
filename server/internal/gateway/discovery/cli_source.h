// The "cli" backend mode of discovery: one CLI-backed backend per agent
// program found on this machine.
#pragma once

#include "server/internal/gateway/backend/clibe/clibe.h"
#include "server/internal/gateway/discovery/discovery.h"

namespace corvane::discovery {

// `getenv` supplies the agent-path variables and PATH (the process
// environment when unset).
[[nodiscard]] BackendSet discoverCLIBackends(const base::Context& ctx, const clibe::EnvLookup& getenv = {});

}  // namespace corvane::discovery
