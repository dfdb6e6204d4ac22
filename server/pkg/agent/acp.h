// The Agent Client Protocol (ACP) drivers, Hermes, Kimi and Kiro, and what
// they are built from:
//   - `HermesClient`: the client side of ACP, JSON-RPC 2.0 over the child's
//     standard streams (one client per run);
//   - the MCP conversion: a run's "mcpServers" file shape into ACP server
//     objects, filtered by what the agent advertised;
//   - `ACPProviderErrorSniffer`: provider failures that the agent reports only
//     on its standard error;
//   - the drivers: one skeleton (`ACPBackend`) and a table of what tells the
//     three apart (`ACPDialect`).
//
// A run: the program starts with "acp"; "initialize", then "session/new" (or
// the dialect's resume request), "session/set_model" when a model is asked
// for, then one "session/prompt"; the updates of that turn become messages;
// when the turn ends the child's standard input is closed and its group
// killed.
#pragma once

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
// Client.

// `s` with the ASCII capitals in lower case (names and kinds of the protocol
// are compared this way).
[[nodiscard]] std::string LowerASCII(std::string_view s);

// The end of a prompt turn, from the "session/prompt" reply or a "turn_end"
// update.
struct HermesPromptResult {
  std::string stop_reason;
  TokenUsage usage;
};

// A tool call seen and perhaps not yet reported.
struct PendingToolCall {
  std::string tool_name;
  base::Json input;       // a JSON object, or null when none came
  std::string args_text;  // text of the call's content blocks, for want of an input
  bool emitted = false;   // its "tool-use" message has been sent
};

// "<Method>: <Message> (code=<Code>, data=<Data>)", or without the data part
// when it is empty.
[[nodiscard]] std::string ACPRPCErrorText(const ACPRPCError& e);

// One run's client. Two tasks use it: the reader (HandleLine and all it
// calls, every callback and every reply to an agent request) and the run
// task (Request, the usage at the end). Callbacks are set before the reader
// starts, run on the reader and must not block.
class HermesClient {
 public:
  // `stdin` receives every line the client writes, whole.
  HermesClient(const Config& cfg, std::shared_ptr<Writer> stdin);

  std::function<void(Message)> OnMessage;                         // absent: nothing is emitted
  std::function<void(HermesPromptResult)> OnPromptDone;           // may be absent
  std::function<bool(std::string_view kind)> AcceptNotification;  // absent: every update

  // Writes one line (ending in "\n") under the write lock.
  [[nodiscard]] base::Result<> WriteLine(std::string_view line);

  // Sends one request and waits for its reply or the end of `ctx` (the
  // context's error then). Ids count from 0. A write failure gives "write
  // <method>: <cause>"; an error reply sets both `err` (its text) and
  // `acp_err`. Once CloseAllPending was called, a request fails at once with
  // that error: nothing would ever answer it.
  [[nodiscard]] RPCResult Request(const base::Context& ctx, std::string_view method, base::Json params);

  // Fails every outstanding request, and every later one, with `err`.
  void CloseAllPending(const base::Error& err);

  // One line of the child's output, trimmed and not empty.
  void HandleLine(std::string_view line);

  void SetSessionID(std::string id);
  [[nodiscard]] std::string SessionID() const;

  // The run's token counts (running maxima of the usage updates), and what
  // the run task adds to them at the end of the turn (sums stop at the 64-bit
  // limit).
  [[nodiscard]] TokenUsage Usage() const;
  void AddUsage(int64_t input, int64_t output, int64_t cache_read);

 private:
  using RawMembers = std::vector<std::pair<std::string, std::string_view>>;

  void handleResponse(const RawMembers& msg);
  void handleAgentRequest(const RawMembers& msg);
  void handleNotification(const RawMembers& msg);
  void extractPromptResult(const base::Json& payload);
  void handleAgentText(const base::Json& payload, const char* type);
  void handleToolCallStart(const base::Json& payload);
  void handleToolCallUpdate(const base::Json& payload);
  void handleUsageUpdate(const base::Json& payload);
  void emitDeferredToolUse(const std::optional<PendingToolCall>& pending, const std::string& id,
                           const std::string& title, const std::string& kind, const base::Json& input);
  void emit(Message m);

