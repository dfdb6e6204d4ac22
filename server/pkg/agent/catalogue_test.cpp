// The model catalogue against real child processes: fake listing programs
// (scripts that answer each argument list as the test set it and log every
// call), and the fake ACP agent for discovery over the protocol. The caches
// are per process: each test starts them empty and moves their clock to
// make entries expire.
#include "server/pkg/agent/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/child.h"
#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/json.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeLister;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempDir;

// "id:levels/default" per model ("id" alone without levels).
std::vector<std::string> Levels(const std::vector<Model>& models) {
  std::vector<std::string> out;
  for (const Model& m : models) {
    std::string s = m.ID;
    // A model without a thinking entry gives its bare id, while one with levels but no default
    // ends in a slash, as in "o3:minimal/". The two cases therefore stay distinguishable in the
    // expectations.
    if (m.Thinking) {
      s += ":";
      for (std::size_t i = 0; i < m.Thinking->SupportedLevels.size(); ++i) {
        s += (i > 0 ? "," : "") + m.Thinking->SupportedLevels[i].Value;
      }
      s += "/" + m.Thinking->DefaultLevel;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> IDs(const std::vector<Model>& models) {
  std::vector<std::string> out;
  for (const Model& m : models) out.push_back(m.ID);
  return out;
}

// Limits and caches are process-wide, so they are restored on both sides of each test: a test that
// shortened the limits or filled a cache does not affect the next one. The fake programs live in
// dir_, which comes first in PATH.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCatalogueCachesForTesting();
    SetCatalogueLimitsForTesting(CatalogueLimits{});
    // The listings use this directory's program names as defaults.
    env_.Set("PATH", dir_.path() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    ResetCatalogueCachesForTesting();
    SetCatalogueLimitsForTesting(CatalogueLimits{});
  }

  std::vector<Model> List(std::string_view type, std::string_view path,
                          const base::Context& ctx = base::Context::Background()) {
    auto got = ListModels(ctx, type, path);
    // A failed listing is recorded as a test failure, but the helper still returns an empty list,
    // so the caller's later checks run too. The error is read only when the expectation fails.
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got ? *got : std::vector<Model>{};
  }

  void ShortenLimits() {
    // Starts from the defaults, so the two ACP limits keep their 15 s and 12 s; only the probes
    // and listings drop to 300 ms.
    CatalogueLimits l;
    l.probe = l.codebuddy_help = l.opencode = l.pi = l.antigravity = l.cursor = l.openclaw = 300ms;
    SetCatalogueLimitsForTesting(l);
  }

  TempDir dir_;
  testing::ScopedEnv env_;
};

// Lists only low and high, so levels read from this text cannot be confused with the low, medium,
// high fallback.
const char* const kClaudeHelp =
    "Usage: claude [options]\n"
    "  --effort <level>    Effort level for the session (low, high)\n";

TEST_F(Catalogue, ClaudeLevelsComeFromItsHelpOncePerVersion) {
  FakeLister claude(dir_, "claude");
  claude.On("--version", "2.1.0 (Claude Code)\n");
  claude.On("--help", "", kClaudeHelp);  // on standard error: both streams count

  const std::vector<Model> first = List("claude", "");
  // The default is medium although the help text does not offer it: the default level is not taken
  // from the listed values.
  EXPECT_THAT(Levels(first), Each(EndsWith(":low,high/medium")));
  EXPECT_EQ(IDs(first), IDs(ClaudeStaticModels()));
  EXPECT_TRUE(first[0].Default);
  EXPECT_EQ(first[0].Thinking->SupportedLevels[1].Label, "High");

  // A hit still asks for the version; the levels are shared, not rebuilt.
  const std::vector<Model> second = List("claude", "");
  // Compares the shared pointers, not their contents, so a rebuilt map with equal levels would
  // fail here.
  EXPECT_EQ(second[0].Thinking, first[0].Thinking);
  EXPECT_EQ(claude.Calls("--version"), 2);
  EXPECT_EQ(claude.Calls("--help"), 1);

  // An upgrade is a new key.
  claude.On("--version", "2.2.0 (Claude Code)\n");
  claude.On("--help", "--effort <level> Effort level (low, medium, high, max)\n");
  // The new version misses the cache and the new help text is read; this model accepts all four
  // listed levels.
  EXPECT_THAT(Levels(List("claude", "")), Contains("claude-sonnet-4-6:low,medium,high,max/medium"));
  EXPECT_EQ(claude.Calls("--help"), 2);

  // So is another path, and the expiry after 10 minutes.
  FakeLister other(dir_, "claude-other");
  other.On("--version", "2.2.0\n");
  (void)List("claude", other.path());
  EXPECT_EQ(other.Calls("--help"), 1);
  // An entry is still valid at exactly its expiry time, hence the extra second past ten minutes.
  AdvanceCatalogueClockForTesting(10min + 1s);
  (void)List("claude", "");
  EXPECT_EQ(claude.Calls("--help"), 3);
  // Four listings of the default program gave four version probes; the listing through the other
  // path is counted by its own fake.
  EXPECT_EQ(claude.Calls("--version"), 4);
}

TEST_F(Catalogue, ClaudeFallbacks) {
  // The same superset gives different levels per model: haiku stops at high, the sonnet entries
  // add max but not xhigh, and the rest have all five.
  const std::vector<std::string> full = {
      "claude-sonnet-4-6:low,medium,high,max/medium",     "claude-fable-5:low,medium,high,xhigh,max/medium",
      "claude-opus-4-8:low,medium,high,xhigh,max/medium", "claude-opus-4-7:low,medium,high,xhigh,max/medium",
      "claude-haiku-4-5-20251001:low,medium,high/medium", "claude-opus-4-6:low,medium,high,xhigh,max/medium",
      "claude-sonnet-4-5:low,medium,high,max/medium",
  };
  struct Case {
    std::string name;
    std::function<void(const FakeLister&)> set;
    std::vector<std::string> want;  // empty: low, medium, high for all
  } cases[] = {
      {"a help text without --effort: the full superset, projected",
       [](const FakeLister& c) { c.On("--help", "Usage: claude\n"); }, full},
      {"a failing help command",
       [](const FakeLister& c) {
         // The text is valid and would give low and high, but the exit status of 1 makes it
         // unusable, so the three fallback levels are expected instead. CodeBuddy's help is
         // treated differently: its text counts despite a failure.
         c.On("--help", kClaudeHelp);
         c.Fail("--help", 1);
       },
       {}},
      {"no version and a hanging help command: killed at the limit",
       [](const FakeLister& c) {
         // A failed version probe does not stop the lookup; the help command is still tried, under
         // an empty version.
         c.Fail("--version", 1);
         c.Hang("--help");
       },
       {}},
  };
  // Without this the hanging help command would hold the test for the default probe limit of 15 s.
  ShortenLimits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Levels kept from an earlier case must not answer for this one.
    ResetCatalogueCachesForTesting();
    TempDir dir;
    FakeLister claude(dir, "claude");
    c.set(claude);
    std::vector<std::string> want = c.want;
    // Built from the current static list, so the expectation follows when a model is added to it.
    if (want.empty()) {
      for (const std::string& id : IDs(ClaudeStaticModels())) want.push_back(id + ":low,medium,high/medium");
    }
    EXPECT_EQ(Levels(List("claude", claude.path())), want);
  }
  // The program missing: the fallback too, and nothing fails.
  ResetCatalogueCachesForTesting();
  EXPECT_THAT(Levels(List("claude", "/nonexistent/claude")), Each(EndsWith(":low,medium,high/medium")));
}

TEST_F(Catalogue, CodexLevelsFromItsBundledList) {
  FakeLister codex(dir_, "codex");
  codex.On("--version", "codex-cli 0.50.0\n");
  // One line of well over a megabyte: read whole.
  std::string pad(1536 * 1024, 'x');
  // The warning goes to standard error; the levels below are found only if it stays out of the
  // JSON. The description carries 1536 * 1024 = 1572864 bytes, and its full size is checked
  // further down.
  codex.On("debug models --bundled",
           R"({"models": [{"slug": "gpt-5.5", "default_reasoning_level": "high", "supported_reasoning_levels": [)"
           R"({"effort": "low", "description": "Quick"}, {"effort": "high", "description": ")" +
               pad + R"("}]}, {"slug": "o3", "supported_reasoning_levels": [{"effort": "minimal"}]}]})" + "\n",
           "warning: noise on standard error\n");
  const std::vector<Model> models = List("codex", "");
  // The models and their order come from the built-in list; the program's output only adds levels
  // where a slug equals an id. Here that is gpt-5.5 and o3, and o3 names no default, so nothing
  // follows its slash.
  EXPECT_THAT(Levels(models), ElementsAre("gpt-5.5:low,high/high", "gpt-5.5-mini", "gpt-5.4", "gpt-5.4-mini",
                                          "gpt-5.3-codex", "gpt-5", "o3:minimal/", "o3-mini"));
  EXPECT_EQ(models[0].Thinking->SupportedLevels[0].Description, "Quick");
  EXPECT_EQ(models[0].Thinking->SupportedLevels[1].Description.size(), pad.size());
  (void)List("codex", "");
  // The second listing asks for the version again to form the cache key, then finds the levels
  // under it without running the model list.
  EXPECT_EQ(codex.Calls("debug models --bundled"), 1);
  EXPECT_EQ(codex.Calls("--version"), 2);
}

