// Reasoning-effort levels per model, asked of the installed programs: the
// `--effort` line of Claude Code's and CodeBuddy's help texts and Codex's
// bundled model list. Nothing here fails or logs: a program that gives no
// answer leaves a static list or no levels.
#include <re2/re2.h>

#include "server/pkg/agent/catalogue.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;

using Label = std::pair<std::string_view, std::string_view>;

constexpr Label kClaudeEffortLabel[] = {
    {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"},
};
constexpr Label kCodexEffortLabel[] = {
    {"none", "None"},     {"minimal", "Minimal"}, {"low", "Low"},
    {"medium", "Medium"}, {"high", "High"},       {"xhigh", "Extra high"},
};
constexpr Label kCodebuddyEffortLabel[] = {
    {"low", "Low"},
    {"medium", "Medium"},
    {"high", "High"},
    {"xhigh", "Extra high"},
};

// Looks a value up in one program's table. A level the table lacks still gets a label through
// TitleCase, so a new "ultra" reads "Ultra", while "xhigh" needs its row to read "Extra high".
template <std::size_t N>
std::string effortLabel(const Label (&table)[N], std::string_view value) {
  for (const auto& [v, label] : table) {
    if (v == value) return std::string(label);
  }
  return TitleCase(value);
}

// The effort values a Claude model accepts; a model not listed takes every
// value.
struct ClaudeAllow {
  std::string_view model;
  // An initializer_list does not own its elements. It works here because the table below has
  // static storage, which its backing arrays share; a ClaudeAllow filled at run time from a
  // temporary list would dangle.
  std::initializer_list<std::string_view> values;
};
const ClaudeAllow kClaudeModelEffortAllow[] = {
    {"claude-opus-4-8", {"low", "medium", "high", "xhigh", "max"}},
    {"claude-opus-4-7", {"low", "medium", "high", "xhigh", "max"}},
    {"claude-opus-4-6", {"low", "medium", "high", "xhigh", "max"}},
    {"claude-sonnet-4-6", {"low", "medium", "high", "max"}},
    {"claude-sonnet-4-5", {"low", "medium", "high", "max"}},
    {"claude-haiku-4-5-20251001", {"low", "medium", "high"}},
};

// Stands in when the help run yields no status. Each model listed above accepts these three, so
// the projection drops none of them.
const std::vector<std::string> kClaudeStaticEffortFallback = {"low", "medium", "high"};
// Stands in when the help text came but held no readable list. The table above then trims it per
// model: claude-haiku-4-5-20251001 keeps low, medium and high.
const std::vector<std::string> kClaudeStaticEffortFullSuperset = {"low", "medium", "high", "xhigh", "max"};
const std::vector<std::string> kCodebuddyStaticEffortFallback = {"low", "medium", "high", "xhigh"};

// From "--effort <level>  Effort level (low, high)" the group captures "low, high". Between
// placeholder and parenthesis only blanks or text starting with "Effort level" may stand.
const re2::RE2 claudeEffortRe(R"(--effort\s*(?:<[^>]+>)?\s*(?:Effort level[^(]*)?\(([^)]+)\))");
// Looser than the pattern above: whatever wording precedes the first opening parenthesis is
// accepted, line breaks included.
const re2::RE2 codebuddyEffortRe(R"(--effort\s*(?:<[^>]+>)?\s*[^(]*\(([^)]+)\))");

constexpr base::Duration kThinkingDiscoveryTTL = 10min;
constexpr base::Duration kCodebuddyHelpTTL = 60s;

// An empty path becomes the bare program name before any cache key is built, so both ways of
// asking share one entry.
std::string defaulted(std::string_view path, std::string_view name) { return std::string(path.empty() ? name : path); }

// The program's version under the probe limit; "" when it cannot be read.
std::string versionOf(const base::Context& ctx, const std::string& path) {
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, CurrentCatalogueLimits().probe);
  auto v = DetectVersion(probe_ctx, path);
  cancel();
  // The empty string still becomes part of the cache key, so results for a program with an
  // unreadable version are cached as well.
  return v ? *v : "";
}

Captured run(const base::Context& ctx, const std::string& path, std::vector<std::string> args, base::Duration limit,
             CaptureOptions::Stderr stderr_mode) {
  return Child(Command{path, std::move(args), "", std::nullopt, std::nullopt})
      .Capture(ctx, CaptureOptions{.limit = limit, .stderr_mode = stderr_mode});
}

