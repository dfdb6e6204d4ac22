// The Codex driver: `codex app-server --listen stdio://`, spoken to in
// JSON-RPC 2.0, one object per line on the child's standard streams.
//
// Four pieces:
//   - `CodexClient` (codex_client.cpp): the conversation layer of one run:
//     numbered requests and their pending table, the handshake notification,
//     answers to the server's own requests (approvals and elicitations are
//     granted), the two notification dialects ("codex/event" legacy events or
//     raw "turn/..." and "item/..." notifications), usage, turn errors and the
//     thread start or resume.
//   - `CodexBackend` (codex.cpp): the run: configuration home, handshake,
//     thread, one turn, the wait for the turn's end with its inactivity
//     limits, the shutdown and the result.
//   - the managed MCP block in Codex's config.toml (codex_mcp.cpp).
//   - token usage read back from Codex's session files (codex_usage.cpp).
//
// For this package (New) and its tests; built on driver.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/agent/driver.h"
#include "server/pkg/base/json.h"

namespace corvane::agent {

// ---------------------------------------------------------------------------
// App-server client.

// What every waiting and every later request fails with once the server's
// output has ended.
inline constexpr std::string_view kCodexProcessExited = "codex process exited";

class CodexClient {
 public:
  // Called on the reader task; they must not block.
  struct Callbacks {
    std::function<void(Message)> onMessage;
    std::function<void(std::string)> onSemanticActivity;
    std::function<void(bool aborted)> onTurnDone;
  };

  struct Thread {
    std::string id;
    bool resumed = false;
  };

  // `stdin` takes one whole line per write; the client serialises its writes.
  CodexClient(Config cfg, std::shared_ptr<Writer> stdin, Callbacks callbacks);

  // Sends one request (ids from 1) and waits for its reply or for `ctx` to
  // end. Returns the raw "result" text. Errors: "<method>: <message>
  // (code=<code>)" for an error reply, "write <method>: <cause>", the
  // context's error, or kCodexProcessExited once the output has ended.
  [[nodiscard]] base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                                  const base::Json& params);
  // A notification without parameters; failures are ignored.
  void Notify(std::string_view method);
  // "thread/resume" when ResumeSessionID is set (falling back to a new thread
  // when it fails or gives no id), else "thread/start" and, for a non-blank
  // ThreadName, "thread/name/set". Errors: "codex thread/start failed:
  // <cause>", "codex thread/start returned no thread ID".
  [[nodiscard]] base::Result<Thread> StartOrResumeThread(const base::Context& ctx, const base::Logger& logger,
                                                         const ExecOptions& opts);
  // The first non-empty turn error.
  [[nodiscard]] std::string GetTurnError() const;
  // Fails every waiting request with `err`, and every later one at once.
  void CloseAllPending(const base::Error& err);
  // One trimmed, non-blank output line of the server (reader task only).
  void HandleLine(std::string_view line);

  void SetThreadID(std::string id);
  [[nodiscard]] std::string ThreadID() const;
  [[nodiscard]] std::string TurnID() const;
  [[nodiscard]] TokenUsage Usage() const;
  // "unknown", "legacy" or "raw" (reader task only).
  [[nodiscard]] const std::string& NotificationProtocol() const { return notification_protocol_; }

 private:
  void handleResponse(const base::Json& id, const base::Json* error, std::string_view result);
  void handleServerRequest(const base::Json& id, const base::Json& method);
  void handleNotification(const base::Json& method, const base::Json* params);
  void handleEvent(const base::Json& msg);
  void handleRawNotification(const std::string& method, const base::Json& params);
  void handleItemNotification(const std::string& method, const base::Json& params);
  void respond(int64_t id, base::Json result);
  void respondError(int64_t id, int64_t code, const std::string& message);
  void setTurnError(const std::string& message);
  void extractUsageFromMap(const base::Json& obj);
  void trySetThreadName(const base::Context& ctx, const std::string& thread_id, std::string_view name,
                        const base::Logger& logger);
  void emit(Message m) const;
  void turnStartedMessage();
  // Writes one line (the object and "\n") in one write, under write_mu_.
  [[nodiscard]] base::Result<> writeLine(const base::Json& obj);