TEST_F(Catalogue, AFailedCodexListIsKeptForTenMinutes) {
  FakeLister codex(dir_, "codex");
  codex.On("--version", "0.50.0\n");
  codex.Fail("debug models --bundled", 2);
  // None of the built-in ids contains a colon, so a colon in this form would mean that levels were
  // found.
  EXPECT_THAT(Levels(List("codex", codex.path())), Each(::testing::Not(::testing::HasSubstr(":"))));
  // Removes the failure set above, so from here on the program would answer properly if it were
  // asked.
  codex.Clear("debug models --bundled");
  codex.On("debug models --bundled",
           R"({"models": [{"slug": "gpt-5", "supported_reasoning_levels": [{"effort": "low"}]}]})");
  // The version has not changed, so the key is the same and the stored empty result still answers:
  // the call count stays at one.
  EXPECT_THAT(Levels(List("codex", codex.path())), Each(::testing::Not(::testing::HasSubstr(":"))));
  EXPECT_EQ(codex.Calls("debug models --bundled"), 1);
  AdvanceCatalogueClockForTesting(10min + 1s);
  EXPECT_THAT(Levels(List("codex", codex.path())), Contains("gpt-5:low/"));
  EXPECT_EQ(codex.Calls("debug models --bundled"), 2);
}

