// The agent driver framework: the driver contract (`Backend`, `Config`,
// `ExecOptions`, the `Session` of session.h), the factory `New`, and the
// pieces every driver builds its runs from (run context, environment,
// argument filter, MCP file, standard-error log and tail, message offer).
//
// A driver's run, in short:
//   1. Look the program up (`ExecutablePath` or the default name); failure:
//      "<label> executable not found at <Quote(program)>: <cause>".
//   2. `runContext`(ctx, Timeout); arguments, with `filterCustomArgs`.
//   3. INFO "agent command" {exec, args}; a `Child` (child.h) bound to the run
//      context, started with `Config::Stop` (10 s pipe grace for stdout and
//      the copies, the process group killed at its end), `buildEnv` of
//      `Config::Env`, standard error into
//      `newStderrTail`(`newLogWriter`(logger, "[<label>:stderr] "), 2048).
//   4. Pipes ("<label> stdout pipe: <cause>"), start ("start <label>:
//      <cause>"), INFO "<label> started" {pid, cwd, model}; queues of 256
//      and 1; tasks.
//   5. Output read through a `LineReader`; a line past its limit ends the
//      reading, the rest is dropped (`Child::DiscardStdout`).
//   6. After the wait: deadline → "timeout" "<label> timed out after
//      <FormatDuration(Timeout)>"; cancelled → "aborted" "execution
//      cancelled"; a line too long while "completed" → "failed" "read <label>
//      output: <cause>"; wait error while "completed" → "failed" "<label>
//      exited with error: <cause>"; a non-empty error gets `withAgentStderr`.
//      INFO "<label> finished" {pid, status, duration}. Send the result, clean
//      up, close Result, close Messages, cancel the run context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pkg/agent/child.h"
#include "server/pkg/agent/session.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/duration.h"
#include "server/pkg/base/error.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"

namespace corvane::agent {

// Given to `New` and copied into the driver, which holds nothing else.
struct Config {
  // The program to start; empty: the driver's default name, looked up on the
  // search path.
  std::string ExecutablePath;
  // Extra environment entries for the child (see buildEnv); some drivers read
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
  std::string Cwd;           // empty: the gateway's own
  std::string Model;         // empty: the agent's default
  std::string SystemPrompt;
  std::string ThreadName;
  int64_t MaxTurns = 0;      // applied when > 0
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

// The run's context and its cancel: a deadline of now + `timeout` when it is
// positive (a timeout too large to add is no deadline), else cancel-only.
[[nodiscard]] std::pair<base::Context, base::CancelFunc> runContext(const base::Context& parent,
                                                                    base::Duration timeout);

// Whether the run context ended by a deadline (its own or inherited), as
// opposed to a cancellation; false while it lives.
[[nodiscard]] bool deadlinePassed(const base::Context& run_ctx);

// Runs `path --version` with the gateway's environment and working directory,
// killed when `ctx` ends, and returns extractVersionLine of its standard
// output. Errors: "detect version for <path>: <cause>" (the cause: the lookup
// or start failure, "exit status 1", "signal: killed"). `search_path` replaces $PATH
// for finding a bare program name.
[[nodiscard]] base::Result<std::string> DetectVersion(const base::Context& ctx, const std::string& path,
                                                      const std::optional<std::string>& search_path = std::nullopt);

// The first line that, trimmed, is not empty and holds a match of
// v?(\d+)\.(\d+)\.(\d+), returned trimmed and whole; else the whole text
// trimmed.
[[nodiscard]] std::string extractVersionLine(std::string_view text);


// Looks up the driver's program: `ExecutablePath` of `cfg`, else
// `default_program`. Returns the program string as configured (the child is
// started with it, not with the path found). Failure: "<label> executable not
// found at <Quote(program)>: <cause>".
[[nodiscard]] base::Result<std::string> resolveProgram(const Config& cfg, std::string_view default_program,
                                                       std::string_view label);

// ---------------------------------------------------------------------------
// Refused flags.

// Kind of a refused flag.
enum blockedArgMode : int {
  blockedWithValue = 0,   // takes a value: the next argument, or attached as flag=value
  blockedStandalone = 1,  // stands alone
};

// Flag text (dashes included) to its kind. Built at process start, read only.
using BlockedArgs = std::map<std::string, blockedArgMode, std::less<>>;

extern const BlockedArgs claudeBlockedArgs;
extern const BlockedArgs codebuddyBlockedArgs;
extern const BlockedArgs codexBlockedArgs;
extern const BlockedArgs opencodeBlockedArgs;
extern const BlockedArgs hermesBlockedArgs;
extern const BlockedArgs kimiBlockedArgs;
extern const BlockedArgs kiroBlockedArgs;
extern const BlockedArgs copilotBlockedArgs;
extern const BlockedArgs cursorBlockedArgs;
extern const BlockedArgs geminiBlockedArgs;
extern const BlockedArgs piBlockedArgs;
extern const BlockedArgs openclawBlockedArgs;
extern const BlockedArgs antigravityBlockedArgs;

// Drops the refused flags (and the value after a blockedWithValue flag given
// without "=value"), each with a WARN "custom_args: blocked protocol-critical
// flag, skipping" {flag}; every other argument is kept, unquoted once by
// unshellQuoteArg. An empty list comes back unchanged.
[[nodiscard]] std::vector<std::string> filterCustomArgs(const std::vector<std::string>& args,
                                                        const BlockedArgs& table, const base::Logger& logger);

// One level of matching quotes (both ' or both ") off the whole argument, or
// off the value of a "-flag=value" argument.
[[nodiscard]] std::string unshellQuoteArg(std::string_view arg);

// ---------------------------------------------------------------------------
// Environment.

// The gateway's environment merged with `extra` (mergeEnv).
[[nodiscard]] std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra);

// `base` in order without CLAUDECODE, CLAUDECODE_*, CLAUDE_CODE_ENTRYPOINT,
// CLAUDE_CODE_EXECPATH, CLAUDE_CODE_SESSION_ID and CLAUDE_CODE_SSE_PORT, then
// key=value per extra entry (unfiltered). A key may occur twice; the child
// gets the last one (Child dedups).
[[nodiscard]] std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                                const std::map<std::string, std::string>& extra);

