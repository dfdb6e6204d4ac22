// The Claude Code and CodeBuddy drivers. Both programs run once per run in
// print mode with stream JSON on both standard streams: the prompt goes in as
// one user message, one JSON event per line comes out, every permission
// request is answered "allow". The two differ only in their label and in how a
// tool result's content becomes the message's output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/agent/agent.h"

namespace corvane::agent {

// What tells the two drivers apart.
struct streamJsonDialect {
  std::string_view label;            // texts, log prefix, default program
  const BlockedArgs* blocked;        // refused flags
  bool raw_tool_result;              // "tool-result" output: the raw JSON of "content"
};

extern const streamJsonDialect claudeDialect;
extern const streamJsonDialect codebuddyDialect;

// Runs one program of the stream-JSON family; holds only its Config.
class streamJsonBackend : public Backend {
 public:
  streamJsonBackend(Config cfg, const streamJsonDialect& dialect) : cfg_(std::move(cfg)), dialect_(dialect) {}
  // Backend
  base::Result<Session> Execute(const base::Context& ctx, const std::string& prompt, ExecOptions opts) override;

 private:
  const Config cfg_;
  const streamJsonDialect& dialect_;
};

class claudeBackend final : public streamJsonBackend {
 public:
  explicit claudeBackend(Config cfg) : streamJsonBackend(std::move(cfg), claudeDialect) {}
};

class codebuddyBackend final : public streamJsonBackend {
 public:
  explicit codebuddyBackend(Config cfg) : streamJsonBackend(std::move(cfg), codebuddyDialect) {}
};

[[nodiscard]] BackendPtr newClaudeBackend(Config cfg);
[[nodiscard]] BackendPtr newCodebuddyBackend(Config cfg);

// The argument list: the fixed print-mode arguments, the option flags, then
// ExtraArgs and CustomArgs through filterCustomArgs. "--mcp-config" and the
// file's path are appended by Execute.
[[nodiscard]] std::vector<std::string> buildClaudeArgs(const base::Logger& logger, const ExecOptions& opts);
[[nodiscard]] std::vector<std::string> buildCodebuddyArgs(const base::Logger& logger, const ExecOptions& opts);

// The standard-input line carrying the prompt, with its line feed.
[[nodiscard]] std::string buildClaudeInput(std::string_view prompt);

// A tool result's raw "content" as text: a JSON string gives the string, an
// array of blocks their non-empty "text" values joined by "\n", anything else
// the raw text unchanged.
[[nodiscard]] std::string decodeToolResultContent(std::string_view raw);

}  // namespace corvane::agent