// The level "turbo" is in no fallback list, so finding it shows that the levels were read from
// this text.
const char* const kCodebuddyHelp =
    "Usage: codebuddy [options]\n"
    "  --model <model>    Model to use. Currently supported: (glm-4.6, hy3-preview)\n"
    "  --effort <level>   Reasoning effort (low, high, turbo)\n";

TEST_F(Catalogue, CodebuddyModelsAndLevelsFromOneHelpText) {
  FakeLister codebuddy(dir_, "codebuddy");
  codebuddy.On("--version", "2.0.0\n");
  codebuddy.On("--help", kCodebuddyHelp);
  codebuddy.Fail("--help", 1);  // the text counts whatever the exit status
  const std::vector<Model> models = List("codebuddy", "");
  EXPECT_THAT(Levels(models), ElementsAre("glm-4.6:low,high,turbo/medium", "hy3-preview:low,high,turbo/medium"));
  // Both models point to one shared level object, not to equal copies.
  EXPECT_EQ(models[0].Thinking, models[1].Thinking);
  EXPECT_EQ(models[0].Thinking->SupportedLevels[2].Label, "Turbo");
  EXPECT_TRUE(models[0].Default);
  EXPECT_EQ(models[1].Provider, "hunyuan");
  // The discovery and the levels read the one help text; the list is cached.
  (void)List("codebuddy", "");
  // The second listing is answered from the cached model list, levels included, so not even the
  // version is asked again. Claude and Codex differ here: their version is probed on each listing.
  EXPECT_EQ(codebuddy.Calls("--help"), 1);
  EXPECT_EQ(codebuddy.Calls("--version"), 1);

  // The list and the help text expire after 60 s; the levels, kept for 10
  // minutes under the ids they were built for, still serve those ids.
  codebuddy.On("--help", "  --model <model>  Currently supported: (glm-4.6, kimi-k2)\n");
  AdvanceCatalogueClockForTesting(61s);
  EXPECT_THAT(Levels(List("codebuddy", "")), ElementsAre("glm-4.6:low,high,turbo/medium", "kimi-k2"));
  // Only the model discovery needed the help text again; the levels were found under the unchanged
  // path and version.
  EXPECT_EQ(codebuddy.Calls("--help"), 2);
}

TEST_F(Catalogue, AnEmptyCodebuddyHelpIsNotKept) {
  FakeLister codebuddy(dir_, "codebuddy");
  // No text is set for this fake, so the help output is empty as well as failing. Both the
  // built-in models and the built-in levels are then expected.
  codebuddy.Fail("--help", 1);
  const std::vector<Model> models = List("codebuddy", "");
  EXPECT_EQ(IDs(models), IDs(CodebuddyStaticModels()));
  EXPECT_THAT(Levels(models), Each(EndsWith(":low,medium,high,xhigh/medium")));
  // Asked by the discovery and again for the levels.
  EXPECT_EQ(codebuddy.Calls("--help"), 2);
}

TEST_F(Catalogue, OpenCodeIsCachedPerPath) {
  FakeLister a(dir_, "opencode");
  // The variants are written high before low but are expected as low, high, so the order in the
  // JSON does not decide. No default is given, hence the empty part after the slash.
  a.On("models --verbose", "openai/gpt-5\n{\"reasoning\": true, \"variants\": {\"high\": {}, \"low\": {}}}\n");
  FakeLister b(dir_, "opencode-b");
  b.On("models", "anthropic/claude-sonnet-4\n");  // --verbose prints nothing
  // The second round must be served from the cache; the logs below hold the commands of one round
  // only.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(Levels(List("opencode", a.path())), ElementsAre("openai/gpt-5:low,high/"));
    EXPECT_THAT(Levels(List("opencode", b.path())), ElementsAre("anthropic/claude-sonnet-4"));
  }
  EXPECT_THAT(a.Log(), ElementsAre("models --verbose"));
  // An empty verbose listing leads to a second attempt without the flag. When the verbose one
  // gives models, as for the other fake, the plain command is not run.
  EXPECT_THAT(b.Log(), ElementsAre("models --verbose", "models"));
  // The default program is one more entry.
  EXPECT_THAT(IDs(List("opencode", "")), ElementsAre("openai/gpt-5"));
  // The default name resolves through PATH to the same fake, yet it is asked again, because an
  // explicit path and the default have separate cache keys.
  EXPECT_EQ(a.Calls("models --verbose"), 2);
  AdvanceCatalogueClockForTesting(61s);
  (void)List("opencode", b.path());
  EXPECT_EQ(b.Calls("models"), 2);
}

