// What the model catalogue (models.h) is built from, for this package and
// its tests: the reasoning-level discovery of Claude Code, Codex and
// CodeBuddy, the model discovery over the Agent Client Protocol, the parsers
// of the programs' listings, the built-in lists, and the catalogue's time
// limits and clock, which tests shorten and advance.
//
// Three process-wide caches, each behind its own mutex, held only for a
// look-up or a store (never while a program runs; two callers that miss at
// once both run the probe, the later store wins):
//   - reasoning levels per (program, defaulted path, version): 10 minutes;
//   - CodeBuddy's help text per defaulted path: 60 s, an empty text not kept;
//   - discovered model lists per agent type ("opencode:" + path for OpenCode
//     with a path): 60 s, an empty list not kept.
// What they hold is never changed once stored, so it is handed out without
// copying.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/agent/driver.h"
#include "server/pkg/agent/models.h"

namespace corvane::agent {

// ---------------------------------------------------------------------------
// Limits and clock.

// The time limits of the catalogue's commands, each inside the caller's
// context.
struct CatalogueLimits {
  // `--version`, Claude's `--help` and Codex's model list.
  base::Duration probe = std::chrono::seconds(15);
  base::Duration codebuddy_help = std::chrono::seconds(35);
  base::Duration opencode = std::chrono::seconds(15);  // both listing commands together
  base::Duration pi = std::chrono::seconds(15);
  base::Duration antigravity = std::chrono::seconds(10);
  base::Duration cursor = std::chrono::seconds(15);
  base::Duration openclaw = std::chrono::seconds(30);  // all attempts together
  // ACP discovery: the whole exchange, and the wait for the session reply.
  base::Duration acp = std::chrono::seconds(15);
  base::Duration acp_reply = std::chrono::seconds(12);
};

[[nodiscard]] CatalogueLimits CurrentCatalogueLimits();

// For tests: replaces the limits of later calls.
void SetCatalogueLimitsForTesting(const CatalogueLimits& limits);
// For tests: moves the caches' clock forward, so that entries expire.
void AdvanceCatalogueClockForTesting(base::Duration d);
// For tests: empties the three caches.
void ResetCatalogueCachesForTesting();

// The caches' clock: the steady clock plus what tests advanced it by.
[[nodiscard]] base::Clock::time_point CatalogueNow();

// One of the catalogue's caches: values by key, each valid for `ttl` after
// it was stored (by CatalogueNow). Entries are replaced, never removed; an
// expired one stays until a newer store overwrites it.
template <class K, class V>
class ExpiringCache {
 public:
  explicit ExpiringCache(base::Duration ttl) : ttl_(ttl) {}

  // The value while the current time is not after its expiry.
  [[nodiscard]] std::optional<V> Get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || CatalogueNow() > it->second.expires_at) return std::nullopt;
    return it->second.value;
  }
  void Put(const K& key, V value) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), CatalogueNow() + ttl_});
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    V value;
    base::Clock::time_point expires_at;
  };
  const base::Duration ttl_;
  mutable std::mutex mu_;
  std::map<K, Entry> entries_;  // guarded by mu_
};

// ---------------------------------------------------------------------------
// Reasoning levels.

// Model id to its levels; an id without an entry has none known.
using ThinkingMap = std::map<std::string, std::shared_ptr<const ModelThinking>, std::less<>>;

// (program: "claude", "codex" or "codebuddy"; defaulted path; version, ""
// when the probe failed).
struct ThinkingCacheKey {
  std::string provider, executable_path, cli_version;
  auto operator<=>(const ThinkingCacheKey&) const = default;
};

// The process-wide caches: levels (10 minutes), CodeBuddy's help text per
// path (60 s).
[[nodiscard]] ExpiringCache<ThinkingCacheKey, std::shared_ptr<const ThinkingMap>>& ThinkingCache();
[[nodiscard]] ExpiringCache<std::string, std::string>& CodebuddyHelpCache();

// Set `Thinking` of each model whose id the program's thinking map holds;
// the others keep theirs. `path` empty: "claude", "codex", "codebuddy". The
// CodeBuddy levels are built for exactly the models passed, and kept per
// (path, version) for 10 minutes: a later call with other ids finds them
// without levels until then.
void AnnotateClaudeThinking(const base::Context& ctx, std::vector<Model>& models, std::string_view path);
void AnnotateCodexThinking(const base::Context& ctx, std::vector<Model>& models, std::string_view path);
void AnnotateCodebuddyThinking(const base::Context& ctx, std::vector<Model>& models, std::string_view path);

// CodeBuddy's `--help` text, both streams, whatever its exit status; kept per
// path for 60 s unless empty. Also read by CodeBuddy's model discovery.
[[nodiscard]] std::string CodebuddyHelpOutput(const base::Context& ctx, std::string_view path);

