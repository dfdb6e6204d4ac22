// The parsers of the agent programs' model listings and of CodeBuddy's help
// text. They take whatever the program printed and never fail: what cannot
// be read gives no model.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "server/pkg/agent/catalogue.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using base::Json;

// Calls `fn` with each line of `text` (split at "\n"; a last line without
// one counts), until it returns false.
template <class F>
void eachLine(std::string_view text, F fn) {
  // Ends once nothing is left, so a closing newline makes no extra line: "a\n\nb\n" gives "a", ""
  // and "b", and an empty text gives no call at all. splitLines differs on both points.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (!fn(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Keeps the piece after the last newline even when it is empty: "a\n" gives "a" and "", and an
// empty text gives one empty line. The pieces are views into `text`, which has to outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// Changes the bytes A to Z and nothing else, so the bytes of UTF-8 characters pass through whole
// and the locale has no say.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// The text before the first "/".
std::string beforeSlash(std::string_view id) { return std::string(id.substr(0, id.find('/'))); }

// ---------------------------------------------------------------------------
// OpenCode.

struct VariantRank {
  std::string_view key, label;
};
// The position in this table is the rank: it sorts the levels and finds the label again. A new key
// has to go in at its place by strength, not at the end.
constexpr VariantRank kOpencodeVariantOrder[] = {
    {"none", "None"}, {"minimal", "Minimal"},  {"low", "Low"}, {"medium", "Medium"},
    {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"},
};

// The rank of a known effort key, or nullopt.
std::optional<std::size_t> variantRank(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kOpencodeVariantOrder); ++i) {
    if (kOpencodeVariantOrder[i].key == key) return i;
  }
  return std::nullopt;
}

// The defaults stand for absent members, so an empty object `{}` is an enabled variant with no
// effort and no thinking.
struct OpencodeVariant {
  bool disabled = false;
  std::string reasoning_effort;
  bool has_thinking = false;
};

struct OpencodeMetadata {
  bool reasoning = false;
  std::vector<std::pair<std::string, OpencodeVariant>> variants;
};

// A typed decode of one metadata block: a member of the wrong kind spoils
// it.
std::optional<OpencodeMetadata> decodeOpencodeMetadata(std::string_view block) {
  auto doc = base::ParseJSON(block);
  if (!doc) return std::nullopt;
  RecordReader r(*doc);
  OpencodeMetadata md;
  r.Bool("reasoning", md.reasoning);
  if (const Json* variants = r.Object("variants")) {
    for (const auto& [key, v] : variants->items()) {
      RecordReader vr(v);
      OpencodeVariant variant;
      vr.Bool("disabled", variant.disabled);
      vr.String("reasoningEffort", variant.reasoning_effort);
      // Read raw because a thinking value of any kind counts; it is enough that the member is
      // there and not null.
      const Json* thinking = vr.Raw("thinking");
      variant.has_thinking = thinking != nullptr && !thinking->is_null();
      // One bad variant gives up the whole block, the variants read before it included, so a model
      // gets all its levels or none.
      if (!vr.Ok()) return std::nullopt;
      md.variants.emplace_back(key, std::move(variant));
    }
  }
  if (!r.Ok()) return std::nullopt;
  return md;
}

// Any one sign will do: a known effort key, an effort text or a thinking value. Disabled variants
// count here too, though they give no level later: `{"low": {"disabled": true}}` passes this test
// and then ends with an empty list.
bool openCodeVariantsLookReasoning(const OpencodeMetadata& md) {
  return std::any_of(md.variants.begin(), md.variants.end(), [](const auto& kv) {
    return variantRank(kv.first) || !kv.second.reasoning_effort.empty() || kv.second.has_thinking;
  });
}