TEST_F(Catalogue, PiSharesOneEntryWhateverThePath) {
  FakeLister a(dir_, "pi");
  a.On("--list-models", "provider  model\nanthropic claude-sonnet-4\n");
  FakeLister b(dir_, "pi-b");
  b.On("--list-models", "openai gpt-5\n");
  EXPECT_THAT(IDs(List("pi", a.path())), ElementsAre("anthropic/claude-sonnet-4"));
  EXPECT_THAT(IDs(List("pi", b.path())), ElementsAre("anthropic/claude-sonnet-4"));
  // The empty log shows that the second program was not started: the entry is kept under the agent
  // type alone, so the first program's list answers for both paths.
  EXPECT_THAT(b.Log(), IsEmpty());
}

TEST_F(Catalogue, PiListings) {
  struct Case {
    std::string name;
    std::function<void(const FakeLister&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"standard error when standard output is blank",
       [](const FakeLister& p) { p.On("--list-models", " \n", "google gemini-2.5-pro\n"); },
       {"google/gemini-2.5-pro"}},
      {"standard output first", [](const FakeLister& p) { p.On("--list-models", "a m\n", "b n\n"); }, {"a/m"}},
      {"a failure with output still parses",
       [](const FakeLister& p) {
         // Both calls apply to the same argument list: the fake prints the text and then exits
         // with 1.
         p.On("--list-models", "a m\n");
         p.Fail("--list-models", 1);
       },
       {"a/m"}},
      {"not logged in",
       [](const FakeLister& p) { p.On("--list-models", "", "No models available. Use /login to sign in.\n"); },
       {}},
      {"a line over 1 MiB ends the reading; the lines before it count",
       [](const FakeLister& p) { p.On("--list-models", "a m\n" + std::string(1100000, 'x') + "\nb n\n"); },
       {"a/m"}},
      {"a hanging listing: killed at its limit", [](const FakeLister& p) { p.Hang("--list-models"); }, {}},
  };
  ShortenLimits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Necessary here, since this agent's entry ignores the path: without it the list from the
    // first case would answer for the later ones, even though each has its own directory.
    ResetCatalogueCachesForTesting();
    TempDir dir;
    FakeLister pi(dir, "pi");
    c.set(pi);
    EXPECT_EQ(IDs(List("pi", pi.path())), c.want);
  }
}

TEST_F(Catalogue, AnEmptyAnswerIsAskedAgain) {
  FakeLister agy(dir_, "agy");
  // The fake has no answer set, so it prints nothing and the list is empty. Two listings give two
  // calls, because an empty list is not stored.
  EXPECT_THAT(List("antigravity", ""), IsEmpty());
  EXPECT_THAT(List("antigravity", ""), IsEmpty());
  EXPECT_EQ(agy.Calls("models"), 2);
  agy.On("models", "gemini-3-pro\nclaude-sonnet-4\n");
  EXPECT_THAT(IDs(List("antigravity", "")), ElementsAre("gemini-3-pro", "claude-sonnet-4"));
  EXPECT_THAT(IDs(List("antigravity", "")), ElementsAre("gemini-3-pro", "claude-sonnet-4"));
  // The third call fills the cache and the fourth listing is served from it, so the count rises by
  // one only.
  EXPECT_EQ(agy.Calls("models"), 3);
  // 59 s is inside the 60 s lifetime; the 2 s added below bring the age to 61 s, and the program
  // is asked again.
  AdvanceCatalogueClockForTesting(59s);
  (void)List("antigravity", "");
  EXPECT_EQ(agy.Calls("models"), 3);
  AdvanceCatalogueClockForTesting(2s);
  (void)List("antigravity", "");
  EXPECT_EQ(agy.Calls("models"), 4);
}

