/*
 * Turns an agent type into a driver and asks an agent program for its version. `New` searches a
 * constant table and hands the configuration to the factory it finds. `DetectVersion` builds a
 * command from a path and passes it to `ProbeVersion`, which runs it and picks the version line
 * from its output. `ProbeVersion` returns a failure as it is, and `DetectVersion` adds the path to
 * it.
 */
#include "server/pkg/agent/agent.h"

#include "server/pkg/agent/acp.h"
#include "server/pkg/agent/codex.h"
#include "server/pkg/agent/driver.h"
#include "server/pkg/agent/oneshot.h"
#include "server/pkg/agent/opencode.h"
#include "server/pkg/agent/stream_json.h"
#include "server/pkg/base/quote.h"

namespace corvane::agent {
namespace {

using Factory = BackendPtr (*)(Config);

struct KnownDriver {
  std::string_view agent_type;
  Factory make;
};

constexpr KnownDriver kKnownDrivers[] = {
    {"claude", NewClaudeBackend},
    {"codebuddy", NewCodebuddyBackend},
    {"codex", NewCodexBackend},
    {"opencode", NewOpencodeBackend},
    {"hermes", NewHermesBackend},
    {"kimi", NewKimiBackend},
    {"kiro", NewKiroBackend},
    {"copilot", NewCopilotBackend},
    {"cursor", NewCursorBackend},
    {"gemini", NewGeminiBackend},
    {"pi", NewPiBackend},
    {"openclaw", NewOpenclawBackend},
    {"antigravity", NewAntigravityBackend},
};

}  // namespace

base::Result<BackendPtr> New(std::string_view agent_type, Config cfg) {
  for (const KnownDriver& d : kKnownDrivers) {
    if (d.agent_type != agent_type) continue;
    // Has to happen before the configuration is moved into the factory.
    if (!cfg.Logger) cfg.Logger = base::DefaultLogger();
    return d.make(std::move(cfg));
  }
  // The list is written by hand and in another order than the table, so a new driver needs an
  // entry in both.
  return base::Fail(base::ErrorCode::kInvalidArgument,
                    "unknown agent type: {} (supported: claude, codebuddy, codex, copilot, opencode, openclaw, "
                    "hermes, gemini, pi, cursor, kimi, kiro, antigravity)",
                    base::Quote(agent_type));
}

base::Result<std::string> DetectVersion(const base::Context& ctx, const std::string& path,
                                        const std::optional<std::string>& search_path) {
  Command cmd;
  cmd.program = path;
  cmd.search_path = search_path;
  auto version = ProbeVersion(ctx, std::move(cmd));
  if (!version) {
    const base::Error& cause = version.error();
    return base::Fail(base::Error::Wrapped(fmt::format("detect version for {}: {}", path, cause.text()), cause));
  }
  return version;
}

base::Result<std::string> ProbeVersion(const base::Context& ctx, Command cmd) {
  // Replaces whatever arguments the caller had put into the command.
  cmd.args = {"--version"};
  auto out = RunProbe(ctx, std::move(cmd), false, StopPlan{kProbePipeGrace});
  if (!out) return base::Fail(out.error());
  return ExtractVersionLine(*out);
}

}  // namespace corvane::agent