std::vector<ThinkingLevel> openCodeThinkingLevelsFromVariants(const OpencodeMetadata& md) {
  std::vector<std::string> keys;
  for (const auto& [key, v] : md.variants) {
    if (!key.empty() && !v.disabled) keys.push_back(key);
  }
  // Known keys by rank, then the others in byte order.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    // A known key goes before an unknown one, and two of the same sort are compared by rank or by
    // bytes, which gives std::sort the strict order it needs. From auto, high, deep-think and
    // minimal comes minimal (1), high (4), auto, deep-think.
    const auto ra = variantRank(a), rb = variantRank(b);
    if (ra && rb) return *ra < *rb;
    if (ra || rb) return ra.has_value();
    return a < b;
  });
  std::vector<ThinkingLevel> levels;
  for (std::string& key : keys) {
    std::string label;
    if (auto rank = variantRank(key)) {
      label = std::string(kOpencodeVariantOrder[*rank].label);
    } else {
      label = key;
      // TitleCase keeps a "-" in place, so the blanks go in first: "deep-think" becomes "deep
      // think" and then "Deep Think".
      std::replace(label.begin(), label.end(), '-', ' ');
      label = TitleCase(label);
    }
    // The key is moved away here, so the label has to be built from it before this line.
    levels.push_back(ThinkingLevel{std::move(key), std::move(label), ""});
  }
  return levels;
}

// Each early return leaves the model as it was, so a block that is unreadable, not about reasoning
// or without an enabled level does not wipe levels set by an earlier block. A later block that has
// levels replaces them.
void annotateOpenCodeModelMetadata(Model& m, std::string_view block) {
  auto md = decodeOpencodeMetadata(block);
  if (!md) return;
  if (!md->reasoning && !openCodeVariantsLookReasoning(*md)) return;
  std::vector<ThinkingLevel> levels = openCodeThinkingLevelsFromVariants(*md);
  if (levels.empty()) return;
  m.Thinking = std::make_shared<const ModelThinking>(ModelThinking{std::move(levels), ""});
}

// Follows the nesting of a JSON text line by line, so that the full check
// runs only where a value can have ended: outside strings, with every
// bracket closed.
class jsonDepth {
 public:
  // The state carries over from one call to the next, so a value may be fed in pieces. Inside a
  // string brackets do not count, and a backslash shields the character after it, so `\"` does not
  // end the string.
  void feed(std::string_view s) {
    for (char c : s) {
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        --depth_;
      }
    }
  }
  // A cheap first test, not a proof: the kinds of bracket are not told apart, so `{]` passes, and
  // surplus closers take the depth below zero. base::ValidateJSON has the last word.
  [[nodiscard]] bool mayBeComplete() const { return !in_string_ && depth_ <= 0; }

 private:
  long depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// ---------------------------------------------------------------------------
// CodeBuddy and Copilot.

const re2::RE2 codebuddyModelRe(R"(--model\s*<[^>]+>\s*.*?Currently supported:\s*\(([^)]+)\))");

// Wants "o", at least one digit, and then the end or a "-": "o3" and "o4-mini" pass, "o3x" and
// "o-1" do not.
bool isOpenAIReasoningSeriesID(std::string_view id) {
  if (id.size() < 2 || id[0] != 'o' || !isASCIIDigit(id[1])) return false;
  std::size_t i = 1;
  while (i < id.size() && isASCIIDigit(id[i])) ++i;
  return i == id.size() || id[i] == '-';
}

}  // namespace

