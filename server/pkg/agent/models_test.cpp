// The model catalogue's parsers, labels and JSON forms, on texts as the
// agent programs print them.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/catalogue.h"
#include "server/pkg/base/json.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "id label=... provider=... default levels=a:A,b:B/default", the parts that
// are set.
std::string Brief(const Model& m) {
  // The label is written just when it differs from the id, so an expectation without "label=" also
  // asserts that the two are equal.
  std::string s = m.ID;
  if (m.Label != m.ID) s += " label=" + m.Label;
  if (!m.Provider.empty()) s += " provider=" + m.Provider;
  if (m.Default) s += " default";
  // "levels=" appears as soon as Thinking is set, even with an empty list. An expectation without
  // it therefore asserts that the pointer is null, not merely that there are no levels.
  if (m.Thinking) {
    s += " levels=";
    for (std::size_t i = 0; i < m.Thinking->SupportedLevels.size(); ++i) {
      const ThinkingLevel& l = m.Thinking->SupportedLevels[i];
      if (i > 0) s += ",";
      s += l.Value + ":" + l.Label;
      if (!l.Description.empty()) s += "(" + l.Description + ")";
    }
    if (!m.Thinking->DefaultLevel.empty()) s += "/" + m.Thinking->DefaultLevel;
  }
  return s;
}

// Flat strings let one matcher check content, order and number of the models, and make a failure
// readable.
std::vector<std::string> Briefs(const std::vector<Model>& models) {
  std::vector<std::string> out;
  for (const Model& m : models) out.push_back(Brief(m));
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// that. Binary mode keeps the line ends as they are in the file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OpenCodeModels, CapturedVerboseListing) {
  const std::string text = ReadFile(OPENCODE_MODELS_VERBOSE);
  // Stops here when the listing could not be read; otherwise the failure below would look like a
  // fault of the parser.
  ASSERT_FALSE(text.empty());
  // The levels stand in the order of the rank table, and xhigh shows its special label "Extra
  // high" where title case would give "Xhigh".
  const std::string all5 = " levels=low:Low,medium:Medium,high:High,xhigh:Extra high,max:Max";
  // A model may offer a subset: medium and xhigh are absent here and the gaps are not filled.
  // Entries below with neither suffix expect no Thinking at all.
  const std::string three = " levels=low:Low,high:High,max:Max";
  EXPECT_THAT(
      Briefs(ParseOpenCodeModels(text)),
      ElementsAre("opencode/beam-free provider=opencode" + all5, "opencode/big-pickle provider=opencode",
                  "opencode/deepseek-v4.1-flash-free provider=opencode" + three,
                  "opencode/flint-40b-free provider=opencode" + all5,
                  "opencode/glm-5.3-flash-free provider=opencode" + three,
                  "opencode/mimo-v2.6-flash-free provider=opencode", "opencode/nemotron-3-ultra-free provider=opencode",
                  "opencode/nemotron-3.5-lightning-free provider=opencode",
                  "opencode/nemotron-3.5-super-vl-free provider=opencode levels=none:None,minimal:Minimal,"
                  "low:Low,medium:Medium,high:High,xhigh:Extra high"));
}