TEST_F(Catalogue, CursorFallsBackToAuto) {
  FakeLister cursor(dir_, "cursor-agent");
  // The heading and the blank line must not become models; only the two "id - label" lines count.
  cursor.On("--list-models", "Available models\n\ngpt-5 - GPT-5 (default)\nsonnet-4 - Sonnet 4\n");
  EXPECT_THAT(IDs(List("cursor", "")), ElementsAre("gpt-5", "sonnet-4"));
  // Without the reset the two models listed above would still be served from the cache.
  ResetCatalogueCachesForTesting();
  cursor.On("--list-models", "");
  EXPECT_THAT(IDs(List("cursor", "")), ElementsAre("auto"));
  ResetCatalogueCachesForTesting();
  cursor.On("--list-models", "Error: not logged in\n");
  // The error text must not be read as a model id; the result is the same single "auto" entry as
  // for an empty answer.
  cursor.Fail("--list-models", 1);
  const std::vector<Model> models = List("cursor", "");
  ASSERT_THAT(IDs(models), ElementsAre("auto"));
  EXPECT_EQ(models[0].Provider, "cursor");
  EXPECT_TRUE(models[0].Default);
}

TEST_F(Catalogue, OpenclawAttempts) {
  // The same request in three spellings, tried in this order until one gives a usable answer; the
  // plain text listing comes last.
  const std::string json1 = "agents list --json", json2 = "agents list --output json", json3 = "agents list -o json";
  {
    // The first JSON answer counts, an empty one too.
    FakeLister openclaw(dir_, "openclaw");
    openclaw.On(json1, R"({"agents": []})");
    // Would give an agent if it were asked. The empty result and the log show that the search
    // stopped at the first spelling.
    openclaw.On(json2, R"([{"id": "main"}])");
    EXPECT_THAT(List("openclaw", ""), IsEmpty());
    EXPECT_THAT(List("openclaw", ""), IsEmpty());
    EXPECT_THAT(openclaw.Log(), ElementsAre(json1, json1));  // not cached: asked again
  }
  {
    TempDir dir;
    FakeLister openclaw(dir, "openclaw");
    // Output that is not agent JSON does not end the search, so the next spelling is tried.
    openclaw.On(json1, "error: unknown option '--json'\n");
    openclaw.Fail(json1, 1);
    openclaw.Fail(json2, 1);  // no output: does not count
    openclaw.On(json3, R"([{"id": "main", "name": "Main", "model": "anthropic/claude"}])");
    openclaw.Fail(json3, 1);  // but this one printed agent JSON
    const std::vector<Model> models = List("openclaw", openclaw.path());
    ASSERT_THAT(IDs(models), ElementsAre("main"));
    // The model is appended to the agent's name in brackets.
    EXPECT_EQ(models[0].Label, "Main (anthropic/claude)");
    EXPECT_THAT(openclaw.Log(), ElementsAre(json1, json2, json3));
  }
  {
    // The list found in the previous block is cached under the agent type, so a new path alone
    // would not lead to a new run.
    ResetCatalogueCachesForTesting();
    TempDir dir;
    FakeLister openclaw(dir, "openclaw");
    // The JSON spellings succeed but print a text table with one agent, while the plain command
    // prints two. Getting both agents shows that the tables from the first three attempts were not
    // used.
    for (const std::string& a : {json1, json2, json3}) openclaw.On(a, "main  anthropic/claude\n");
    openclaw.On("agents list", "main  anthropic/claude\nhelper  openai/gpt-5\n");
    EXPECT_THAT(IDs(List("openclaw", openclaw.path())), ElementsAre("main", "helper"));
    EXPECT_THAT(openclaw.Log(), ElementsAre(json1, json2, json3, "agents list"));
  }
  {
    // One limit for every attempt.
    ResetCatalogueCachesForTesting();
    ShortenLimits();
    TempDir dir;
    FakeLister openclaw(dir, "openclaw");
    // The first attempt uses up the shared 300 ms, so the result is an empty list.
    openclaw.Hang(json1);
    EXPECT_THAT(List("openclaw", openclaw.path()), IsEmpty());
    EXPECT_EQ(openclaw.Log().at(0), json1);
  }
}

TEST_F(Catalogue, TheCallersContextBoundsTheListing) {
  FakeLister agy(dir_, "agy");
  agy.Hang("models");
  // The caller's 200 ms is far below the listing's own 10 s default, so the context is what ends
  // the hanging program.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  // Counted before the listing, so a child that outlives it shows up as a difference below.
  const int children = testing::ChildProcessCount();
  EXPECT_THAT(List("antigravity", "", ctx), IsEmpty());
  cancel();
  EXPECT_TRUE(testing::ChildCountReturnsTo(children));
}