// Splits the captured list at commas, dropping blanks and empty pieces: "low, medium,,high" gives
// low, medium, high. An empty result means no list was found, and callers put a static one in its
// place.
std::vector<std::string> parseEffortHelp(const re2::RE2& re, std::string_view help) {
  std::string list;
  if (!re2::RE2::PartialMatch(help, re, &list)) return {};
  std::vector<std::string> values;
  std::string_view rest = list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma the count is npos, so substr takes the whole remainder; the last value is
    // thus stored before the loop ends.
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) values.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return values;
}

std::shared_ptr<const ThinkingMap> loadClaudeThinkingByModel(const base::Context& ctx, const std::string& path) {
  // The version is asked for before the lookup, on hits too, so an upgraded program at the same
  // path misses the old entry at once.
  const ThinkingCacheKey key{"claude", path, versionOf(ctx, path)};
  if (auto hit = ThinkingCache().Get(key)) return *hit;

  std::vector<std::string> superset;
  Captured help = run(ctx, path, {"--help"}, CurrentCatalogueLimits().probe, CaptureOptions::Stderr::kTogether);
  if (!help.status) {
    superset = kClaudeStaticEffortFallback;
  } else {
    superset = ParseClaudeEffortHelp(help.out);
    if (superset.empty()) superset = kClaudeStaticEffortFullSuperset;
  }
  auto map = std::make_shared<ThinkingMap>();
  for (const Model& m : ClaudeStaticModels()) {
    std::vector<ThinkingLevel> levels = ProjectClaudeLevels(superset, m.ID);
    // A model left without levels gets no entry, and applyThinking then does not touch it.
    if (levels.empty()) continue;
    // "medium" even where the projection lacks it: the program's own default.
    (*map)[m.ID] = std::make_shared<const ModelThinking>(ModelThinking{std::move(levels), "medium"});
  }
  // Stored whichever list was used, so a fallback also stays until the entry expires. The map is
  // shared with later callers from here on and must not change.
  ThinkingCache().Put(key, map);
  return map;
}

// Unlike Claude's, these levels come per model from the program itself. No static list backs them:
// a failed listing gives an empty map, and the models keep what they had.
std::shared_ptr<const ThinkingMap> loadCodexThinkingByModel(const base::Context& ctx, const std::string& path) {
  const ThinkingCacheKey key{"codex", path, versionOf(ctx, path)};
  if (auto hit = ThinkingCache().Get(key)) return *hit;
  // One JSON line that can near a megabyte: read whole.
  Captured list = run(ctx, path, {"debug", "models", "--bundled"}, CurrentCatalogueLimits().probe,
                      CaptureOptions::Stderr::kDiscard);
  // A failed listing is kept too: the program is not asked again for this
  // path and version until the entry expires.
  auto map = std::make_shared<const ThinkingMap>(list.status ? ParseCodexDebugModels(list.out) : ThinkingMap{});
  ThinkingCache().Put(key, map);
  return map;
}

void applyThinking(std::vector<Model>& models, const ThinkingMap& map) {
  for (Model& m : models) {
    if (auto it = map.find(m.ID); it != map.end() && it->second) m.Thinking = it->second;
  }
}

}  // namespace

// One cache serves all three programs, told apart by the first field of the key. It is created on
// first use and never destroyed, so code running during static destruction can still reach it.
ExpiringCache<ThinkingCacheKey, std::shared_ptr<const ThinkingMap>>& ThinkingCache() {
  static auto* cache = new ExpiringCache<ThinkingCacheKey, std::shared_ptr<const ThinkingMap>>(kThinkingDiscoveryTTL);
  return *cache;
}

ExpiringCache<std::string, std::string>& CodebuddyHelpCache() {
  static auto* cache = new ExpiringCache<std::string, std::string>(kCodebuddyHelpTTL);
  return *cache;
}

// Raises only ASCII letters that start a word and leaves the others as they are: "very-high
// effort_x" becomes "Very-High Effort_x". Bytes from 0x80 up count as word characters, so a letter
// after an accented one is not raised.
std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool word_start = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool word_char =
        u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    word_start = !word_char;
  }
  return out;
}

std::vector<std::string> ParseClaudeEffortHelp(std::string_view help) { return parseEffortHelp(claudeEffortRe, help); }

std::vector<std::string> ParseCodebuddyEffortHelp(std::string_view help) {
  return parseEffortHelp(codebuddyEffortRe, help);
}

// Keeps the order of `values`, not of the table. With the full five values, claude-sonnet-4-6
// loses xhigh and keeps low, medium, high, max. A value the table does not know is dropped for a
// listed model but kept for an unlisted one.
std::vector<ThinkingLevel> ProjectClaudeLevels(const std::vector<std::string>& values, std::string_view model_id) {
  const ClaudeAllow* allow = nullptr;
  for (const ClaudeAllow& a : kClaudeModelEffortAllow) {
    if (a.model == model_id) allow = &a;
  }
  std::vector<ThinkingLevel> levels;
  for (const std::string& v : values) {
    if (allow != nullptr && std::find(allow->values.begin(), allow->values.end(), v) == allow->values.end()) continue;
    levels.push_back(ThinkingLevel{v, effortLabel(kClaudeEffortLabel, v), ""});
  }
  return levels;
}

