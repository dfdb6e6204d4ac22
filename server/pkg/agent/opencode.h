// The OpenCode driver. The program runs once per run as `opencode run
// --format json --dangerously-skip-permissions ... -- <prompt>`, standard
// input on the null device, and writes one JSON event per line. The run's
// MCP servers reach it as one JSON text in OPENCODE_CONFIG_CONTENT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/pkg/agent/driver.h"

namespace corvane::agent {

// Runs `opencode`; holds only its Config.
class OpencodeBackend final : public Backend {
 public:
  explicit OpencodeBackend(Config cfg) : cfg_(std::move(cfg)) {}
  // Backend
  base::Result<Session> Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) override;

 private:
  const Config cfg_;
};

[[nodiscard]] BackendPtr NewOpencodeBackend(Config cfg);

// The argument list: "run", "--format", "json",
// "--dangerously-skip-permissions", the option flags, CustomArgs through
// FilterCustomArgs, then "--" and the prompt. A positive MaxTurns is logged
// (WARN) and ignored.
[[nodiscard]] std::vector<std::string> BuildOpencodeArgs(const base::Logger& logger, const ExecOptions& opts,
                                                         const std::string& prompt);

// A tool's output as text: absent (nullptr) or null gives "", a string its
// text, anything else its compact JSON.
[[nodiscard]] std::string ExtractToolOutput(const nlohmann::json* output);

// ---------------------------------------------------------------------------
// MCP configuration.

// The value of OPENCODE_CONFIG_CONTENT for a run's raw MCP configuration:
// {"mcp":{name:entry,...}} with every server checked, or "" when there is
// none. The document's "mcpServers" (the form handed to Claude Code) are
// translated, its "mcp" entries (OpenCode's own form) taken as they are; a
// translated entry replaces a native one of the same name. Errors name the
// server and the rule broken, such as
//   opencode mcp_config: server "x": `timeout` must be a positive integer, got 0
[[nodiscard]] base::Result<std::string> BuildOpenCodeMCPConfigContent(std::string_view raw);

}  // namespace corvane::agent
