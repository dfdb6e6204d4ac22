// The Claude Code and CodeBuddy drivers. Both programs run once per run in
// print mode with stream JSON on both standard streams: the prompt goes in as
// one user message, one JSON event per line comes out, every permission
// request is answered "allow". The two differ only in their label and in how a
// tool result's content becomes the message's output.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pkg/agent/driver.h"

namespace corvane::agent {

// What tells the two drivers apart.
struct StreamJsonDialect {
  std::string_view label;      // texts, log prefix, default program
  const BlockedArgs* blocked;  // refused flags
  bool raw_tool_result;        // "tool-result" output: the raw JSON of "content"
};

extern const StreamJsonDialect kClaudeDialect;
extern const StreamJsonDialect kCodebuddyDialect;

// Runs one program of the stream-JSON family; holds only its Config.
class StreamJsonBackend : public Backend {
 public:
  StreamJsonBackend(Config cfg, const StreamJsonDialect& dialect) : cfg_(std::move(cfg)), dialect_(dialect) {}
  // Backend
  base::Result<Session> Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) override;

 private:
  const Config cfg_;
  const StreamJsonDialect& dialect_;
};

class ClaudeBackend final : public StreamJsonBackend {
 public:
  explicit ClaudeBackend(Config cfg) : StreamJsonBackend(std::move(cfg), kClaudeDialect) {}
};

class CodebuddyBackend final : public StreamJsonBackend {
 public:
  explicit CodebuddyBackend(Config cfg) : StreamJsonBackend(std::move(cfg), kCodebuddyDialect) {}
};

[[nodiscard]] BackendPtr NewClaudeBackend(Config cfg);
[[nodiscard]] BackendPtr NewCodebuddyBackend(Config cfg);

// The argument list: the fixed print-mode arguments, the option flags, then
// ExtraArgs and CustomArgs through FilterCustomArgs. "--mcp-config" and the
// file's path are appended by Execute.
[[nodiscard]] std::vector<std::string> BuildClaudeArgs(const base::Logger& logger, const ExecOptions& opts);
[[nodiscard]] std::vector<std::string> BuildCodebuddyArgs(const base::Logger& logger, const ExecOptions& opts);

// The standard-input line carrying the prompt, with its line feed.
[[nodiscard]] std::string BuildClaudeInput(std::string_view prompt);

// ---------------------------------------------------------------------------
// Event lines.
//
// One line of the program's output, decoded as the strict rules read it:
// what the reader acts on. Two decoders fill it. The fast one reads ordinary
// lines in one pass without building a tree; a line it cannot take exactly as
// the strict rules read it (a key in another letter case, a key twice, a
// value of a kind the record does not expect, a null, an event kind it does
// not know, bytes that are not UTF-8) it leaves to the other, which parses
// the line into a tree first. Both give the same record for every line the
// fast one takes.

// One block of an assistant or user message.
struct StreamJsonBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  std::string tool_use_id;
  nlohmann::json input;  // "tool_use": the input object, numbers as doubles; else null
  std::string output;    // "tool_result": the output as the dialect reads "content"; else empty

  friend bool operator==(const StreamJsonBlock&, const StreamJsonBlock&) = default;
};

struct StreamJsonEvent {
  std::string type;
  std::string session_id;
  std::string model;
  std::string result;
  bool is_error = false;
  std::optional<TokenUsage> usage;
  std::map<std::string, TokenUsage> model_usage;
  std::optional<std::pair<std::string, std::string>> log;  // level, message
  std::string request_id;
  // "assistant" and "user": whether "message" decoded, and what it held.
  bool message_ok = false;
  std::string message_model;
  std::optional<TokenUsage> message_usage;
  std::vector<StreamJsonBlock> blocks;
  // "control_request": whether "request" decoded, and its input object
  // (numbers as doubles; an empty object when it had none).
  bool request_ok = false;
  nlohmann::json request_input;

  friend bool operator==(const StreamJsonEvent&, const StreamJsonEvent&) = default;
};

// Bytes that must be readable after a line given to the fast decoder
// (LineReader's lines have them).
inline constexpr std::size_t kFastJsonPadding = 64;

// The fast decoder; one per run (it keeps its buffers between lines).
class StreamJsonFastDecoder {
 public:
  StreamJsonFastDecoder();
  ~StreamJsonFastDecoder();
  StreamJsonFastDecoder(const StreamJsonFastDecoder&) = delete;
  StreamJsonFastDecoder& operator=(const StreamJsonFastDecoder&) = delete;

  // Decodes a trimmed, non-empty line followed by kFastJsonPadding readable
  // bytes. False: not taken (`ev` is then unspecified); the line goes to
  // DecodeStreamJsonEvent.
  [[nodiscard]] bool Decode(std::string_view line, bool raw_tool_result, StreamJsonEvent& ev);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a trimmed, non-empty line through a parsed tree; false when it does
// not decode (not JSON, or a known key of the wrong kind).
[[nodiscard]] bool DecodeStreamJsonEvent(std::string_view line, bool raw_tool_result, StreamJsonEvent& ev);

// A tool result's raw "content" as text: a JSON string gives the string, an
// array of blocks their non-empty "text" values joined by "\n", anything else
// the raw text unchanged.
[[nodiscard]] std::string DecodeToolResultContent(std::string_view raw);

}  // namespace corvane::agent