  void trackTool(const std::string& id, PendingToolCall call);
  [[nodiscard]] std::optional<PendingToolCall> takePendingTool(const std::string& id);
  // Gives a call that has not been reported yet the text of a later update.
  void updatePendingToolText(const std::string& id, std::string text);

  const base::Logger logger_;
  const std::shared_ptr<Writer> stdin_;
  std::mutex write_mu_;  // keeps each line whole

  mutable std::mutex mu_;
  int64_t next_id_ = 0;                    // guarded by mu_
  std::map<int64_t, PendingRPC> pending_;  // guarded by mu_
  std::optional<base::Error> closed_;      // guarded by mu_: set by CloseAllPending
  std::string session_id_;                 // guarded by mu_

  std::mutex tool_mu_;
  std::map<std::string, PendingToolCall> pending_tools_;  // guarded by tool_mu_

  mutable std::mutex usage_mu_;
  TokenUsage usage_;  // guarded by usage_mu_
};

// The update kind of a "sessionUpdate"/"type" text: trimmed, without "_" and
// "-", lower-cased, then one of "turn_end", "tool_call", "usage_update",
// "tool_call_update", "agent_message_chunk", "agent_thought_chunk"; anything
// else gives "".
[[nodiscard]] std::string NormalizeACPUpdateType(std::string_view text);

// The update's kind and payload: by "sessionUpdate", else "type" (the payload
// is the update itself), else by the name of an object's only member (the
// payload is its value). The payload points into `update`.
[[nodiscard]] std::pair<std::string, const base::Json*> NormalizeACPUpdate(const base::Json& update);

// The canonical tool name of an ACP tool call (all three drivers).
[[nodiscard]] std::string HermesToolNameFromTitle(std::string_view title, std::string_view kind);

// Text of a tool call's content blocks: diffs summarised, text blocks as
// they are, joined by "\n".
[[nodiscard]] std::string ExtractACPToolCallText(const base::Json& blocks);

// Trimmed text as a tool input: nothing for "", the object for JSON object
// text, else {"text": the text}.
[[nodiscard]] base::Json ParseToolArgsJSON(std::string_view text);

// The "sessionId" of a session result; "" when it does not decode.
[[nodiscard]] std::string ExtractACPSessionID(std::string_view raw_result);

// The current model id of a session result ("models"."currentModelId",
// "models"."current_model_id", then the same at the top), trimmed.
[[nodiscard]] std::string ExtractACPCurrentModelID(std::string_view raw_result);

// Whether a failed request's error reply says the session is gone: code
// -32603 or -32602 and "session not found" or "no session found" in its
// message and data, in any case.
[[nodiscard]] bool IsACPSessionNotFound(const RPCResult& r);

// ---------------------------------------------------------------------------
// MCP servers.

struct ACPMcpTransportCapabilities {
  bool HTTP = false;
  bool SSE = false;
};

// A run's MCP configuration ({"mcpServers": {name: entry}}) as an array of
// ACP server objects, by name; never null. Empty, blank or null text gives
// []. An undecodable configuration fails with "parse mcp_config json:
// <cause>"; a bad entry is skipped with WARN "skipping invalid mcp_config
// entry" {name, error}.
[[nodiscard]] base::Result<base::Json> BuildACPMcpServers(std::string_view raw, const base::Logger* logger);

// One entry: a local server when it has a command, else a remote one ("http"
// unless its type says "sse"). Errors: "parse entry: <cause>", "entry has
// neither command nor url".
[[nodiscard]] base::Result<base::Json> ConvertACPMcpServer(const std::string& name, const base::Json& entry);

// "agentCapabilities"."mcpCapabilities" of an "initialize" result; both false
// when it does not decode.
[[nodiscard]] ACPMcpTransportCapabilities ExtractACPMcpCapabilities(std::string_view raw_result);

