// The agent drivers' public face: the driver contract (`Backend`, `Config`,
// `ExecOptions`, and the `Session` of session.h that a run streams), the
// factory `New`, and the version probe `DetectVersion`.
//
//   auto driver = agent::New("claude", agent::Config{.ExecutablePath = path});
//   auto session = (*driver)->Execute(ctx, prompt, opts);  // messages, then one Result
//
// What the drivers build their runs from (run context, refused flags,
// environment, standard-error tail, ...) is in driver.h, for the drivers of
// this package only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/agent/child.h"
#include "server/pkg/agent/session.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/duration.h"
#include "server/pkg/base/error.h"
#include "server/pkg/base/log.h"

namespace corvane::agent {

// Given to `New` and copied into the driver, which holds nothing else.
struct Config {
  // The program to start; empty: the driver's default name, looked up on the
  // search path.
  std::string ExecutablePath;
  // Extra environment entries for the child (see BuildEnv); some drivers read
  // single keys of it.
  std::map<std::string, std::string> Env;
  // Where the driver logs; `New` fills an absent one with the process-wide
  // logger of the moment.
  base::Logger Logger;
  // How the driver's program is brought to its end (the 10 s pipe grace);
  // given to Child::Start. Tests shorten it.
  StopPlan Stop;
};

// The options of one run.
struct ExecOptions {
  std::string Cwd;    // empty: the gateway's own
  std::string Model;  // empty: the agent's default
  std::string SystemPrompt;
  std::string ThreadName;
  int64_t MaxTurns = 0;       // applied when > 0
  base::Duration Timeout{0};  // 0 or less: none
  base::Duration SemanticInactivityTimeout{0};
  std::string ResumeSessionID;
  std::vector<std::string> ExtraArgs;   // filtered like CustomArgs
  std::vector<std::string> CustomArgs;  // filtered by the driver's refused flags
  std::string McpConfig;                // raw JSON text, possibly empty
  std::string ThinkingLevel;
  std::string OpenclawMode;
};

// A driver. `Execute` returns an error only when no run was started (nothing
// runs, no queue exists, the run context is cancelled, a temporary file made
// for the run is gone); once a `Session` is returned every outcome arrives as
// its one `Result`. A driver may run several `Execute` calls at once.
class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual base::Result<Session> Execute(const base::Context& ctx, const std::string& prompt,
                                                      ExecOptions opts) = 0;
};

using BackendPtr = std::shared_ptr<Backend>;

// The driver for one of the thirteen agent types (matched exactly): "claude",
// "codebuddy", "codex", "opencode", "hermes", "kimi", "kiro", "copilot",
// "cursor", "gemini", "pi", "openclaw", "antigravity". Creating a driver
// starts nothing and touches no file. Any other string fails with `unknown
// agent type: "x" (supported: claude, codebuddy, ...)`; a known type whose
// driver this build lacks fails with `agent type "x" is not available in this
// build`.
[[nodiscard]] base::Result<BackendPtr> New(std::string_view agent_type, Config cfg);

// Runs `path --version` with the gateway's environment and working directory,
// killed when `ctx` ends, and returns ExtractVersionLine (driver.h) of its
// standard output. Errors: "detect version for <path>: <cause>" (the cause:
// the lookup or start failure, "exit status 1", "signal: killed").
// `search_path` replaces $PATH for finding a bare program name.
[[nodiscard]] base::Result<std::string> DetectVersion(const base::Context& ctx, const std::string& path,
                                                      const std::optional<std::string>& search_path = std::nullopt);

}  // namespace corvane::agent
