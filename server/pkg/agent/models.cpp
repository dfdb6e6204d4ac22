// The model catalogue: dispatch by agent type, the built-in lists, the
// discovered lists' cache, and the JSON forms.
#include "server/pkg/agent/models.h"

#include <atomic>

#include "server/pkg/agent/catalogue.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

}  // namespace

// Thinking stays null here, so ToJSON writes no "thinking" for the model unless a later step sets
// it.
Model MakeModel(std::string id, std::string label, std::string provider, bool is_default) {
  Model m;
  m.ID = std::move(id);
  m.Label = std::move(label);
  m.Provider = std::move(provider);
  m.Default = is_default;
  return m;
}

// Each call builds a new vector, so listClaude can annotate its copy without touching anyone
// else's.
std::vector<Model> ClaudeStaticModels() {
  return {
      MakeModel("claude-sonnet-4-6", "Claude Sonnet 4.6", "anthropic", true),
      MakeModel("claude-fable-5", "Claude Fable 5", "anthropic"),
      MakeModel("claude-opus-4-8", "Claude Opus 4.8", "anthropic"),
      MakeModel("claude-opus-4-7", "Claude Opus 4.7", "anthropic"),
      MakeModel("claude-haiku-4-5-20251001", "Claude Haiku 4.5", "anthropic"),
      MakeModel("claude-opus-4-6", "Claude Opus 4.6", "anthropic"),
      MakeModel("claude-sonnet-4-5", "Claude Sonnet 4.5", "anthropic"),
  };
}

std::vector<Model> CodexStaticModels() {
  return {
      MakeModel("gpt-5.5", "GPT-5.5", "openai", true),
      MakeModel("gpt-5.5-mini", "GPT-5.5 mini", "openai"),
      MakeModel("gpt-5.4", "GPT-5.4", "openai"),
      MakeModel("gpt-5.4-mini", "GPT-5.4 mini", "openai"),
      MakeModel("gpt-5.3-codex", "GPT-5.3 Codex", "openai"),
      MakeModel("gpt-5", "GPT-5", "openai"),
      MakeModel("o3", "o3", "openai"),
      MakeModel("o3-mini", "o3-mini", "openai"),
  };
}

