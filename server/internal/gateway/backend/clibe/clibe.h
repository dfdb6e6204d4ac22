// The CLI-backed gateway backend: the local agent programs behind the
// router's Backend interface.
//
// Discovery calls ProbeAgentTypes for a "cli" source and NewBackend for each
// program found. A CLIBackend turns a run's ExecuteParams into a prompt and
// driver ExecOptions and starts the driver run; it keeps no per-run state, so
// one value serves any number of concurrent runs.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/gateway/router/router.h"
#include "server/pkg/agent/agent.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::clibe {

// One agent program the probe looks for: its agent type, the variable that
// overrides its path, and the program used when the variable is empty.
struct KnownCLIAgent {
  std::string_view AgentType;
  std::string_view EnvVar;
  std::string_view DefaultExe;
};

inline constexpr std::array<KnownCLIAgent, 4> KnownCLIAgents = {{
    {"claude", "VANTREL_CLAUDE_PATH", "claude"},
    {"codex", "VANTREL_CODEX_PATH", "codex"},
    {"codebuddy", "VANTREL_CODEBUDDY_PATH", "codebuddy"},
    {"opencode", "VANTREL_OPENCODE_PATH", "opencode"},
}};

// One program found. `Path` is the program as configured (the variable's
// value or DefaultExe), not the location the search found.
struct AgentInfo {
  std::string AgentType;
  std::string Version;  // empty when it could not be read
  std::string Path;

  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// Reads one environment variable; "" when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The known programs installed here, in the order of KnownCLIAgents, each
// with its version read by DetectVersion under `ctx` (the probe is killed when
// `ctx` ends, and the program is then listed with an empty version). Never
// fails. Logs "clibe: agent not found" and "clibe: version detection failed"
// (DEBUG) and "clibe: detected agent" (INFO). `getenv` supplies the override
// variables and PATH (the search path for lookup and for starting the probe);
// by default the gateway's own environment.
[[nodiscard]] std::vector<AgentInfo> ProbeAgentTypes(const base::Context& ctx, const EnvLookup& getenv = {});

class CLIBackend final : public router::Backend {
 public:
  CLIBackend(agent::BackendPtr inner, std::string version) : inner_(std::move(inner)), version_(std::move(version)) {}

  // router::Backend
  // Does nothing: a CLI-backed run ends when its Execute context is cancelled.
  base::Result<> Cancel(const base::Context& ctx, const router::CancelOpts& opts) override;
  // paramsToExecArgs, then the driver's Execute with the same context; its
  // session or error comes back unchanged.
  base::Result<agent::Session> Execute(const base::Context& ctx, const pb::ExecuteParams& params) override;
  // Mode "cli", the version given to NewBackend, no address.
  router::BackendMeta Meta() const override;

 private:
  const agent::BackendPtr inner_;
  const std::string version_;
};

// A CLIBackend over the driver `agent::New` makes for `agent_type`, with
// ExecutablePath `path`, no extra environment and the process-wide logger.
// The error of New comes back unchanged.
[[nodiscard]] base::Result<std::shared_ptr<CLIBackend>> NewBackend(const std::string& agent_type,
                                                                   const std::string& path, const std::string& version);

// The prompt and driver options of a run. Of ExecuteParams only `query` and
// the keys "cwd", "resume_session_id", "model", "system_prompt",
// "max_turns", "thinking_level", "timeout", "extra_args", "custom_args" and
// "mcp_config" of `agent_input` are read; a value of the wrong kind gives the
// empty value. Numbers beyond the integer range are clamped.
[[nodiscard]] std::pair<std::string, agent::ExecOptions> paramsToExecArgs(const pb::ExecuteParams& params);

}  // namespace corvane::clibe
