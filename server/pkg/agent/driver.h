// What the agent drivers build their runs from: the run context, the program
// lookup, the refused-flag tables and their filter, the child's environment,
// the MCP file, the standard-error log and tail and the message offer; with
// it come decode.h (reading the programs' JSON records) and rpc.h (the
// JSON-RPC clients' request records). For the drivers of this package (and
// their tests) only; everything else uses agent.h.
//
// A driver's run, in short:
//   1. Look the program up (ResolveProgram: `ExecutablePath` or the default
//      name); failure: "<label> executable not found at <Quote(program)>:
//      <cause>".
//   2. RunContext(ctx, Timeout); arguments, with FilterCustomArgs.
//   3. INFO "agent command" {exec, args}; a `Child` (child.h) bound to the run
//      context, started with `Config::Stop` (10 s pipe grace for stdout and
//      the copies, the process group killed at its end), BuildEnv of
//      `Config::Env`, standard error into
//      NewStderrTail(NewLogWriter(logger, "[<label>:stderr] "),
//      kAgentStderrTailBytes).
//   4. Pipes ("<label> stdout pipe: <cause>"), start ("start <label>:
//      <cause>"), INFO "<label> started" {pid, cwd, model}; queues of 256
//      and 1; the run's tasks (base::TaskGroup / base::Go; a task that cannot
//      be started fails Execute with "start <label>: <cause>").
//   5. Output read through a `LineReader`; a line past its limit ends the
//      reading, the rest is dropped (`Child::DiscardStdout`). Each record is
//      read with a RecordReader.
//   6. After the wait: deadline (DeadlinePassed) → "timeout" "<label> timed
//      out after <FormatDuration(Timeout)>"; cancelled → "aborted" "execution
//      cancelled"; a line too long while "completed" → "failed" "read <label>
//      output: <cause>"; wait error while "completed" → "failed" "<label>
//      exited with error: <cause>"; a non-empty error gets WithAgentStderr.
//      INFO "<label> finished" {pid, status, duration} (RoundToMillisecond).
//      Send the result, clean up, close Result, close Messages, cancel the
//      run context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pkg/agent/agent.h"
#include "server/pkg/agent/child.h"
#include "server/pkg/agent/decode.h"
#include "server/pkg/agent/rpc.h"
#include "server/pkg/agent/session.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/duration.h"
#include "server/pkg/base/error.h"
#include "server/pkg/base/log.h"

namespace corvane::agent {

// ---------------------------------------------------------------------------
// Run context and program.

// The run's context and its cancel: a deadline of now + `timeout` when it is
// positive (a timeout too large to add is no deadline), else cancel-only.
[[nodiscard]] std::pair<base::Context, base::CancelFunc> RunContext(const base::Context& parent,
                                                                    base::Duration timeout);

// Whether the run context ended by a deadline (its own or inherited), as
// opposed to a cancellation; false while it lives.
[[nodiscard]] bool DeadlinePassed(const base::Context& run_ctx);

// A run's status and error when its context has ended: "timeout" with
// "<label> timed out after <FormatDuration(timeout)>" once a deadline passed,
// else "aborted" with "execution cancelled"; nullopt while it lives.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> RunContextEnded(const base::Context& run_ctx,
                                                                                 std::string_view label,
                                                                                 base::Duration timeout);

// Looks up the driver's program: `ExecutablePath` of `cfg`, else
// `default_program`. Returns the program string as configured (the child is
// started with it, not with the path found). Failure: "<label> executable not
// found at <Quote(program)>: <cause>".
[[nodiscard]] base::Result<std::string> ResolveProgram(const Config& cfg, std::string_view default_program,
                                                       std::string_view label);

// `cmd` run with the single argument "--version" (its own program, search
// path and environment), killed when `ctx` ends: ExtractVersionLine of its
// standard output, or the bare cause (DetectVersion adds its prefix).
[[nodiscard]] base::Result<std::string> ProbeVersion(const base::Context& ctx, Command cmd);

// The first line that, trimmed, is not empty and holds a match of
// v?(\d+)\.(\d+)\.(\d+), returned trimmed and whole; else the whole text
// trimmed.
[[nodiscard]] std::string ExtractVersionLine(std::string_view text);

// ---------------------------------------------------------------------------
// Refused flags.

// Kind of a refused flag.
enum class BlockedArgMode {
  kWithValue,   // takes a value: the next argument, or attached as flag=value
  kStandalone,  // stands alone
};

// Flag text (dashes included) to its kind. Built at process start, read only.
using BlockedArgs = std::map<std::string, BlockedArgMode, std::less<>>;

extern const BlockedArgs kClaudeBlockedArgs;
extern const BlockedArgs kCodebuddyBlockedArgs;
extern const BlockedArgs kCodexBlockedArgs;
extern const BlockedArgs kOpencodeBlockedArgs;
extern const BlockedArgs kHermesBlockedArgs;
extern const BlockedArgs kKimiBlockedArgs;
extern const BlockedArgs kKiroBlockedArgs;
extern const BlockedArgs kCopilotBlockedArgs;
extern const BlockedArgs kCursorBlockedArgs;
extern const BlockedArgs kGeminiBlockedArgs;
extern const BlockedArgs kPiBlockedArgs;
extern const BlockedArgs kOpenclawBlockedArgs;
extern const BlockedArgs kAntigravityBlockedArgs;