  const Config cfg_;
  const std::shared_ptr<Writer> stdin_;
  const Callbacks callbacks_;

  std::mutex write_mu_;  // held only for a write to stdin_

  mutable std::mutex mu_;
  int64_t next_id_ = 0;                    // guarded by mu_
  std::map<int64_t, PendingRPC> pending_;  // guarded by mu_
  std::optional<base::Error> closed_;      // guarded by mu_: set by CloseAllPending
  std::string thread_id_;                  // guarded by mu_
  std::string turn_id_;                    // guarded by mu_

  // The reader task's alone.
  std::string notification_protocol_ = "unknown";
  bool turn_started_ = false;
  std::optional<std::set<std::string>> completed_turn_ids_;

  mutable std::mutex usage_mu_;
  TokenUsage usage_;  // guarded by usage_mu_

  mutable std::mutex turn_error_mu_;
  std::string turn_error_;  // guarded by turn_error_mu_
};

// The "id" of the "thread" object of a thread/start or thread/resume result;
// "" when the text has no such shape.
[[nodiscard]] std::string ExtractThreadID(std::string_view raw_result);
// The string at the end of `path` through nested objects; "" otherwise.
[[nodiscard]] std::string ExtractNestedString(const base::Json& obj, std::initializer_list<std::string_view> path);
// The first of `keys` whose value is a non-zero number, truncated toward zero.
[[nodiscard]] int64_t CodexInt64(const base::Json& obj, std::initializer_list<std::string_view> keys);
[[nodiscard]] int64_t CodexUncachedInputTokens(int64_t input, int64_t cached);
// "item/started:commandExecution:call_1", "item/agentMessage/delta:unknown".
[[nodiscard]] std::string DescribeCodexItemProgressActivity(std::string_view method, std::string_view item_type,
                                                            std::string_view item_id);
// "effort" of a turn request (params with "input"), else
// "config"."model_reasoning_effort" of a thread request. Nothing for "".
void ApplyCodexReasoningEffort(base::Json& params, const std::string& level);
[[nodiscard]] base::Json NilIfEmpty(const std::string& s);

// ---------------------------------------------------------------------------
// The run.

inline constexpr std::chrono::minutes kDefaultCodexSemanticInactivityTimeout{10};
inline constexpr std::chrono::seconds kDefaultCodexFirstTurnNoProgressTimeout{30};
inline constexpr std::chrono::seconds kCodexVersionDiagnosticTimeout{2};
inline constexpr std::size_t kCodexStderrTailBytes = kAgentStderrTailBytes;

// Runs `codex app-server`; holds only its Config.
class CodexBackend final : public Backend {
 public:
  explicit CodexBackend(Config cfg) : cfg_(std::move(cfg)) {}
  // Backend
  base::Result<Session> Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) override;

 private:
  const Config cfg_;
};

[[nodiscard]] BackendPtr NewCodexBackend(Config cfg);

// "app-server", "--listen", "stdio://", then ExtraArgs and CustomArgs through
// FilterCustomArgs and, with a managed MCP configuration,
// FilterCodexCustomConfigOverrides.
[[nodiscard]] std::vector<std::string> BuildCodexArgs(const base::Logger& logger, const ExecOptions& opts);

// "status:running", "tool-use:exec_command", "text".
[[nodiscard]] std::string DescribeCodexSemanticActivity(const Message& m);
void LogCodexAgentMessage(const base::Logger& logger, const Message& m);

// 30 s for a limit of 0 or less or above 30 s, else four fifths of it (the
// limit itself when that comes to 0).
[[nodiscard]] base::Duration CodexFirstTurnNoProgressTimeout(base::Duration semantic_limit);
// Everything but "", "status:running" and "error:retry".
[[nodiscard]] bool IsCodexFirstTurnProgressActivity(std::string_view activity);

