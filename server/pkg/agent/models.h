// The model catalogue: which models a run of each agent program can ask
// for, with their reasoning-effort levels where they are known.
//
//   auto models = agent::ListModels(ctx, "opencode", "");  // [] when none
//   for (const agent::Model& m : *models) ... m.ID, m.Thinking->SupportedLevels
//
// Claude Code, Codex and Gemini answer with built-in lists (Claude and Codex
// annotated with the levels their installed program reports); the other
// programs are asked through their own listing commands or over the Agent
// Client Protocol, and those answers are kept for 60 s process-wide. Only an
// unknown agent type is an error: a missing or failing program gives a
// built-in list or an empty one. Every command runs under a time limit of
// its own inside the caller's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"
#include "server/pkg/base/json.h"

namespace corvane::agent {

// One reasoning-effort level, as the agent program spells its value.
struct ThinkingLevel {
  std::string Value;        // "value", e.g. "high"
  std::string Label;        // "label"
  std::string Description;  // "description", left out when empty
};

// The levels a model accepts. Never changed once built, and shared between
// the caches and every `Model` that points to it.
struct ModelThinking {
  std::vector<ThinkingLevel> SupportedLevels;  // "supported_levels", always written
  std::string DefaultLevel;                    // "default_level", left out when empty
};

// One selectable model of an agent program.
struct Model {
  std::string ID;                                 // "id": what to pass to the program
  std::string Label;                              // "label"
  std::string Provider;                           // "provider", left out when empty
  bool Default = false;                           // "default", left out when false
  std::shared_ptr<const ModelThinking> Thinking;  // "thinking", left out when absent
};

// The models of agent type `provider_type` (one of the thirteen of `New`,
// matched exactly) whose program is `executable_path` (empty: the type's
// default program on the search path). Fails only for any other type, with
// `unknown agent type: "x"`. The answer may be empty. Safe from any thread.
[[nodiscard]] base::Result<std::vector<Model>> ListModels(const base::Context& ctx, std::string_view provider_type,
                                                          std::string_view executable_path);

// The JSON forms, with the names above.
[[nodiscard]] base::Json ToJSON(const ThinkingLevel& level);
[[nodiscard]] base::Json ToJSON(const ModelThinking& thinking);
[[nodiscard]] base::Json ToJSON(const Model& model);
// An array, [] when empty.
[[nodiscard]] base::Json ToJSON(const std::vector<Model>& models);

}  // namespace corvane::agent