// The values listed in the first `--effort` line of a help text: split at
// ",", trimmed, empty pieces dropped; nothing when no line matches.
[[nodiscard]] std::vector<std::string> ParseClaudeEffortHelp(std::string_view help);
[[nodiscard]] std::vector<std::string> ParseCodebuddyEffortHelp(std::string_view help);

// The levels of the superset `values` a Claude model accepts, in order.
[[nodiscard]] std::vector<ThinkingLevel> ProjectClaudeLevels(const std::vector<std::string>& values,
                                                             std::string_view model_id);

// Codex's `debug models --bundled` output as a thinking map; empty when it
// is not the expected JSON.
[[nodiscard]] ThinkingMap ParseCodexDebugModels(std::string_view output);

// The first letter of each word upper-cased: a word starts at the start of
// the text and after every ASCII character that is not a letter, a digit or
// "_".
[[nodiscard]] std::string TitleCase(std::string_view s);

// ---------------------------------------------------------------------------
// Built-in lists.

// A model without levels.
[[nodiscard]] Model MakeModel(std::string id, std::string label, std::string provider, bool is_default = false);

[[nodiscard]] std::vector<Model> ClaudeStaticModels();
[[nodiscard]] std::vector<Model> CodexStaticModels();
[[nodiscard]] std::vector<Model> GeminiStaticModels();
[[nodiscard]] std::vector<Model> CopilotStaticModels();
[[nodiscard]] std::vector<Model> CodebuddyStaticModels();
[[nodiscard]] std::vector<Model> CursorStaticModels();

// ---------------------------------------------------------------------------
// Model discovery over the Agent Client Protocol.

// How one agent program is asked.
struct ACPDiscoveryProvider {
  std::string_view default_bin;
  std::string_view client_name;
  std::vector<std::string> extra_env;  // name=value, added to the gateway's environment
  std::string_view tmpdir_prefix;
  std::vector<std::string> acp_args;  // empty: "acp"
};

extern const ACPDiscoveryProvider kHermesDiscovery;
extern const ACPDiscoveryProvider kKimiDiscovery;
extern const ACPDiscoveryProvider kKiroDiscovery;
extern const ACPDiscoveryProvider kCopilotDiscovery;

// Starts the program in its protocol mode, sends "initialize" and
// "session/new" in a fresh empty directory, and reads the models from the
// session reply; the directory and the child are gone when it returns. Every
// failure (program missing, no reply within the reply wait, an error reply,
// the end of `ctx`) gives [].
[[nodiscard]] std::vector<Model> DiscoverACPModels(const base::Context& ctx, std::string_view executable_path,
                                                   const ACPDiscoveryProvider& provider);

// The models of a raw "session/new" result; none when it does not decode.
[[nodiscard]] std::vector<Model> ParseACPSessionNewModels(std::string_view raw_result);

// The trimmed name, unless it is empty or "unknown" in any case: then the id.
[[nodiscard]] std::string ACPModelLabel(std::string_view name, std::string_view id);

// ---------------------------------------------------------------------------
// Listing parsers.

// `opencode models [--verbose]`: model id lines, each perhaps followed by a
// JSON block whose variants give the levels.
[[nodiscard]] std::vector<Model> ParseOpenCodeModels(std::string_view output);
// The model id a line starts with, if any.
[[nodiscard]] std::optional<std::string> ParseOpenCodeModelIDLine(std::string_view line);

// `pi --list-models`.
[[nodiscard]] std::vector<Model> ParsePiModels(std::string_view output);
[[nodiscard]] bool IsPiDiscoveryNoise(std::string_view trimmed_line);

// `agy models`.
[[nodiscard]] std::vector<Model> ParseAntigravityModels(std::string_view output);

// `cursor-agent --list-models`.
[[nodiscard]] std::vector<Model> ParseCursorModels(std::string_view output);

// A non-empty text of ASCII letters, digits, "-", ".", "/" and "_" that
// begins with a letter.
[[nodiscard]] bool IsOpenclawIdentifier(std::string_view s);

// `openclaw agents list` as JSON (an array of entries, or an object whose
// "agents" holds one): nullopt when the output does not parse.
[[nodiscard]] std::optional<std::vector<Model>> ParseOpenclawAgentsJSON(std::string_view output);
// The same listing as a text table: name and model per line.
[[nodiscard]] std::vector<Model> ParseOpenclawAgents(std::string_view output);

// The "--model <...> ... Currently supported: (a, b)" list of CodeBuddy's
// help text; the first is the default.
[[nodiscard]] std::vector<Model> ParseCodebuddyModels(std::string_view help);
[[nodiscard]] std::string CodebuddyModelLabel(std::string_view id);
[[nodiscard]] std::string CodebuddyModelProvider(std::string_view id);

// The vendor of a Copilot model id, "" when unknown.
[[nodiscard]] std::string InferCopilotProvider(std::string_view id);

}  // namespace corvane::agent