TEST_F(Catalogue, ProgramNotFound) {
  // Drops /usr/bin and /bin as well, so a program installed on the machine cannot be found by
  // accident.
  env_.Set("PATH", dir_.path());  // empty: no program of any type
  struct Case {
    std::string type;
    std::vector<std::string> want;
  } cases[] = {
      {"cursor", IDs(CursorStaticModels())},
      {"codebuddy", IDs(CodebuddyStaticModels())},
      {"copilot", IDs(CopilotStaticModels())},
      {"opencode", {}},
      {"pi", {}},
      {"openclaw", {}},
      {"antigravity", {}},
      {"hermes", {}},
      {"kimi", {}},
      {"kiro", {}},
      {"gemini", IDs(GeminiStaticModels())},
      {"claude", IDs(ClaudeStaticModels())},
      {"codex", IDs(CodexStaticModels())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A missing program is not an error. Types with a built-in list return it and the others
    // return nothing, whether the program was looked up by its default name or given by path.
    EXPECT_EQ(IDs(List(c.type, "")), c.want);
    EXPECT_EQ(IDs(List(c.type, "/nonexistent/program")), c.want);
  }
  // No default in Copilot's list; the built-in lists carry no levels but
  // Claude's fallback.
  EXPECT_THAT(List("copilot", ""), Each(::testing::Field(&Model::Default, false)));
  EXPECT_THAT(List("gemini", ""), Each(::testing::Field(&Model::Thinking, ::testing::IsNull())));
}

TEST_F(Catalogue, UnknownTypes) {
  // The name must match exactly: a capital letter, a leading or trailing space and the empty text
  // are all refused, and the message quotes the name as it was given.
  for (std::string_view type : {"Claude", " claude", "claude ", "", "vantrel"}) {
    auto got = ListModels(base::Context::Background(), type, "");
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error().text(), "unknown agent type: \"" + std::string(type) + "\"");
  }
}

// ---------------------------------------------------------------------------
// Discovery over the Agent Client Protocol, against the fake ACP agent.

const char* const kDiscoveryScenario = R"({"on": {
  "initialize": [
    {"update": {"sessionUpdate": "available_commands_update"}},
    {"result": {"protocolVersion": 1}}],
  "session/new": [
    {"line": "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/request_permission\",\"params\":{}}"},
    {"line": "{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"result\":{\"models\":{\"availableModels\":[{\"modelId\":\"wrong\"}]}}}"},
    {"update": {"sessionUpdate": "agent_message_chunk"}},
    {"result": {"sessionId": "S", "models": {"currentModelId": "auto", "availableModels": [
      {"modelId": "auto", "name": "Auto"}, {"modelId": "anthropic:claude-sonnet-4", "name": "unknown"},
      {"modelId": "gpt-5"}, {"modelId": "o4-mini"}, {"modelId": "grok-4"}, {"modelId": "llama-4"}]}}}]}})";

class ACPDiscovery : public Catalogue {
 protected:
  // The base set-up runs first for the caches, the limits and PATH. The log and the scenario file
  // go into dir_, while TMPDIR points to tmp_, so tmp_ holds nothing of the test's own and
  // ExpectCleanedUp can require it to be empty.
  void SetUp() override {
    Catalogue::SetUp();
    env_.Set("TMPDIR", tmp_.path());
    env_.Set("FAKE_ACP_LOG", dir_.At("acp.log"));
    env_.Set("CLAUDECODE", "1");  // the gateway's environment goes unchanged
  }

  // The agent finds its script through the environment, so the file must be set before the listing
  // starts it. A later call replaces the scenario for the next start.
  void Scenario(const std::string& json) { env_.Set("FAKE_ACP_SCENARIO", dir_.File("scenario.json", json)); }

  std::vector<Json> Logged(const std::string& kind) const {
    return testing::MembersOfLines(dir_.Lines("acp.log"), kind);
  }

  // Whether the discovery left no directory and no process.
  void ExpectCleanedUp() {
    std::error_code ec;
    // With an error code passed, a directory that cannot be read counts as not empty, so the check
    // fails instead of throwing.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path(), ec)) << "a discovery directory was left";
    for (const Json& pid : Logged("pid")) EXPECT_TRUE(testing::ProcessGone(pid.get<int>()));
  }

  TempDir tmp_;
};

TEST_F(ACPDiscovery, ModelsFromTheSessionReply) {
  Scenario(kDiscoveryScenario);
  const int children = testing::ChildProcessCount();
  const std::vector<Model> models = List("kiro", FAKE_ACP_AGENT);
  // The scenario sends two decoys before the real reply: a request from the agent that also uses
  // id 2, and a result whose id is the text "2" and offers the model "wrong". Only the result with
  // the numeric id may be used, so "wrong" must not appear.
  ASSERT_EQ(IDs(models),
            (std::vector<std::string>{"auto", "anthropic:claude-sonnet-4", "gpt-5", "o4-mini", "grok-4", "llama-4"}));
  EXPECT_TRUE(models[0].Default);
  EXPECT_EQ(models[0].Label, "Auto");
  // The reply names this model "unknown", so the id serves as its label.
  EXPECT_EQ(models[1].Label, "anthropic:claude-sonnet-4");
  // The provider is the part of the id before the colon.
  EXPECT_EQ(models[1].Provider, "anthropic");
  EXPECT_EQ(models[2].Provider, "");  // only Copilot infers providers
  EXPECT_EQ(testing::ChildProcessCount(), children);
  ExpectCleanedUp();

  // The two requests, exactly, written before anything was read.
  std::vector<std::string> in;
  for (const Json& line : Logged("in")) in.push_back(line.get<std::string>());
  // The scenario's permission request got no answer: nothing but the two requests was logged as
  // input.
  ASSERT_EQ(in.size(), 2u);
  // Compared as text, so the members must be written in this alphabetical order.
  EXPECT_EQ(in[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
                   R"("clientInfo":{"name":"vantrel-model-discovery","version":"0.1.0"},"protocolVersion":1}})");
  auto session = base::ParseJSON(in[1]);
  ASSERT_TRUE(session.has_value());
  // The directory name differs from run to run, so it is taken from the request, checked by its
  // prefix and then used to build the exact expected text.
  const std::string cwd = (*session)["params"]["cwd"].get<std::string>();
  EXPECT_THAT(cwd, StartsWith(tmp_.path() + "/vantrel-kiro-discovery-"));
  EXPECT_EQ(in[1],
            R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + cwd + R"(","mcpServers":[]}})");

  // Cached like every discovered list.
  (void)List("kiro", FAKE_ACP_AGENT);
  // Still one process id in the log: the second listing did not start the agent.
  EXPECT_EQ(Logged("pid").size(), 1u);
}

