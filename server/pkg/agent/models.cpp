// The model catalogue: dispatch by agent type, the built-in lists, the
// discovered lists' cache, and the JSON forms.
#include "server/pkg/agent/models.h"

#include "server/pkg/base/quote.h"

namespace corvane::agent {
namespace {

using base::Json;

Model builtIn(std::string id, std::string label, std::string provider, bool is_default = false) {
  Model m;
  m.ID = std::move(id);
  m.Label = std::move(label);
  m.Provider = std::move(provider);
  m.Default = is_default;
  return m;
}

std::vector<Model> ClaudeStaticModels() {
  return {
      builtIn("claude-sonnet-4-6", "Claude Sonnet 4.6", "anthropic", true),
      builtIn("claude-fable-5", "Claude Fable 5", "anthropic"),
      builtIn("claude-opus-4-8", "Claude Opus 4.8", "anthropic"),
      builtIn("claude-opus-4-7", "Claude Opus 4.7", "anthropic"),
      builtIn("claude-haiku-4-5-20251001", "Claude Haiku 4.5", "anthropic"),
      builtIn("claude-opus-4-6", "Claude Opus 4.6", "anthropic"),
      builtIn("claude-sonnet-4-5", "Claude Sonnet 4.5", "anthropic"),
  };
}

std::vector<Model> CodexStaticModels() {
  return {
      builtIn("gpt-5.5", "GPT-5.5", "openai", true),
      builtIn("gpt-5.5-mini", "GPT-5.5 mini", "openai"),
      builtIn("gpt-5.4", "GPT-5.4", "openai"),
      builtIn("gpt-5.4-mini", "GPT-5.4 mini", "openai"),
      builtIn("gpt-5.3-codex", "GPT-5.3 Codex", "openai"),
      builtIn("gpt-5", "GPT-5", "openai"),
      builtIn("o3", "o3", "openai"),
      builtIn("o3-mini", "o3-mini", "openai"),
  };
}

std::vector<Model> GeminiStaticModels() {
  return {
      builtIn("auto", "Auto (Gemini 3)", "google", true),
      builtIn("auto-gemini-2.5", "Auto (Gemini 2.5)", "google"),
      builtIn("pro", "Pro", "google"),
      builtIn("flash", "Flash", "google"),
      builtIn("flash-lite", "Flash Lite", "google"),
      builtIn("gemini-3-pro-preview", "Gemini 3 Pro (preview)", "google"),
      builtIn("gemini-3-flash-preview", "Gemini 3 Flash (preview)", "google"),
      builtIn("gemini-2.5-pro", "Gemini 2.5 Pro", "google"),
      builtIn("gemini-2.5-flash", "Gemini 2.5 Flash", "google"),
      builtIn("gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "google"),
  };
}

std::vector<Model> CopilotStaticModels() {
  return {
      builtIn("gpt-5.5", "GPT-5.5", "openai"),
      builtIn("gpt-5.4", "GPT-5.4", "openai"),
      builtIn("gpt-5.4-mini", "GPT-5.4 mini", "openai"),
      builtIn("gpt-5.3-codex", "GPT-5.3-Codex", "openai"),
      builtIn("gpt-5.2-codex", "GPT-5.2-Codex", "openai"),
      builtIn("gpt-5.2", "GPT-5.2", "openai"),
      builtIn("gpt-5-mini", "GPT-5 mini", "openai"),
      builtIn("gpt-4.1", "GPT-4.1", "openai"),
      builtIn("claude-opus-4.7", "Claude Opus 4.7", "anthropic"),
      builtIn("claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic"),
      builtIn("claude-sonnet-4.5", "Claude Sonnet 4.5", "anthropic"),
      builtIn("claude-haiku-4.5", "Claude Haiku 4.5", "anthropic"),
  };
}

std::vector<Model> CodebuddyStaticModels() {
  return {
      builtIn("claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic", true),
      builtIn("claude-opus-4.7", "Claude Opus 4.7", "anthropic"),
      builtIn("gemini-3.1-pro", "Gemini 3.1 Pro", "google"),
      builtIn("gpt-5.5", "GPT 5.5", "openai"),
      builtIn("deepseek-v3-2-volc-ioa", "Deepseek V3 2 Volc IOA", "deepseek"),
  };
}

std::vector<Model> CursorStaticModels() { return {builtIn("auto", "Auto", "cursor", true)}; }

}  // namespace

base::Result<std::vector<Model>> ListModels(const base::Context& /*ctx*/, std::string_view provider_type,
                                            std::string_view /*executable_path*/) {
  // The built-in lists; the other programs are not asked yet.
  if (provider_type == "claude") return ClaudeStaticModels();
  if (provider_type == "codex") return CodexStaticModels();
  if (provider_type == "gemini") return GeminiStaticModels();
  if (provider_type == "codebuddy") return CodebuddyStaticModels();
  if (provider_type == "copilot") return CopilotStaticModels();
  if (provider_type == "cursor") return CursorStaticModels();
  for (std::string_view t : {"opencode", "pi", "openclaw", "antigravity", "hermes", "kimi", "kiro"}) {
    if (provider_type == t) return std::vector<Model>{};
  }
  return base::Fail(base::ErrorCode::kInvalidArgument, "unknown agent type: {}", base::Quote(provider_type));
}

Json ToJSON(const ThinkingLevel& level) {
  Json v = {{"value", level.Value}, {"label", level.Label}};
  if (!level.Description.empty()) v["description"] = level.Description;
  return v;
}

Json ToJSON(const ModelThinking& thinking) {
  Json levels = Json::array();
  for (const ThinkingLevel& l : thinking.SupportedLevels) levels.push_back(ToJSON(l));
  Json v = {{"supported_levels", std::move(levels)}};
  if (!thinking.DefaultLevel.empty()) v["default_level"] = thinking.DefaultLevel;
  return v;
}

Json ToJSON(const Model& model) {
  Json v = {{"id", model.ID}, {"label", model.Label}};
  if (!model.Provider.empty()) v["provider"] = model.Provider;
  if (model.Default) v["default"] = true;
  if (model.Thinking) v["thinking"] = ToJSON(*model.Thinking);
  return v;
}

Json ToJSON(const std::vector<Model>& models) {
  Json v = Json::array();
  for (const Model& m : models) v.push_back(ToJSON(m));
  return v;
}

}  // namespace corvane::agent