// The cases cover where a block starts and ends and which variants become levels. In the cut-off
// case the block opens on the second line and the id "p/b" stands on the fourth: the parser drops
// the unfinished block, keeps p/a without levels, and goes on at p/b, which still gets "high".
TEST(OpenCodeModels, Blocks) {
  struct Case {
    std::string name, text;
    // In the form that Brief writes. An empty list means that the text gives no model, which is
    // not the same as a model without levels.
    std::vector<std::string> want;
  } cases[] = {
      {"a block after a blank line, spread over lines; a disabled variant left out",
       "openai/gpt-5\n"
       "\n"
       "  {\n"
       "    \"reasoning\": false,\n"
       "    \"variants\": {\"high\": {}, \"low\": {},\n"
       "      \"max\": {\"disabled\": true}}\n"
       "  }\n",
       {"openai/gpt-5 provider=openai levels=low:Low,high:High"}},
      {"plain id lines",
       "anthropic/claude-sonnet-4\nopenai/gpt-5 (GPT 5)\n\n",
       {"anthropic/claude-sonnet-4 provider=anthropic", "openai/gpt-5 provider=openai"}},
      {"a heading in capitals and a block that follows no id",
       "OPENAI/MODELS\n{\"reasoning\": true, \"variants\": {\"low\": {}}}\nx/y\n",
       {"x/y provider=x"}},
      {"no '/', or a quote or bracket first: no id", "gpt-5\n\"a/b\"\n[a/b]\n{a/b}\n", {}},
      {"known keys by rank, the others after in byte order, '-' as a blank",
       "p/m\n{\"reasoning\": true, \"variants\": {\"deep-think\": {}, \"auto\": {}, \"high\": {}, \"\": {}, "
       "\"minimal\": {}}}\n",
       {"p/m provider=p levels=minimal:Minimal,high:High,auto:Auto,deep-think:Deep Think"}},
      {"reasoning false and variants that do not look like reasoning",
       "p/m\n{\"reasoning\": false, \"variants\": {\"fast\": {\"disabled\": false}}}\n",
       {"p/m provider=p"}},
      {"an effort or a thinking value makes them look like reasoning",
       "p/a\n{\"variants\": {\"fast\": {\"reasoningEffort\": \"low\"}}}\n"
       "p/b\n{\"variants\": {\"deep\": {\"thinking\": {\"budget\": 10}}}}\n",
       {"p/a provider=p levels=fast:Fast", "p/b provider=p levels=deep:Deep"}},
      {"every variant disabled: no levels",
       "p/m\n{\"reasoning\": true, \"variants\": {\"low\": {\"disabled\": true}}}\n",
       {"p/m provider=p"}},
      {"a block cut off by the next id line: the walk goes on there",
       "p/a\n{\"reasoning\": true,\n\"variants\": {\"low\": {}}\np/b\n{\"reasoning\": true, \"variants\": {\"high\": "
       "{}}}\n",
       {"p/a provider=p", "p/b provider=p levels=high:High"}},
      {"a block that never closes", "p/a\n{\"reasoning\": true, \"variants\": {\"low\": {}}\n", {"p/a provider=p"}},
      {"a member of the wrong type spoils the block",
       "p/a\n{\"reasoning\": \"yes\", \"variants\": {\"low\": {}}}\n"
       "p/b\n{\"variants\": {\"low\": {\"disabled\": 1}}}\n",
       {"p/a provider=p", "p/b provider=p"}},
      {"a repeated id's block goes to its first model",
       "p/a\np/b\np/a\n{\"reasoning\": true, \"variants\": {\"max\": {}}}\n",
       {"p/a provider=p levels=max:Max", "p/b provider=p"}},
      {"a brace inside a string does not end the block early",
       "p/a\n{\"name\": \"}{\",\n\"reasoning\": true, \"variants\": {\"low\": {}}}\n",
       {"p/a provider=p levels=low:Low"}},
  };
  for (const Case& c : cases) {
    // The comparison does not say which case it belongs to; the trace adds the name to a failure
    // message.
    SCOPED_TRACE(c.name);
    // The vectors have to agree in order and length too. EXPECT lets the loop go on, so one run
    // shows all failing cases.
    EXPECT_EQ(Briefs(ParseOpenCodeModels(c.text)), c.want);
  }
}