// Looks at the first field alone, so "openai/gpt-5 (GPT 5)" gives "openai/gpt-5".
// ParseOpenCodeModels also calls this on lines within a block to find where the next model begins.
std::optional<std::string> ParseOpenCodeModelIDLine(std::string_view line) {
  const auto fields = base::Fields(line);
  if (fields.empty()) return std::nullopt;
  std::string_view first = fields.front();
  // Lines of a metadata block often start with a quote or a bracket and may hold a "/" in a value;
  // without this check they would pass for ids and cut the block short.
  if (first.front() == '"' || first.front() == '{' || first.front() == '[') return std::nullopt;
  if (first.find('/') == std::string_view::npos) return std::nullopt;
  // A heading in capitals is no id: an id holds a lower-case (ASCII) letter.
  if (std::none_of(first.begin(), first.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return std::string(first);
}

std::vector<Model> ParseOpenCodeModels(std::string_view output) {
  // All lines are split beforehand because the walk looks ahead for a block and may have to take
  // up again at a line it has already looked at.
  const std::vector<std::string_view> lines = splitLines(output);
  std::vector<Model> models;
  // Holds positions, not pointers, since `models` may move its elements when it grows.
  std::map<std::string, std::size_t, std::less<>> index;  // id to its first model
  std::size_t i = 0;
  while (i < lines.size()) {
    auto id = ParseOpenCodeModelIDLine(lines[i]);
    if (base::TrimSpace(lines[i]).empty() || !id) {
      ++i;
      continue;
    }
    std::size_t at;
    if (auto it = index.find(*id); it != index.end()) {
      at = it->second;  // what follows a repeated id goes to its first model
    } else {
      at = models.size();
      index.emplace(*id, at);
      models.push_back(MakeModel(*id, *id, beforeSlash(*id)));
    }
    // Blank lines may stand between an id and its block.
    std::size_t j = i + 1;
    while (j < lines.size() && base::TrimSpace(lines[j]).empty()) ++j;
    if (j >= lines.size() || !base::TrimSpace(lines[j]).starts_with("{")) {
      // There is no block, so the walk moves on by one line and the line that was looked at gets
      // its own turn as a possible id.
      ++i;
      continue;
    }
    // The block: untrimmed lines until they make a JSON value, or up to the
    // next id line, or to the end.
    std::string block;
    jsonDepth depth;
    bool complete = false;
    std::size_t k = j;
    for (; k < lines.size(); ++k) {
      // An id line inside an unfinished block means the block was cut off. `k` stays on that line,
      // so the outer loop reads it as the next model.
      if (k > j && ParseOpenCodeModelIDLine(lines[k])) break;
      // splitLines took the newlines out; they go back in so that the block is checked as it was
      // printed.
      if (k > j) block.push_back('\n');
      block.append(lines[k]);
      depth.feed(lines[k]);
      // The depth test comes first because validating the growing block after each line would read
      // its beginning again and again.
      if (depth.mayBeComplete() && base::ValidateJSON(block)) {
        complete = true;
        ++k;
        break;
      }
    }
    if (complete) annotateOpenCodeModelMetadata(models[at], block);
    // `k` is past the closing line, on the id line that cut the block off, or at the end. It is
    // beyond `i` in each case, so the loop moves forward.
    i = k;
  }
  return models;
}

// The two phrases count anywhere in the line, the three prefixes just at its start, so the caller
// has to trim first. Letter case does not matter.
bool IsPiDiscoveryNoise(std::string_view trimmed_line) {
  const std::string lower = lowerASCII(trimmed_line);
  // "No models available. Use /login ..." would otherwise read as the
  // model "No/models".
  return lower.find("no models match pattern") != std::string::npos ||
         lower.find("no models available") != std::string::npos || lower.starts_with("warning:") ||
         lower.starts_with("error:") || lower.starts_with("info:");
}

std::vector<Model> ParsePiModels(std::string_view output) {
  std::vector<Model> models;
  std::set<std::string, std::less<>> seen;
  eachLine(output, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || IsPiDiscoveryNoise(line)) return true;
    const auto fields = base::Fields(line);
    if (base::EqualFold(fields[0], "provider")) return true;  // the header
    std::string id;
    // Without ":" or "/" in the first field the line is a table row: "anthropic  claude-sonnet-4
    // 200k" gives "anthropic/claude-sonnet-4", and further columns are ignored. A lone word names
    // no model.
    if (fields[0].find_first_of(":/") == std::string_view::npos) {
      if (fields.size() < 2) return true;
      id = std::string(fields[0]) + "/" + std::string(fields[1]);
    } else {
      id = std::string(fields[0]);
      // Only the first colon becomes the slash: "openai:gpt-5" gives "openai/gpt-5", and
      // "xai:grok:4" gives "xai/grok:4".
      if (const std::size_t colon = id.find(':'); colon != std::string::npos) id[colon] = '/';
    }
    const std::size_t slash = id.find('/');
    // A slash at either end would leave the provider or the model name empty, as in "/abs/path" or
    // "trailing/".
    if (slash == std::string::npos || slash == 0 || slash + 1 == id.size() || seen.contains(id)) return true;
    seen.insert(id);
    models.push_back(MakeModel(id, id, id.substr(0, slash)));
    return true;
  });
  return models;
}

