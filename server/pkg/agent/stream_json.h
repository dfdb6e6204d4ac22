// The Claude Code and CodeBuddy drivers. Both programs run once per run in
// print mode with stream JSON on both standard streams: the prompt goes in as
// one user message, one JSON event per line comes out, every permission
// request is answered "allow". The two differ only in their label and in how a
// tool result's content becomes the message's output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/agent/driver.h"

namespace corvane::agent {

// What tells the two drivers apart.
struct StreamJsonDialect {
  std::string_view label;            // texts, log prefix, default program
  const BlockedArgs* blocked;        // refused flags
  bool raw_tool_result;              // "tool-result" output: the raw JSON of "content"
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

// A tool result's raw "content" as text: a JSON string gives the string, an
// array of blocks their non-empty "text" values joined by "\n", anything else
// the raw text unchanged.
[[nodiscard]] std::string DecodeToolResultContent(std::string_view raw);

}  // namespace corvane::agent