// Both spellings and the noise between them. The second "anthropic  claude-sonnet-4" is a repeat
// even though its context column is missing, since the id is built from the first two fields.
// "lonely" has no second field, and "/abs/path" and "trailing/" have an empty half. In
// "xai:grok:4" the second colon stays.
TEST(PiModels, Lines) {
  EXPECT_THAT(Briefs(ParsePiModels("provider   model            context\n"
                                   "anthropic  claude-sonnet-4  200k\n"
                                   "openai:gpt-5\n"
                                   "Warning: models.json is stale\n"
                                   "google/gemini-2.5-pro extra\n"
                                   "anthropic  claude-sonnet-4\n"
                                   "lonely\n"
                                   "/abs/path\n"
                                   "trailing/\n"
                                   "error: x\n"
                                   "INFO: y\n"
                                   "No models match pattern \"zz\"\n"
                                   "\n"
                                   "xai:grok:4\n")),
              ElementsAre("anthropic/claude-sonnet-4 provider=anthropic", "openai/gpt-5 provider=openai",
                          "google/gemini-2.5-pro provider=google", "xai/grok:4 provider=xai"));
}

TEST(PiModels, NoModelsAvailableIsNoise) {
  // What pi says without a login: not the model "No/models".
  EXPECT_THAT(ParsePiModels("No models available. Use /login to sign in, or set an API key.\n"), IsEmpty());
  // The phrase counts anywhere in the line, here after another word, and in lower case as well.
  EXPECT_TRUE(IsPiDiscoveryNoise("warning: no models available"));
  // A plain id must not be taken for noise, or the listing would lose models.
  EXPECT_FALSE(IsPiDiscoveryNoise("openai/gpt-5"));
}

// Lines are compared after trimming, so the padded first "gemini-3-pro" and the bare one at the
// end are the same model. Blanks within a line belong to the id.
TEST(AntigravityModels, EveryNewLineIsAModel) {
  EXPECT_THAT(Briefs(ParseAntigravityModels("  gemini-3-pro  \n\nclaude sonnet 4\ngemini-3-pro\n")),
              ElementsAre("gemini-3-pro provider=antigravity", "claude sonnet 4 provider=antigravity"));
}

// Two models may both be marked as default. "bare -" and " - no id" lose an outer blank in the
// trimming and so no longer hold the separator " - ". "1st" fails as an identifier, the second
// "gpt-5" is a repeat, and "Opus Default" is no mark because of its capital.
TEST(CursorModels, Lines) {
  EXPECT_THAT(Briefs(ParseCursorModels("Available models\n"
                                       "\n"
                                       "auto - Auto  (current, default)\n"
                                       "gpt-5 - GPT-5 (default)\n"
                                       "sonnet-4-thinking - Sonnet 4 Thinking\n"
                                       "grok - (beta)\n"
                                       "bare -\n"
                                       " - no id\n"
                                       "1st - starts with a digit\n"
                                       "gpt-5 - again\n"
                                       "opus - Opus Default\n")),
              ElementsAre("auto label=Auto provider=cursor default", "gpt-5 label=GPT-5 provider=cursor default",
                          "sonnet-4-thinking label=Sonnet 4 Thinking provider=cursor",
                          "grok label=(beta) provider=cursor", "opus label=Opus Default provider=cursor"));
}

TEST(OpenclawModels, Identifiers) {
  // The slash and the dot have to pass, since the same check is used for model names such as
  // "anthropic/claude-sonnet-4.5".
  for (std::string_view ok : {"a", "main", "anthropic/claude-sonnet-4.5", "a_b-c.d"})
    EXPECT_TRUE(IsOpenclawIdentifier(ok)) << ok;
  // A colon fails at the end and in the middle alike, and "ä" fails because its bytes are not
  // ASCII letters.
  for (std::string_view bad : {"", "1a", "-a", "a:", "a b", "a:b", "ä"}) EXPECT_FALSE(IsOpenclawIdentifier(bad)) << bad;
}