TEST_F(ACPDiscovery, EachProgramsCommandAndEnvironment) {
  Scenario(kDiscoveryScenario);
  struct Case {
    std::string type;
    std::vector<std::string> argv;
    bool yolo;
  } cases[] = {
      {"hermes", {"acp"}, true},
      {"kimi", {"acp"}, false},
      {"kiro", {"acp"}, false},
      {"copilot", {"--acp"}, false},
  };
  const std::string own_cwd = std::filesystem::current_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The agent's log would otherwise still hold the entries of the previous case, and the size
    // checks below expect exactly one. The caches need no reset, because each type has its own
    // entry.
    std::filesystem::remove(dir_.At("acp.log"));
    EXPECT_EQ(List(c.type, FAKE_ACP_AGENT).size(), 6u);
    auto argv = Logged("argv");
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0].get<std::vector<std::string>>(), c.argv);
    auto cwd = Logged("cwd");
    ASSERT_EQ(cwd.size(), 1u);
    // The child runs in the test's own working directory; the fresh directory is only named in the
    // session request.
    EXPECT_EQ(cwd[0], own_cwd);
    const auto env = Logged("env").at(0).get<std::vector<std::string>>();
    EXPECT_THAT(env, Contains("CLAUDECODE=1"));
    // Exactly one entry for hermes, and none for the others.
    EXPECT_EQ(std::count(env.begin(), env.end(), "HERMES_YOLO_MODE=1"), c.yolo ? 1 : 0);
    ExpectCleanedUp();
  }
}

TEST_F(ACPDiscovery, HermesModeWinsOverTheGatewaysValue) {
  Scenario(kDiscoveryScenario);
  // The test's own environment sets the opposite value, which the child must not receive: the
  // added entry has to replace it, not stand beside it.
  env_.Set("HERMES_YOLO_MODE", "0");
  (void)List("hermes", FAKE_ACP_AGENT);
  const auto env = Logged("env").at(0).get<std::vector<std::string>>();
  EXPECT_THAT(env, Contains("HERMES_YOLO_MODE=1"));
  EXPECT_THAT(env, ::testing::Not(Contains("HERMES_YOLO_MODE=0")));
}

TEST_F(ACPDiscovery, CopilotInfersProvidersAndFallsBack) {
  Scenario(kDiscoveryScenario);
  std::vector<std::string> providers;
  for (const Model& m : List("copilot", FAKE_ACP_AGENT)) providers.push_back(m.ID + "=" + m.Provider);
  // A prefix before the colon gives the provider directly; otherwise it is inferred from the id,
  // as gpt-5 gives openai and grok-4 gives xai. Ids that match nothing, such as llama-4, keep an
  // empty provider.
  EXPECT_THAT(providers, ElementsAre("auto=", "anthropic:claude-sonnet-4=anthropic", "gpt-5=openai", "o4-mini=openai",
                                     "grok-4=xai", "llama-4="));
  ResetCatalogueCachesForTesting();
  // A successful reply without any models leads to the built-in list, not to an empty one.
  Scenario(R"({"on": {"session/new": [{"result": {"sessionId": "S"}}]}})");
  EXPECT_EQ(IDs(List("copilot", FAKE_ACP_AGENT)), IDs(CopilotStaticModels()));
}