ThinkingMap ParseCodexDebugModels(std::string_view output) {
  auto doc = base::ParseJSON(output);
  if (!doc) return {};
  // Read as a typed decode would: a member of the wrong kind anywhere spoils
  // the whole document.
  struct Entry {
    std::string slug, default_level;
    std::vector<ThinkingLevel> levels;
    bool had_levels = false;
  };
  std::vector<Entry> entries;
  RecordReader top(*doc);
  if (const Json* models = top.Array("models")) {
    for (const Json& m : *models) {
      RecordReader r(m);
      Entry e;
      r.String("slug", e.slug);
      r.String("default_reasoning_level", e.default_level);
      if (const Json* levels = r.Array("supported_reasoning_levels")) {
        e.had_levels = !levels->empty();
        for (const Json& l : *levels) {
          RecordReader lr(l);
          std::string effort, description;
          lr.String("effort", effort);
          lr.String("description", description);
          // Each nested reader is checked on its own, and one bad level discards the levels of all
          // models, not just this one.
          if (!lr.Ok()) return {};
          // An empty effort is no error: only this level is skipped.
          if (effort.empty()) continue;
          e.levels.push_back(ThinkingLevel{effort, effortLabel(kCodexEffortLabel, effort), std::move(description)});
        }
      }
      if (!r.Ok()) return {};
      entries.push_back(std::move(e));
    }
  }
  if (!top.Ok()) return {};
  ThinkingMap map;
  for (Entry& e : entries) {
    if (e.slug.empty() || !e.had_levels || e.levels.empty()) continue;
    // When a slug repeats, the last entry with usable levels wins. The default level is passed on
    // as given, even if empty or absent from the levels.
    map[e.slug] = std::make_shared<const ModelThinking>(ModelThinking{std::move(e.levels), e.default_level});
  }
  return map;
}

std::string CodebuddyHelpOutput(const base::Context& ctx, std::string_view path) {
  const std::string program = defaulted(path, "codebuddy");
  // The key holds no version, so a replaced program's new help is read only after the short TTL
  // runs out.
  if (auto hit = CodebuddyHelpCache().Get(program)) return *hit;
  // Whatever came out counts, whatever the exit status.
  std::string text =
      run(ctx, program, {"--help"}, CurrentCatalogueLimits().codebuddy_help, CaptureOptions::Stderr::kTogether).out;
  // Empty output is not stored, so the next call runs the program again.
  if (!text.empty()) CodebuddyHelpCache().Put(program, text);
  return text;
}

void AnnotateClaudeThinking(const base::Context& ctx, std::vector<Model>& models, std::string_view path) {
  // The returned shared_ptr lives until the end of this statement, which keeps the map valid even
  // if the cache drops its entry meanwhile.
  applyThinking(models, *loadClaudeThinkingByModel(ctx, defaulted(path, "claude")));
}

void AnnotateCodexThinking(const base::Context& ctx, std::vector<Model>& models, std::string_view path) {
  applyThinking(models, *loadCodexThinkingByModel(ctx, defaulted(path, "codex")));
}

void AnnotateCodebuddyThinking(const base::Context& ctx, std::vector<Model>& models, std::string_view path) {
  const std::string program = defaulted(path, "codebuddy");
  const ThinkingCacheKey key{"codebuddy", program, versionOf(ctx, program)};
  if (auto hit = ThinkingCache().Get(key)) return applyThinking(models, **hit);

  std::vector<std::string> superset = ParseCodebuddyEffortHelp(CodebuddyHelpOutput(ctx, program));
  // The help names one list for the whole program, so there is no projection per model as for
  // Claude.
  if (superset.empty()) superset = kCodebuddyStaticEffortFallback;
  ModelThinking thinking;
  for (const std::string& v : superset) {
    thinking.SupportedLevels.push_back(ThinkingLevel{v, effortLabel(kCodebuddyEffortLabel, v), ""});
  }
  thinking.DefaultLevel = "medium";
  auto map = std::make_shared<ThinkingMap>();
  if (!thinking.SupportedLevels.empty()) {
    // All models point to this one immutable object instead of holding copies.
    auto shared = std::make_shared<const ModelThinking>(std::move(thinking));
    for (const Model& m : models) (*map)[m.ID] = shared;
  }
  ThinkingCache().Put(key, map);
  applyThinking(models, *map);
}

}  // namespace corvane::agent