std::vector<Model> ParseAntigravityModels(std::string_view output) {
  std::vector<Model> models;
  std::set<std::string, std::less<>> seen;
  eachLine(output, [&](std::string_view raw) {
    std::string line(base::TrimSpace(raw));
    // The whole trimmed line is the id, inner blanks included, as in "claude sonnet 4". `insert`
    // reports whether the line is new, so a repeat is dropped and the first keeps its place.
    if (!line.empty() && seen.insert(line).second) models.push_back(MakeModel(line, line, "antigravity"));
    return true;
  });
  return models;
}

// The text has to start with an ASCII letter. Colons, blanks and bytes outside ASCII fail, which
// is how the table parsers drop headings ending in ":" and rows drawn with box characters.
bool IsOpenclawIdentifier(std::string_view s) {
  if (s.empty() || !isASCIILetter(s.front()) || s.back() == ':') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isASCIILetter(c) || isASCIIDigit(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

std::vector<Model> ParseCursorModels(std::string_view output) {
  std::vector<Model> models;
  std::set<std::string, std::less<>> seen;
  eachLine(output, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    // The blanks around the dash are part of the separator, so hyphens within an id survive:
    // "sonnet-4-thinking - Sonnet 4 Thinking" splits after "thinking".
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos || dash == 0) return true;
    std::string id(base::TrimSpace(line.substr(0, dash)));
    std::string_view rest = base::TrimSpace(line.substr(dash + 3));
    if (!IsOpenclawIdentifier(id) || seen.contains(id)) return true;
    seen.insert(id);
    // Searches the whole rest in lower case, so "(current, default)" counts and the name "Opus
    // Default" does not. More than one model can be marked.
    const bool is_default = rest.find("default") != std::string_view::npos;
    std::string_view label = rest;
    // Cuts a trailing note off the label: "GPT-5 (default)" becomes "GPT-5". A rest that starts
    // with the bracket, such as "(beta)", is kept whole, as nothing would be left of it.
    if (const std::size_t paren = rest.find('('); paren != std::string_view::npos && paren != 0) {
      label = base::TrimSpace(rest.substr(0, paren));
    }
    models.push_back(MakeModel(id, label.empty() ? id : std::string(label), "cursor", is_default));
    return true;
  });
  return models;
}