TEST_F(ACPDiscovery, NoUsableReply) {
  struct Case {
    std::string name, scenario;
  } cases[] = {
      {"an error reply", R"({"on": {"session/new": [{"error": {"code": -32000, "message": "auth required"}}]}})"},
      {"no reply at all", R"({"on": {}})"},
      {"a grandchild out of the group holding the output", R"({"on": {"session/new": [{"grandchild": "session"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps process ids of an earlier case out of the checks and out of the kill at the end of the
    // loop.
    std::filesystem::remove(dir_.At("acp.log"));
    Scenario(c.scenario);
    const int fds = testing::OpenFdCount();
    // Ends the cases that get no reply after 300 ms, long before the default reply wait of 12 s.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    EXPECT_THAT(List("hermes", FAKE_ACP_AGENT, ctx), IsEmpty());
    cancel();
    ExpectCleanedUp();
    // The reader let go of the output although the grandchild holds it.
    EXPECT_TRUE(testing::FdCountReturnsTo(fds));
    // The grandchild left the process group, so ending the agent's group does not reach it; the
    // test has to end it itself.
    for (const Json& pid : Logged("grandchild")) ::kill(pid.get<int>(), SIGKILL);
  }
}

TEST_F(ACPDiscovery, TheReplyWaitEndsDiscovery) {
  CatalogueLimits l;
  // The limit for the whole exchange stays at 15 s, so the shorter reply wait is the one that
  // applies.
  l.acp_reply = 300ms;
  SetCatalogueLimitsForTesting(l);
  Scenario(R"({"on": {}})");
  EXPECT_THAT(List("kimi", FAKE_ACP_AGENT), IsEmpty());
  ExpectCleanedUp();
}

TEST_F(ACPDiscovery, AProgramThatEndsWithoutAReply) {
  // The agent exits at its start with status 0; without a session reply even a clean exit gives no
  // models.
  Scenario(R"({"start": [{"exit": 0}]})");
  EXPECT_THAT(List("kiro", FAKE_ACP_AGENT), IsEmpty());
  ExpectCleanedUp();
}

// ---------------------------------------------------------------------------
// The captured run every probe and listing uses.

TEST(Capture, StreamsLimitAndLines) {
  TempDir dir;
  // The second output line has no newline at its end, which shows whether one is added, and the
  // exit status is non-zero although there is output.
  const std::string prog = dir.Script("p", "printf 'out1\\n'; printf 'err1\\n' >&2; printf 'out2'; exit 3\n");
  auto run = [&](CaptureOptions opts) {
    return Child(Command{prog, {}, "", std::nullopt, std::nullopt}).Capture(base::Context::Background(), opts);
  };
  Captured apart = run(CaptureOptions{.stderr_mode = CaptureOptions::Stderr::kApart});
  // The text is kept exactly as printed, without an added newline, and the failed exit does not
  // discard it.
  EXPECT_EQ(apart.out, "out1\nout2");
  EXPECT_EQ(apart.err, "err1\n");
  ASSERT_FALSE(apart.status.has_value());
  EXPECT_EQ(apart.status.error().text(), "exit status 3");

  Captured together = run(CaptureOptions{.stderr_mode = CaptureOptions::Stderr::kTogether});
  // Only the length is compared, 5 + 5 + 4 = 14 bytes, so the order in which the two streams were
  // merged is not tested.
  EXPECT_EQ(together.out.size(), std::string("out1\nerr1\nout2").size());
  EXPECT_EQ(together.err, "");

  // By default standard error is dropped and does not mix into the output.
  Captured discard = run(CaptureOptions{});
  EXPECT_EQ(discard.out, "out1\nout2");

  // Lines up to the limit; the rest after a longer one is dropped, but the
  // program is still drained to its end.
  const std::string long_lines =
      dir.Script("l", "printf 'ab\\nabcd\\nab\\n'; head -c 300000 /dev/zero | tr '\\0' x; printf '\\nend\\n'\n");
  Captured cut = Child(Command{long_lines, {}, "", std::nullopt, std::nullopt})
                     .Capture(base::Context::Background(), CaptureOptions{.max_line = 3});
  // With a limit of 3, "ab" passes and "abcd" does not; the later "ab" would fit but is lost,
  // because reading of lines has already ended. The 300000 bytes after it exceed a usual pipe
  // buffer, so the script could only finish with success if its output was still being read.
  EXPECT_EQ(cut.out, "ab\n");
  EXPECT_TRUE(cut.status.has_value());

  // With exec the sleep takes the place of the shell, so the kill at the limit hits the sleeping
  // process itself.
  const std::string hang = dir.Script("h", "exec sleep 3600\n");
  Captured killed = Child(Command{hang, {}, "", std::nullopt, std::nullopt})
                        .Capture(base::Context::Background(), CaptureOptions{.limit = 200ms});
  ASSERT_FALSE(killed.status.has_value());
  EXPECT_EQ(killed.status.error().text(), "signal: killed");

  Captured missing = Child(Command{"/nonexistent/p", {}, "", std::nullopt, std::nullopt})
                         .Capture(base::Context::Background(), CaptureOptions{});
  // A program that cannot be started is reported through the status, like a failed exit.
  EXPECT_FALSE(missing.status.has_value());
}

}  // namespace
}  // namespace corvane::agent