enum CodexTimeoutKind : int {
  kCodexTimeoutNone = 0,
  kCodexTimeoutSemanticInactivity = 1,
  kCodexTimeoutFirstTurnNoProgress = 2,
};

struct CodexTimeoutDiagnostic {
  CodexTimeoutKind Kind = kCodexTimeoutNone;
  base::Duration Timeout{0};
  std::string LastActivity;
  std::string ThreadID;
  std::string TurnID;
  std::string Model;
  std::string CodexVersion;
};

[[nodiscard]] std::string BuildCodexTimeoutDiagnosticError(std::string_view stderr_tail,
                                                           const CodexTimeoutDiagnostic& d);
// codex_version="..." thread_id="..." turn_id="..." model="...".
[[nodiscard]] std::string FormatCodexDiagnosticFields(const CodexTimeoutDiagnostic& d);
// `program --version` with `env`, for at most kCodexVersionDiagnosticTimeout;
// "unknown" when that fails or prints nothing.
[[nodiscard]] std::string DetectCodexVersionForDiagnostics(const base::Context& ctx, const std::string& program,
                                                           std::vector<std::string> env, const base::Logger& logger);

// ---------------------------------------------------------------------------
// The managed MCP block of config.toml.

inline constexpr std::string_view kCodexMcpBlockBegin =
    "# BEGIN vantrel-managed mcp_servers (do not edit; regenerated by daemon)";
inline constexpr std::string_view kCodexMcpBlockEnd = "# END vantrel-managed mcp_servers";

// False only for a configuration that is blank or "null".
[[nodiscard]] bool HasManagedCodexMcpConfig(std::string_view raw);
// Drops "-c"/"--config" overrides of mcp_servers (and their values).
[[nodiscard]] std::vector<std::string> FilterCodexCustomConfigOverrides(const std::vector<std::string>& args,
                                                                        const base::Logger* logger);
// Brings the managed block of the file at `path` in line with `raw`; writes
// only on a change, through a temporary file renamed over it (mode 0600).
// Rewrites of one path are serialised within the process.
[[nodiscard]] base::Result<> EnsureCodexMcpConfig(const std::string& path, std::string_view raw,
                                                  const base::Logger* logger);
// The block for `raw`, markers included; "" when it names no server.
[[nodiscard]] base::Result<std::string> RenderCodexMcpServersBlock(std::string_view raw);
[[nodiscard]] std::string StripCodexUserMcpServerTables(std::string_view text);
[[nodiscard]] base::Result<std::string> JsonValueToCodexTOMLInline(const base::Json& v);
[[nodiscard]] std::string CodexTOMLBasicString(std::string_view s);
[[nodiscard]] std::string CodexTOMLKey(std::string_view s);

// ---------------------------------------------------------------------------
// Usage read back from Codex's session files.

struct CodexSessionUsage {
  TokenUsage usage;
  std::string model;
};

// "$CODEX_HOME/sessions" of the gateway's own environment, else
// "$HOME/.codex/sessions", when that directory exists; else "".
[[nodiscard]] std::string CodexSessionRoot();
// The usage of the run that started at `start` (wall-clock time), from the
// session files of the start's local day under CodexSessionRoot().
[[nodiscard]] std::optional<CodexSessionUsage> ScanCodexSessionUsage(std::chrono::system_clock::time_point start,
                                                                     std::string_view thread_id);
// The same under `root`. Files modified before `start` are skipped; when a
// file's name holds `thread_id` only such files are read, else the last file
// in name order that yields usage wins.
[[nodiscard]] std::optional<CodexSessionUsage> ScanCodexSessionDir(const std::string& root,
                                                                   std::chrono::system_clock::time_point start,
                                                                   std::string_view thread_id);
[[nodiscard]] std::optional<CodexSessionUsage> ParseCodexSessionFile(const std::string& path);

}  // namespace corvane::agent
