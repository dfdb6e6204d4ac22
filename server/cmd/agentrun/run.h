// agentrun: runs one agent driver by hand or from a test, outside the
// gateway.
//
// `agentrun run` reads one JSON object on standard input:
//   {"agent_type": "hermes", "executable_path": "...", "env": {"K": "V"},
//    "prompt": "...", "options": {"cwd", "model", "system_prompt",
//    "thread_name", "max_turns", "timeout_ms", "semantic_inactivity_timeout_ms",
//    "resume_session_id", "extra_args", "custom_args", "mcp_config" (JSON
//    text), "thinking_level", "openclaw_mode"}}
// (absent members are empty), runs the driver's Execute and prints one line
// {"message": {...}} per message and a last line {"result": {...}}, with the
// runtime protocol's member names and the driver's values; empty members are
// left out. A request that cannot be read, or a New or Execute error, prints
// {"error": "text"} and exits 1.
//
// `agentrun models` reads {"agent_type": "opencode", "executable_path": "..."}
// and prints one line: the model catalogue's answer as a JSON array ([] when
// empty), or {"error": "text"} with exit status 1.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/pkg/agent/agent.h"
#include "server/pkg/agent/models.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::agentrun {

// One decoded request.
struct Request {
  std::string agent_type;
  agent::Config cfg;  // ExecutablePath and Env; the logger is the process-wide one
  std::string prompt;
  agent::ExecOptions opts;
};

// Errors: "parse input: <cause>" (the text is not a JSON object), and
// "parse input: <member> must be <kind>".
[[nodiscard]] base::Result<Request> ParseRequest(std::string_view text);

// The request of `agentrun models`; errors as ParseRequest's.
struct ModelsRequest {
  std::string agent_type;
  std::string executable_path;
};
[[nodiscard]] base::Result<ModelsRequest> ParseModelsRequest(std::string_view text);

// The output lines, without their line feed.
[[nodiscard]] std::string MessageLine(const agent::Message& m);
[[nodiscard]] std::string ResultLine(const agent::Result& r);
[[nodiscard]] std::string ErrorLine(std::string_view text);
[[nodiscard]] std::string ModelsLine(const std::vector<agent::Model>& models);

// `agentrun run` on `input`, until the driver's result: `out` gets each line
// (with its line feed). Ending `ctx` cancels the run, whose result is still
// printed. Returns the exit status.
[[nodiscard]] int Run(const base::Context& ctx, std::string_view input,
                      const std::function<void(std::string_view)>& out);

// `agentrun models` on `input`: `out` gets the one line. Ending `ctx` ends
// the listing commands early (the answer is then a fallback). Returns the
// exit status.
[[nodiscard]] int Models(const base::Context& ctx, std::string_view input,
                         const std::function<void(std::string_view)>& out);

}  // namespace corvane::agentrun