// In the first case "Main" gives label and model, "helper" has just a name, which becomes its id,
// the second "main" is a repeat, and the entry with both members empty is skipped. The last, "x",
// has an empty model and so gets no brackets.
TEST(OpenclawModels, AgentJSON) {
  struct Case {
    std::string name, text;
    // nullopt expects the text to be refused; an empty vector expects it to be accepted as a
    // listing without agents. Text that is a table rather than JSON belongs to the first kind.
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"an array", R"([{"id": "main", "name": "Main", "model": "anthropic/claude"}, {"name": "helper"},
                       {"id": "main"}, {"id": "", "name": ""}, {"id": "x", "model": ""}])",
       std::vector<std::string>{"main label=Main (anthropic/claude) provider=openclaw", "helper provider=openclaw",
                                "x provider=openclaw"}},
      {"an object's agents", R"(  {"agents": [{"name": "a", "model": "m"}], "count": 1}  )",
       std::vector<std::string>{"a label=a (m) provider=openclaw"}},
      {"no agents at all", R"({"agents": []})", std::vector<std::string>{}},
      {"an empty array", "[]", std::vector<std::string>{}},
      {"blank", "  \n", std::nullopt},
      {"text", "main  anthropic/claude", std::nullopt},
      {"an object without agents", R"({"list": []})", std::nullopt},
      {"agents not an array", R"({"agents": {}})", std::nullopt},
      {"an entry of the wrong type", R"([{"id": 5}])", std::nullopt},
      {"a number", "5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOpenclawAgentsJSON(c.text);
    // Has to be an ASSERT: past this point both sides hold a value or neither does, which makes
    // reading `*c.want` below valid. A mismatch ends the whole test, so later cases do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(Briefs(*got), *c.want);
    }
  }
}

// "solo" has one field, the drawn row starts with a box character, and "bad:" ends in a colon, so
// none of them is an agent. The second "main" does not replace the model of the first. The
// "(default)" column is ignored and marks nothing.
TEST(OpenclawModels, TextTable) {
  EXPECT_THAT(Briefs(ParseOpenclawAgents("main   anthropic/claude-sonnet-4   (default)\n"
                                         "solo\n"
                                         "│ box │ drawn │\n"
                                         "helper openai/gpt-5\n"
                                         "main   other\n"
                                         "bad:  openai/gpt-5\n")),
              ElementsAre("main label=main (anthropic/claude-sonnet-4) provider=openclaw",
                          "helper label=helper (openai/gpt-5) provider=openclaw"));
}

TEST(CodebuddyModels, HelpText) {
  // The list holds an empty item between two commas, which must give no model, and a later option
  // has a bracketed list of its own, which must not be mixed in.
  const std::string help =
      "Usage: codebuddy [options]\n"
      "  --model <model>   Model for the session. Currently supported: (glm-4.6, hy3-preview, , "
      "deepseek-v3-2-volc-ioa)\n"
      "  --effort <level>  Reasoning effort (low, high)\n";
  // The default mark goes to the first id of the list. "hy3-preview" shows the "hy" prefix
  // accepted because a digit follows it.
  EXPECT_THAT(
      Briefs(ParseCodebuddyModels(help)),
      ElementsAre("glm-4.6 label=GLM 4.6 provider=zhipu default", "hy3-preview label=Hy3 Preview provider=hunyuan",
                  "deepseek-v3-2-volc-ioa label=Deepseek V3 2 Volc IOA provider=deepseek"));
  // "." does not cross a line.
  EXPECT_THAT(ParseCodebuddyModels("--model <model>  Model\nCurrently supported: (a, b)\n"), IsEmpty());
  // A help text without the option gives an empty list, not an error.
  EXPECT_THAT(ParseCodebuddyModels("no model option here"), IsEmpty());
}