// ---------------------------------------------------------------------------
// MCP configuration file.

// A new file "vantrel-mcp-*.json" in the temporary directory ($TMPDIR, else
// /tmp), mode 0600, holding `raw` unchanged; returns its path. The caller
// removes it when the run ends. Errors: "create mcp config temp file:
// <cause>", "write mcp config temp file: <cause>", "close mcp config temp
// file: <cause>" (no file is left behind).
[[nodiscard]] base::Result<std::string> writeMcpConfigToTemp(std::string_view raw);

// ---------------------------------------------------------------------------
// Standard error of the child.

// Logs each chunk, trimmed, as one DEBUG record "<prefix><text>" (nothing for
// a blank chunk). Never fails.
class logWriter final : public Writer {
 public:
  logWriter(base::Logger logger, std::string prefix) : logger_(std::move(logger)), prefix_(std::move(prefix)) {}
  // Writer
  base::Result<> Write(std::string_view data) override;

 private:
  base::Logger logger_;
  std::string prefix_;
};

[[nodiscard]] std::shared_ptr<logWriter> newLogWriter(base::Logger logger, std::string prefix);

// Bytes kept of the child's standard error for error texts.
inline constexpr std::size_t agentStderrTailBytes = 2048;

// Passes writes to `inner` and keeps the last `max` bytes (nothing of a write
// that `inner` refused), cut on a character boundary: a character split by
// the cut is dropped whole, so up to three bytes fewer may be kept. Write runs
// on the copy thread, Tail on the finishing task.
class stderrTail final : public Writer {
 public:
  stderrTail(std::shared_ptr<Writer> inner, std::size_t max) : inner_(std::move(inner)), max_(max) {}
  // Writer
  base::Result<> Write(std::string_view data) override;

  // The kept bytes, trimmed, as valid UTF-8 (broken bytes the program wrote
  // become U+FFFD), so that it can go into a result encoded as protobuf or
  // JSON.
  [[nodiscard]] std::string Tail() const;

 private:
  std::shared_ptr<Writer> inner_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

[[nodiscard]] std::shared_ptr<stderrTail> newStderrTail(std::shared_ptr<Writer> inner, std::size_t max);

// `text` unchanged when `tail` is empty, else text + "; " + label + " stderr: " + tail.
[[nodiscard]] std::string withAgentStderr(std::string_view text, std::string_view label, std::string_view tail);

// ---------------------------------------------------------------------------
// Messages.

// Offers `m` without waiting; a message that finds the queue full (256
// waiting) is dropped silently.
void trySend(MessageQueue& messages, Message m);

// ---------------------------------------------------------------------------
// JSON-RPC bookkeeping shared by the Codex app-server and ACP clients.

// The outcome of one request: the raw text of the reply's "result", or an error.
struct rpcResult {
  std::string result;
  std::optional<base::Error> err;
};

// One outstanding request; `ch` has room for one value and receives exactly one.
struct pendingRPC {
  std::shared_ptr<base::Queue<rpcResult>> ch = std::make_shared<base::Queue<rpcResult>>(1);
  std::string method;
};

}  // namespace corvane::agent