// nullopt means that the output is not such a listing; an empty vector means a proper listing
// without agents. Callers have to keep the two apart.
std::optional<std::vector<Model>> ParseOpenclawAgentsJSON(std::string_view output) {
  auto doc = base::ParseJSON(base::TrimSpace(output));
  if (!doc) return std::nullopt;  // empty output included
  // Points into `doc`, so the document has to stay alive until the entries are copied out.
  const Json* list = nullptr;
  if (doc->is_array()) {
    list = &*doc;
  } else if (doc->is_object()) {
    list = base::FindMember(*doc, "agents");
    if (list == nullptr || !list->is_array()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  struct Entry {
    std::string name, id, model;
  };
  std::vector<Entry> entries;
  for (const Json& e : *list) {
    RecordReader r(e);
    Entry entry;
    r.String("name", entry.name);
    r.String("id", entry.id);
    r.String("model", entry.model);
    // One entry of the wrong kind rejects the whole listing. That is why the entries are read in
    // full before the first model is made.
    if (!r.Ok()) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  std::vector<Model> models;
  std::set<std::string, std::less<>> seen;
  for (Entry& e : entries) {
    // Id and name stand in for each other: `{"name": "helper"}` gets the id "helper", and an entry
    // with an id alone uses it as its label. With neither, the entry is skipped.
    std::string id = e.id.empty() ? e.name : e.id;
    if (id.empty() || !seen.insert(id).second) continue;
    std::string label = e.name.empty() ? id : e.name;
    if (!e.model.empty()) label += " (" + e.model + ")";
    models.push_back(MakeModel(std::move(id), std::move(label), "openclaw"));
  }
  return models;
}

std::vector<Model> ParseOpenclawAgents(std::string_view output) {
  std::vector<Model> models;
  std::set<std::string, std::less<>> seen;
  eachLine(output, [&](std::string_view raw) {
    const auto fields = base::Fields(raw);
    if (fields.size() < 2) return true;
    std::string_view name = fields[0], model = fields[1];
    // Both columns have to look like identifiers, which drops drawn borders. Repeats are judged by
    // the agent's name alone, so a second "main" row with another model is ignored.
    if (!IsOpenclawIdentifier(name) || !IsOpenclawIdentifier(model) || seen.contains(name)) return true;
    seen.emplace(name);
    models.push_back(MakeModel(std::string(name), fmt::format("{} ({})", name, model), "openclaw"));
    return true;
  });
  return models;
}

std::vector<Model> ParseCodebuddyModels(std::string_view help) {
  std::string list;
  // Within the brackets the pattern accepts newlines too, so the list itself may be wrapped; the
  // trimming below removes what that leaves around an id.
  if (!re2::RE2::PartialMatch(help, codebuddyModelRe, &list)) return {};
  std::vector<Model> models;
  std::string_view rest = list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string id(base::TrimSpace(rest.substr(0, comma)));
    if (!id.empty()) {
      // `models.empty()` is worked out before the push, so the first id kept is the default, even
      // when blank items come before it.
      models.push_back(MakeModel(id, CodebuddyModelLabel(id), CodebuddyModelProvider(id), models.empty()));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return models;
}

// Prefixes are compared with case: "glm-4.6" gives "zhipu" but "GLM-4.6" gives "". An empty result
// means that the provider is not known.
std::string CodebuddyModelProvider(std::string_view id) {
  struct Prefix {
    std::string_view prefix, provider;
  };
  constexpr Prefix kPrefixes[] = {
      {"claude-", "anthropic"}, {"gemini-", "google"}, {"gpt-", "openai"}, {"glm-", "zhipu"},
      {"minimax-", "minimax"},  {"kimi-", "kimi"},     {"hy", "hunyuan"},  {"deepseek-", "deepseek"},
  };
  for (const Prefix& p : kPrefixes) {
    if (!id.starts_with(p.prefix)) continue;
    // "hy" only before a digit: hy3, hy2-turbo.
    if (p.prefix == "hy" && !(id.size() > 2 && isASCIIDigit(id[2]))) continue;
    return std::string(p.provider);
  }
  return "";
}

std::string CodebuddyModelLabel(std::string_view id) {
  std::string out;
  bool first = true;
  for (;;) {
    const std::size_t dash = id.find('-');
    std::string part(id.substr(0, dash));
    // These three words go to capitals as a whole; in other words just a leading a to z is raised.
    // So "deepseek-v3-2-volc-ioa" reads "Deepseek V3 2 Volc IOA".
    if (base::EqualFold(part, "gpt") || base::EqualFold(part, "glm") || base::EqualFold(part, "ioa")) {
      part = upperASCII(part);
    } else if (!part.empty() && part[0] >= 'a' && part[0] <= 'z') {
      part[0] = static_cast<char>(part[0] - 'a' + 'A');
    }
    // Asks for the first part, not for an empty `out`, so that empty parts keep their blank:
    // "-lead" gives " Lead" and "gpt--x" gives "GPT  X".
    if (!first) out.push_back(' ');
    out += part;
    first = false;
    if (dash == std::string_view::npos) break;
    id.remove_prefix(dash + 1);
  }
  return out;
}

// The hyphen belongs to the prefix, so a bare "grok" gives "". The o-series has no fixed prefix
// and needs its own check.
std::string InferCopilotProvider(std::string_view id) {
  if (id.starts_with("gpt-") || isOpenAIReasoningSeriesID(id)) return "openai";
  if (id.starts_with("claude-")) return "anthropic";
  if (id.starts_with("gemini-")) return "google";
  if (id.starts_with("grok-")) return "xai";
  return "";
}

}  // namespace corvane::agent