// Label and provider treat case differently: "GLM-4.6" gets the same label as "glm-4.6" but no
// provider. "hyper-x" and "hy" begin like a known family without the digit that it needs. "gpt--x"
// and "-lead" pin down that each empty part still costs a blank.
TEST(CodebuddyModels, LabelsAndProviders) {
  struct Case {
    std::string id, label, provider;
  } cases[] = {
      {"claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic"},
      {"gemini-3.1-pro", "Gemini 3.1 Pro", "google"},
      {"gpt-5.5", "GPT 5.5", "openai"},
      {"GLM-4.6", "GLM 4.6", ""},
      {"glm-4.6", "GLM 4.6", "zhipu"},
      {"minimax-m2", "Minimax M2", "minimax"},
      {"kimi-k2", "Kimi K2", "kimi"},
      {"hy3-preview", "Hy3 Preview", "hunyuan"},
      {"hyper-x", "Hyper X", ""},
      {"hy", "Hy", ""},
      {"deepseek-v3-2-volc-ioa", "Deepseek V3 2 Volc IOA", "deepseek"},
      {"gpt--x", "GPT  X", "openai"},
      {"-lead", " Lead", ""},
      {"o3", "O3", ""},
  };
  // No trace is needed in this loop, as the id is written into each message.
  for (const Case& c : cases) {
    EXPECT_EQ(CodebuddyModelLabel(c.id), c.label) << c.id;
    EXPECT_EQ(CodebuddyModelProvider(c.id), c.provider) << c.id;
  }
}

// The near misses matter most: "o" has no digit, "o3x" has a letter straight after it, "o-1" has
// the hyphen too early, and "grok" lacks the hyphen of its prefix. An unknown family such as
// "llama-4" gives an empty provider, not a guess.
TEST(CopilotModels, InferredProvider) {
  struct Case {
    std::string id, provider;
  } cases[] = {
      {"gpt-5", "openai"},
      {"o3", "openai"},
      {"o4-mini", "openai"},
      {"o", ""},
      {"o3x", ""},
      {"o-1", ""},
      {"claude-opus-4.7", "anthropic"},
      {"gemini-2.5-pro", "google"},
      {"grok-4", "xai"},
      {"grok", ""},
      {"llama-4", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InferCopilotProvider(c.id), c.provider) << c.id;
}

// Ids and names are expected trimmed, and a blank member gives way to its other spelling: a
// modelId of " " yields to the model_id "snake". The name "Unknown" is replaced by the id, a
// second "auto" is dropped, and ":odd" gets no provider as nothing stands before its colon. A
// current model that is not in the list, "z", marks none and is not added.
TEST(ACPSessionModels, Result) {
  struct Case {
    std::string name, result;
    std::vector<std::string> want;
  } cases[] = {
      {"camel case",
       R"({"sessionId": "S", "models": {"currentModelId": " anthropic:claude-4 ", "availableModels": [
           {"modelId": "anthropic:claude-4", "name": " Claude 4 "}, {"modelId": "auto", "name": "Unknown"},
           {"modelId": " ", "model_id": "snake", "name": ""}, {"modelId": "auto"}, {"modelId": ""},
           {"modelId": ":odd"}]}})",
       {"anthropic:claude-4 label=Claude 4 provider=anthropic default", "auto", "snake", ":odd"}},
      {"snake case under available_models, with availableModels empty",
       R"({"models": {"availableModels": [], "current_model_id": "b", "available_models": [
           {"model_id": "a", "name": "A"}, {"model_id": "b"}]}})",
       {"a label=A", "b default"}},
      {"currentModelId blank: current_model_id",
       R"({"models": {"currentModelId": "  ", "current_model_id": "a", "availableModels": [{"modelId": "a"}]}})",
       {"a default"}},
      {"the current model among none",
       R"({"models": {"currentModelId": "z", "availableModels": [{"modelId": "a"}]}})",
       {"a"}},
      {"no models member", R"({"sessionId": "S"})", {}},
      {"not JSON", "{", {}},
      {"a member of the wrong type", R"({"models": {"availableModels": [{"modelId": 5}]}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Results that cannot be read are expected to give an empty list, just like a result without
    // models, so callers cannot tell the two apart.
    EXPECT_EQ(Briefs(ParseACPSessionNewModels(c.result)), c.want);
  }
  // The word is matched without regard to case or outer blanks, and the fallback id takes its
  // place.
  EXPECT_EQ(ACPModelLabel(" UNKNOWN ", "id"), "id");
  EXPECT_EQ(ACPModelLabel("", "id"), "id");
  // Just the bare word counts as no name; a longer name that begins with it is kept.
  EXPECT_EQ(ACPModelLabel("unknown model", "id"), "unknown model");
}