// Drops the refused flags (and the value after a kWithValue flag given
// without "=value"), each with a WARN "custom_args: blocked protocol-critical
// flag, skipping" {flag}; every other argument is kept, unquoted once by
// UnshellQuoteArg. An empty list comes back unchanged.
[[nodiscard]] std::vector<std::string> FilterCustomArgs(const std::vector<std::string>& args, const BlockedArgs& table,
                                                        const base::Logger& logger);

// One level of matching quotes (both ' or both ") off the whole argument, or
// off the value of a "-flag=value" argument.
[[nodiscard]] std::string UnshellQuoteArg(std::string_view arg);

// ---------------------------------------------------------------------------
// Environment.

// The gateway's environment merged with `extra` (MergeEnv).
[[nodiscard]] std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra);

// `base` in order without CLAUDECODE, CLAUDECODE_*, CLAUDE_CODE_ENTRYPOINT,
// CLAUDE_CODE_EXECPATH, CLAUDE_CODE_SESSION_ID and CLAUDE_CODE_SSE_PORT, then
// key=value per extra entry (unfiltered). A key may occur twice; the child
// gets the last one (Child dedups).
[[nodiscard]] std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                                const std::map<std::string, std::string>& extra);

// ---------------------------------------------------------------------------
// Short probe commands.

// Runs `cmd` (standard input on the null device) bound to `ctx` and returns
// what it printed on standard output, and on standard error too (in the
// order written) when `with_stderr`. A background process holding the
// output delays the end by the pipe grace of `plan` at most. Errors: the
// start failure, or the exit status ("exit status 1", "signal: killed").
[[nodiscard]] base::Result<std::string> RunProbe(const base::Context& ctx, Command cmd, bool with_stderr,
                                                 StopPlan plan);

// ---------------------------------------------------------------------------
// Temporary files.

// The system's temporary directory: $TMPDIR, else /tmp; no "/" at the end.
[[nodiscard]] std::string SystemTempDir();

// A new empty file "<prefix><random><suffix>" in the temporary directory
// ($TMPDIR, else /tmp), readable and writable by its owner only; returns its
// path. Error: "createtemp <dir>/<prefix>*<suffix>: <cause>".
[[nodiscard]] base::Result<std::string> CreateTempFile(std::string_view prefix, std::string_view suffix);

// ---------------------------------------------------------------------------
// MCP configuration file.

// A new file "vantrel-mcp-*.json" in the temporary directory ($TMPDIR, else
// /tmp), mode 0600, holding `raw` unchanged; returns its path. The caller
// removes it when the run ends. Errors: "create mcp config temp file:
// <cause>", "write mcp config temp file: <cause>", "close mcp config temp
// file: <cause>" (no file is left behind).
[[nodiscard]] base::Result<std::string> WriteMcpConfigToTemp(std::string_view raw);

// ---------------------------------------------------------------------------
// Standard error of the child.

// Logs each chunk, trimmed, as one DEBUG record "<prefix><text>" (nothing for
// a blank chunk). Never fails.
class LogWriter final : public Writer {
 public:
  LogWriter(base::Logger logger, std::string prefix) : logger_(std::move(logger)), prefix_(std::move(prefix)) {}
  // Writer
  base::Result<> Write(std::string_view data) override;

 private:
  base::Logger logger_;
  std::string prefix_;
};

[[nodiscard]] std::shared_ptr<LogWriter> NewLogWriter(base::Logger logger, std::string prefix);

// Bytes kept of the child's standard error for error texts.
inline constexpr std::size_t kAgentStderrTailBytes = 2048;

// Passes writes to `inner` and keeps the last `max` bytes (nothing of a write
// that `inner` refused), cut on a character boundary: a character split by
// the cut is dropped whole, so up to three bytes fewer may be kept. Write runs
// on the copy task, Tail on the finishing task.
class StderrTail final : public Writer {
 public:
  StderrTail(std::shared_ptr<Writer> inner, std::size_t max) : inner_(std::move(inner)), max_(max) {}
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

[[nodiscard]] std::shared_ptr<StderrTail> NewStderrTail(std::shared_ptr<Writer> inner, std::size_t max);

// `text` unchanged when `tail` is empty, else text + "; " + label + " stderr: " + tail.
[[nodiscard]] std::string WithAgentStderr(std::string_view text, std::string_view label, std::string_view tail);

// ---------------------------------------------------------------------------
// Messages.

// Offers `m` without waiting; a message that finds the queue full (256
// waiting) is dropped silently.
void TrySend(MessageQueue& messages, Message m);

// Offers the messages of `batch` in order, each as TrySend does (one that
// finds 256 waiting is dropped), in one step that wakes the consumer once;
// then empties `batch`. A reader hands over what one read of the program's
// output gave this way. Returns how many were dropped.
std::size_t TrySendBatch(MessageQueue& messages, std::vector<Message>& batch);

// Reads the child's standard output line by line until it ends or a line is
// too long, calling `handle` with each non-blank line, trimmed. What `handle`
// put into `batch` is handed over before each read and once more at the end.
// True when reading stopped at an over-long line: the caller drains the rest
// (`Child::DiscardStdout`) once it has acted on the end.
bool ReadLinesInBatches(Child& child, MessageQueue& messages, std::vector<Message>& batch,
                        const std::function<void(std::string_view)>& handle);

}  // namespace corvane::agent