// Drops the remote servers whose transport the agent did not advertise, each
// with a WARN naming the driver ("backend") and the server ("name").
[[nodiscard]] base::Json FilterACPMcpServersByCapability(base::Json servers, ACPMcpTransportCapabilities caps,
                                                         std::string_view driver, const base::Logger* logger);

// ---------------------------------------------------------------------------
// Provider errors on standard error.

// Lines kept.
inline constexpr std::size_t kACPMaxErrorLines = 8;

// A byte sink over the child's standard error that keeps the lines
// announcing a provider failure. Write runs on the copy thread, the messages
// on the run task.
class ACPProviderErrorSniffer final : public Writer {
 public:
  explicit ACPProviderErrorSniffer(std::string provider) : provider_(std::move(provider)) {}

  // Writer. Takes every chunk; a line split across writes is examined whole,
  // once its "\n" has come.
  base::Result<> Write(std::string_view data) override;

  // "<provider> provider error: <detail or line>", or "" when nothing was
  // kept. Always valid UTF-8.
  [[nodiscard]] std::string Message() const;
  // message(), once a kept line marked the failure final; else "".
  [[nodiscard]] std::string TerminalMessage() const;
  [[nodiscard]] const std::string& Provider() const { return provider_; }

 private:
  [[nodiscard]] std::string messageLocked() const;

  const std::string provider_;
  mutable std::mutex mu_;
  std::string remains_;             // guarded by mu_: bytes after the last "\n"
  std::vector<std::string> lines_;  // guarded by mu_: oldest first, at most kACPMaxErrorLines
  std::set<std::string> seen_;      // guarded by mu_: every line ever kept
  bool terminal_ = false;           // guarded by mu_
};

// A "completed" run becomes "failed" when the sniffer saw a final provider
// error, when the output says the provider call failed after retries, or when
// the output is empty and an error was seen. Every other status passes.
[[nodiscard]] std::pair<std::string, std::string> PromoteACPResultOnProviderError(
    const std::string& status, const std::string& error, const std::string& output,
    const ACPProviderErrorSniffer& sniffer);

// ---------------------------------------------------------------------------
// Drivers.

// What tells the three ACP drivers apart.
struct ACPDialect {
  std::string_view label;    // agent type, texts, log prefix, provider name
  std::string_view program;  // default program
  std::vector<std::string> fixed_args;
  const BlockedArgs* blocked;
  bool hermes;  // HERMES_YOLO_MODE=1, the AGENTS.md check, "model" in "session/new",
                // the current model from the session result, cache reads from the
                // prompt result, the usage key from the effective model; the system
                // prompt is only logged
  bool gate;    // updates before the prompt is sent are dropped
  std::string_view resume_method;
  bool prompt_as_content;                      // the prompt also under "content"
  std::string (*tool_name)(std::string_view);  // maps the client's tool name; nullptr: kept
};

extern const ACPDialect kHermesDialect;
extern const ACPDialect kKimiDialect;
extern const ACPDialect kKiroDialect;

// Runs one ACP agent program per run; holds only its Config.
class ACPBackend : public Backend {
 public:
  ACPBackend(Config cfg, const ACPDialect& dialect) : cfg_(std::move(cfg)), dialect_(dialect) {}
  // Backend
  base::Result<Session> Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) override;

 private:
  const Config cfg_;
  const ACPDialect& dialect_;
};

[[nodiscard]] BackendPtr NewHermesBackend(Config cfg);
[[nodiscard]] BackendPtr NewKimiBackend(Config cfg);
[[nodiscard]] BackendPtr NewKiroBackend(Config cfg);

// The Kimi and Kiro tool names: the part before a ":" (not the first
// character), lower-cased, through a table of known names; other names with
// blanks as "_".
[[nodiscard]] std::string KimiToolNameFromTitle(std::string_view name);
[[nodiscard]] std::string KiroToolNameFromTitle(std::string_view name);

}  // namespace corvane::agent