// A letter is raised at the start and after a blank, "-" or ".", but not after "_" or a digit. The
// last two inputs hold the two UTF-8 bytes of "é": it counts as part of the word, so the "z" after
// it stays small, and it is not raised itself at the start.
TEST(Thinking, TitleCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ultra", "Ultra"},
      {"extra high", "Extra High"},
      {"x-high", "X-High"},
      {"foo_bar", "Foo_bar"},
      {"9lives", "9lives"},
      {"a.b", "A.B"},
      {"ALREADY", "ALREADY"},
      {"a\xc3\xa9z", "A\xc3\xa9z"},
      {"\xc3\xa9-b", "\xc3\xa9-B"},
  };
  for (const Case& c : cases) EXPECT_EQ(TitleCase(c.in), c.want) << c.in;
}

TEST(Thinking, EffortHelpLines) {
  const std::string claude =
      "  --model <model>        Model for the session\n"
      "  --effort <level>       Effort level for the session (low,  medium , high, ultra, high)\n";
  // The items come back trimmed and in the order of the text, with the repeated "high" still
  // there: this step does not remove repeats.
  EXPECT_THAT(ParseClaudeEffortHelp(claude), ElementsAre("low", "medium", "high", "ultra", "high"));
  // An empty item between commas is dropped, and the list is found without a "<level>" before it.
  EXPECT_THAT(ParseClaudeEffortHelp("--effort (low,,max)"), ElementsAre("low", "max"));
  // A bracketed list that belongs to another option must not be read as efforts.
  EXPECT_THAT(ParseClaudeEffortHelp("--model <m> (a, b)\n"), IsEmpty());
  // CodeBuddy's pattern takes any text before the list.
  EXPECT_THAT(ParseClaudeEffortHelp("--effort <level>  Reasoning effort (low, high)"), IsEmpty());
  // The same text that the Claude parser refuses just above: the two programs word their help
  // differently, so their patterns cannot be swapped.
  EXPECT_THAT(ParseCodebuddyEffortHelp("--effort <level>  Reasoning effort (low, high)"), ElementsAre("low", "high"));
}

// The levels that a program offers are cut down to those the model takes. Of the same six, the
// haiku id keeps low to high, the sonnet id also max but not xhigh, and the fable id all of them.
TEST(Thinking, ClaudeProjection) {
  const std::vector<std::string> all = {"low", "medium", "high", "xhigh", "max", "ultra"};
  // Joins value and label and leaves the description out, so this test says nothing about
  // descriptions.
  auto values = [](const std::vector<ThinkingLevel>& levels) {
    std::vector<std::string> out;
    for (const ThinkingLevel& l : levels) out.push_back(l.Value + ":" + l.Label);
    return out;
  };
  EXPECT_THAT(values(ProjectClaudeLevels(all, "claude-haiku-4-5-20251001")),
              ElementsAre("low:Low", "medium:Medium", "high:High"));
  EXPECT_THAT(values(ProjectClaudeLevels(all, "claude-sonnet-4-6")),
              ElementsAre("low:Low", "medium:Medium", "high:High", "max:Max"));
  EXPECT_THAT(values(ProjectClaudeLevels(all, "claude-fable-5")),
              ElementsAre("low:Low", "medium:Medium", "high:High", "xhigh:Extra high", "max:Max", "ultra:Ultra"));
  // When nothing offered suits the model, the result is empty; no level is put in its place.
  EXPECT_THAT(ProjectClaudeLevels({"ultra"}, "claude-opus-4-8"), IsEmpty());
}