std::vector<Model> GeminiStaticModels() {
  return {
      MakeModel("auto", "Auto (Gemini 3)", "google", true),
      MakeModel("auto-gemini-2.5", "Auto (Gemini 2.5)", "google"),
      MakeModel("pro", "Pro", "google"),
      MakeModel("flash", "Flash", "google"),
      MakeModel("flash-lite", "Flash Lite", "google"),
      MakeModel("gemini-3-pro-preview", "Gemini 3 Pro (preview)", "google"),
      MakeModel("gemini-3-flash-preview", "Gemini 3 Flash (preview)", "google"),
      MakeModel("gemini-2.5-pro", "Gemini 2.5 Pro", "google"),
      MakeModel("gemini-2.5-flash", "Gemini 2.5 Flash", "google"),
      MakeModel("gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "google"),
  };
}

// The fallback when discovery finds nothing. Unlike the other built-in lists here, it marks no
// model as the default.
std::vector<Model> CopilotStaticModels() {
  return {
      MakeModel("gpt-5.5", "GPT-5.5", "openai"),
      MakeModel("gpt-5.4", "GPT-5.4", "openai"),
      MakeModel("gpt-5.4-mini", "GPT-5.4 mini", "openai"),
      MakeModel("gpt-5.3-codex", "GPT-5.3-Codex", "openai"),
      MakeModel("gpt-5.2-codex", "GPT-5.2-Codex", "openai"),
      MakeModel("gpt-5.2", "GPT-5.2", "openai"),
      MakeModel("gpt-5-mini", "GPT-5 mini", "openai"),
      MakeModel("gpt-4.1", "GPT-4.1", "openai"),
      MakeModel("claude-opus-4.7", "Claude Opus 4.7", "anthropic"),
      MakeModel("claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic"),
      MakeModel("claude-sonnet-4.5", "Claude Sonnet 4.5", "anthropic"),
      MakeModel("claude-haiku-4.5", "Claude Haiku 4.5", "anthropic"),
  };
}

// Used when the program is missing or its help text yields no models; discoverCodebuddyModels
// annotates this list just like a parsed one.
std::vector<Model> CodebuddyStaticModels() {
  return {
      MakeModel("claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic", true),
      MakeModel("claude-opus-4.7", "Claude Opus 4.7", "anthropic"),
      MakeModel("gemini-3.1-pro", "Gemini 3.1 Pro", "google"),
      MakeModel("gpt-5.5", "GPT 5.5", "openai"),
      MakeModel("deepseek-v3-2-volc-ioa", "Deepseek V3 2 Volc IOA", "deepseek"),
  };
}

std::vector<Model> CursorStaticModels() { return {MakeModel("auto", "Auto", "cursor", true)}; }

namespace {

using namespace std::chrono_literals;
using Stderr = CaptureOptions::Stderr;

constexpr base::Duration kModelCacheTTL = 60s;

// Listing output is read as lines of at most 1 MiB; a longer one ends it.
constexpr std::size_t kListingLineMax = std::size_t{1} << 20;

// Taken for the length of one copy only, never while a command runs.
std::mutex limits_mu;
CatalogueLimits limits;  // guarded by limits_mu

// Clock ticks that CatalogueNow adds to the real time. Atomic, so tests can advance it while other
// threads read it.
std::atomic<base::Clock::rep> clock_offset{0};

using ModelList = std::shared_ptr<const std::vector<Model>>;

// Allocated once and never deleted, so that threads still listing at process exit cannot meet a
// destroyed cache. The entries point to const lists, which readers share and copy from.
ExpiringCache<std::string, ModelList>& modelCache() {
  static auto* cache = new ExpiringCache<std::string, ModelList>(kModelCacheTTL);
  return *cache;
}

// The program found on the search path (`path`, else `name`); nullopt when
// there is none.
std::optional<std::string> findProgram(std::string_view path, std::string_view name) {
  auto found = LookPath(path.empty() ? name : path);
  if (!found) return std::nullopt;
  return *found;
}

// One listing command, under `ctx` (which carries the listing's limit).
Captured listing(const base::Context& ctx, const std::string& program, std::vector<std::string> args,
                 Stderr stderr_mode = Stderr::kDiscard) {
  // Standard error is discarded unless the caller asks for it, as discoverPiModels does.
  return Child(Command{program, std::move(args), "", std::nullopt, std::nullopt})
      .Capture(ctx, CaptureOptions{.stderr_mode = stderr_mode, .max_line = kListingLineMax});
}

// The ids are fixed, but the annotation step runs on every ListModels call, because this type's
// row in kSources bypasses modelCache.
std::vector<Model> listClaude(const base::Context& ctx, std::string_view path) {
  std::vector<Model> models = ClaudeStaticModels();
  AnnotateClaudeThinking(ctx, models, path);
  return models;
}

std::vector<Model> listCodex(const base::Context& ctx, std::string_view path) {
  std::vector<Model> models = CodexStaticModels();
  AnnotateCodexThinking(ctx, models, path);
  return models;
}

// Starts no program; the unused parameters are there to fit the signature of Source::list.
std::vector<Model> listGemini(const base::Context& /*ctx*/, std::string_view /*path*/) { return GeminiStaticModels(); }

std::vector<Model> discoverCodebuddyModels(const base::Context& ctx, std::string_view path) {
  std::vector<Model> models;
  // The lookup serves only as a test that the program exists; the help call gets the original
  // path.
  if (findProgram(path, "codebuddy")) {
    if (std::string help = CodebuddyHelpOutput(ctx, path); !help.empty()) models = ParseCodebuddyModels(help);
  }
  // A missing program, empty help and help without models all end here, so the annotation below
  // has a list to work on.
  if (models.empty()) models = CodebuddyStaticModels();
  // Inside the cached discovery: the kept list carries its levels.
  AnnotateCodebuddyThinking(ctx, models, path);
  return models;
}

std::vector<Model> discoverCopilotModels(const base::Context& ctx, std::string_view path) {
  std::vector<Model> models = DiscoverACPModels(ctx, path, kCopilotDiscovery);
  if (models.empty()) return CopilotStaticModels();
  for (Model& m : models) {
    // A provider that came with the discovered model is kept; only a blank one is inferred from
    // the id.
    if (m.Provider.empty()) m.Provider = InferCopilotProvider(m.ID);
  }
  return models;
}

std::vector<Model> discoverCursorModels(const base::Context& ctx, std::string_view path) {
  auto program = findProgram(path, "cursor-agent");
  if (!program) return CursorStaticModels();
  // The limit is read once, at the start; a change made meanwhile applies to the next discovery.
  auto [lctx, cancel] = base::WithTimeout(ctx, CurrentCatalogueLimits().cursor);
  // A failure with nothing on standard output parses as nothing too.
  std::vector<Model> models = ParseCursorModels(listing(lctx, *program, {"--list-models"}).out);
  // Only after the listing has returned: cancelling sooner would end the context the command runs
  // under.
  cancel();
  return models.empty() ? CursorStaticModels() : models;
}

std::vector<Model> discoverOpenCodeModels(const base::Context& ctx, std::string_view path) {
  auto program = findProgram(path, "opencode");
  if (!program) return {};
  auto [lctx, cancel] = base::WithTimeout(ctx, CurrentCatalogueLimits().opencode);
  std::vector<Model> models = ParseOpenCodeModels(listing(lctx, *program, {"models", "--verbose"}).out);
  // The plain listing is the second try, when the verbose one gave no models. Both share one
  // limit: with 10 s allowed and 7 s spent on the first, 3 s remain for this one.
  if (models.empty()) models = ParseOpenCodeModels(listing(lctx, *program, {"models"}).out);
  cancel();
  return models;
}

std::vector<Model> discoverPiModels(const base::Context& ctx, std::string_view path) {
  auto program = findProgram(path, "pi");
  if (!program) return {};
  auto [lctx, cancel] = base::WithTimeout(ctx, CurrentCatalogueLimits().pi);
  // Both streams are captured separately, because the listing may arrive on either.
  Captured got = listing(lctx, *program, {"--list-models"}, Stderr::kApart);
  cancel();
  // A run whose status tests false is given up only if it wrote nothing at all; otherwise what it
  // wrote is still parsed.
  if (!got.status && got.out.empty() && got.err.empty()) return {};
  // Pi writes its listing to standard error when it has no terminal.
  return ParsePiModels(base::TrimSpace(got.out).empty() ? got.err : got.out);
}

// Tries up to four commands in turn, three for JSON and one for plain text, all inside a single
// time limit. A slow early attempt therefore shortens the later ones.
std::vector<Model> discoverOpenclawAgents(const base::Context& ctx, std::string_view path) {
  auto program = findProgram(path, "openclaw");
  if (!program) return {};
  auto [lctx, cancel] = base::WithTimeout(ctx, CurrentCatalogueLimits().openclaw);
  // Versions differ in how they are asked for JSON; the first answer that
  // reads as agent JSON counts, an empty list included.
  const std::vector<std::string> attempts[] = {
      {"agents", "list", "--json"},
      {"agents", "list", "--output", "json"},
      {"agents", "list", "-o", "json"},
  };
  for (const auto& args : attempts) {
    // This tests whether parsing succeeded, not whether there are agents. Testing for an empty
    // list instead would send a valid "no agents" answer on to the remaining commands.
    if (auto models = ParseOpenclawAgentsJSON(listing(lctx, *program, args).out)) {
      cancel();
      return std::move(*models);
    }
  }
  // Reached when no attempt gave agent JSON; the plain listing has a parser of its own.
  std::vector<Model> models = ParseOpenclawAgents(listing(lctx, *program, {"agents", "list"}).out);
  cancel();
  return models;
}

std::vector<Model> discoverAntigravityModels(const base::Context& ctx, std::string_view path) {
  auto program = findProgram(path, "agy");
  if (!program) return {};
  auto [lctx, cancel] = base::WithTimeout(ctx, CurrentCatalogueLimits().antigravity);
  std::vector<Model> models = ParseAntigravityModels(listing(lctx, *program, {"models"}).out);
  cancel();
  return models;
}

// Like the two below, this has no built-in list to fall back on, so a failed discovery shows as an
// empty answer.
std::vector<Model> discoverHermesModels(const base::Context& ctx, std::string_view path) {
  return DiscoverACPModels(ctx, path, kHermesDiscovery);
}
std::vector<Model> discoverKimiModels(const base::Context& ctx, std::string_view path) {
  return DiscoverACPModels(ctx, path, kKimiDiscovery);
}
std::vector<Model> discoverKiroModels(const base::Context& ctx, std::string_view path) {
  return DiscoverACPModels(ctx, path, kKiroDiscovery);
}

// One row of the dispatch table. With cached set, ListModels goes through cachedDiscovery;
// otherwise it calls list directly each time.
struct Source {
  std::string_view type;
  std::vector<Model> (*list)(const base::Context&, std::string_view path);
  bool cached;
};

// An agent type without a row here is an error in ListModels. The three uncached types start from
// built-in lists, so there is no listing to keep.
constexpr Source kSources[] = {
    {"claude", listClaude, false},
    {"codex", listCodex, false},
    {"gemini", listGemini, false},
    {"codebuddy", discoverCodebuddyModels, true},
    {"copilot", discoverCopilotModels, true},
    {"cursor", discoverCursorModels, true},
    {"opencode", discoverOpenCodeModels, true},
    {"pi", discoverPiModels, true},
    {"openclaw", discoverOpenclawAgents, true},
    {"antigravity", discoverAntigravityModels, true},
    {"hermes", discoverHermesModels, true},
    {"kimi", discoverKimiModels, true},
    {"kiro", discoverKiroModels, true},
};

// One entry per type, whatever the path; OpenCode's per path.
std::string discoveryCacheKey(std::string_view type, std::string_view path) {
  // Path "/opt/a/opencode" gives the key "opencode:/opt/a/opencode", and an empty path gives plain
  // "opencode". For "kimi" the key is "kimi" with any path, so two paths share one kept list.
  if (type == "opencode" && !path.empty()) return fmt::format("opencode:{}", path);
  return std::string(type);
}

// No lock is held here across the discovery, so two threads that miss together may both run the
// program. Built-in fallback lists are not empty and are therefore kept like discovered ones.
std::vector<Model> cachedDiscovery(const base::Context& ctx, const Source& src, std::string_view path) {
  const std::string key = discoveryCacheKey(src.type, path);
  // Copies the list out, so callers can change theirs without affecting the cached one.
  if (auto hit = modelCache().Get(key)) return **hit;
  std::vector<Model> models = src.list(ctx, path);
  // An empty answer is asked again next time.
  if (!models.empty()) modelCache().Put(key, std::make_shared<const std::vector<Model>>(models));
  return models;
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it for a whole discovery without
// holding limits_mu.
CatalogueLimits CurrentCatalogueLimits() {
  std::lock_guard lock(limits_mu);
  return limits;
}

void SetCatalogueLimitsForTesting(const CatalogueLimits& l) {
  std::lock_guard lock(limits_mu);
  limits = l;
}

void AdvanceCatalogueClockForTesting(base::Duration d) {
  // Advances add up: two calls of 30 s put CatalogueNow 60 s ahead. ResetCatalogueCachesForTesting
  // does not undo them.
  clock_offset += std::chrono::duration_cast<base::Clock::duration>(d).count();
}

// All three are cleared together, since a new CodeBuddy discovery could otherwise be built from
// help output kept earlier. Limits and clock offset stay as they are.
void ResetCatalogueCachesForTesting() {
  modelCache().Clear();
  ThinkingCache().Clear();
  CodebuddyHelpCache().Clear();
}

base::Clock::time_point CatalogueNow() { return base::Clock::now() + base::Clock::duration(clock_offset.load()); }

// The type is compared exactly, so "Claude" does not match "claude". An empty list is returned as
// a success; only a type that matches no row reaches the failure at the end.
base::Result<std::vector<Model>> ListModels(const base::Context& ctx, std::string_view provider_type,
                                            std::string_view executable_path) {
  for (const Source& src : kSources) {
    if (src.type != provider_type) continue;
    if (!src.cached) return src.list(ctx, executable_path);
    return cachedDiscovery(ctx, src, executable_path);
  }
  return base::Fail(base::ErrorCode::kInvalidArgument, "unknown agent type: {}", base::Quote(provider_type));
}

// The value and label are written even when empty; only the description is optional.
Json ToJSON(const ThinkingLevel& level) {
  Json v = {{"value", level.Value}, {"label", level.Label}};
  if (!level.Description.empty()) v["description"] = level.Description;
  return v;
}

Json ToJSON(const ModelThinking& thinking) {
  // Starts as an array, because a default Json would be null and a model without levels would then
  // write null instead of [].
  Json levels = Json::array();
  for (const ThinkingLevel& l : thinking.SupportedLevels) levels.push_back(ToJSON(l));
  Json v = {{"supported_levels", std::move(levels)}};
  if (!thinking.DefaultLevel.empty()) v["default_level"] = thinking.DefaultLevel;
  return v;
}

// A missing "default" means false. The Cursor fallback becomes
// {"id":"auto","label":"Auto","provider":"cursor","default":true}, plus "thinking" only when the
// pointer is set.
Json ToJSON(const Model& model) {
  Json v = {{"id", model.ID}, {"label", model.Label}};
  if (!model.Provider.empty()) v["provider"] = model.Provider;
  if (model.Default) v["default"] = true;
  if (model.Thinking) v["thinking"] = ToJSON(*model.Thinking);
  return v;
}

Json ToJSON(const std::vector<Model>& models) {
  Json v = Json::array();
  // Keeps the order of the list, so a reader sees the models as the source gave them.
  for (const Model& m : models) v.push_back(ToJSON(m));
  return v;
}

}  // namespace corvane::agent