// Entries without a slug or without a usable effort must not reach the map, which rules out
// "no-levels" and "blank-efforts". Within gpt-5.5 the empty effort is skipped and the unknown
// "turbo" is kept with a title-case label. For the slug that comes twice the later entry wins, so
// "low" is gone.
TEST(Thinking, CodexDebugModels) {
  const std::string out = R"({"models": [
      {"slug": "gpt-5.5", "default_reasoning_level": "medium", "supported_reasoning_levels": [
          {"effort": "minimal", "description": "Fastest"}, {"effort": ""}, {"effort": "xhigh"}, {"effort": "turbo"}]},
      {"slug": "", "supported_reasoning_levels": [{"effort": "low"}]},
      {"slug": "no-levels", "supported_reasoning_levels": []},
      {"slug": "blank-efforts", "supported_reasoning_levels": [{"effort": ""}]},
      {"slug": "no-default", "supported_reasoning_levels": [{"effort": "none"}]},
      {"slug": "twice", "supported_reasoning_levels": [{"effort": "low"}]},
      {"slug": "twice", "default_reasoning_level": "high", "supported_reasoning_levels": [{"effort": "high"}]}],
    "other": 1})";
  ThinkingMap map = ParseCodexDebugModels(out);
  std::vector<std::string> got;
  for (const auto& [id, t] : map) {
    Model m;
    m.ID = id;
    // The label is set equal to the id so that Brief leaves it out and the expectations show just
    // the levels.
    m.Label = id;
    m.Thinking = t;
    got.push_back(Brief(m));
  }
  // The text after the slash is the default level. It is passed on as given: "medium" is expected
  // here although gpt-5.5 does not list it among its levels. ElementsAre also fixes the order in
  // which the map is walked.
  EXPECT_THAT(got, ElementsAre("gpt-5.5 levels=minimal:Minimal(Fastest),xhigh:Extra high,turbo:Turbo/medium",
                               "no-default levels=none:None", "twice levels=high:High/high"));
  EXPECT_THAT(ParseCodexDebugModels("not json"), IsEmpty());
  // One member of the wrong kind empties the whole result, as with a text that is no JSON.
  EXPECT_THAT(ParseCodexDebugModels(R"({"models": [{"slug": 5}]})"), IsEmpty());
  EXPECT_THAT(ParseCodexDebugModels(R"({"models": {}})"), IsEmpty());
}

TEST(ModelJSON, EmptyMembersAreLeftOut) {
  Model bare;
  bare.ID = "a";
  bare.Label = "A";
  Model full = bare;
  full.Provider = "p";
  full.Default = true;
  full.Thinking = std::make_shared<const ModelThinking>(
      ModelThinking{{ThinkingLevel{"low", "Low", ""}, ThinkingLevel{"high", "High", "Deep <&>"}}, "low"});
  // Thinking is set here but holds no levels. It has to stay in the output with an empty
  // "supported_levels", unlike a null pointer, which leaves the member out.
  Model no_levels = bare;
  no_levels.Thinking = std::make_shared<const ModelThinking>();
  EXPECT_EQ(base::WriteJSON(ToJSON(std::vector<Model>{bare, full, no_levels})),
            R"([{"id":"a","label":"A"},{"default":true,"id":"a","label":"A","provider":"p","thinking":{)"
            R"("default_level":"low","supported_levels":[{"label":"Low","value":"low"},)"
            R"({"description":"Deep \u003c\u0026\u003e","label":"High","value":"high"}]}},)"
            R"({"id":"a","label":"A","thinking":{"supported_levels":[]}}])");
  // An empty list has to be written as an array, not as null, so that readers can walk it without
  // a special case.
  EXPECT_EQ(base::WriteJSON(ToJSON(std::vector<Model>{})), "[]");
}

}  // namespace
}  // namespace corvane::agent
