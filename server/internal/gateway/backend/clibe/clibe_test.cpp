/*
 * Checks the conversion of request parameters, the search for installed programs and the running
 * of a driver. The conversion tests build protobuf input by hand and compare the options. The
 * probe and run tests use real processes: small shell scripts in temporary directories stand in
 * for the agent programs, and the probe sees an environment made by the test. Captured log records
 * show why a program was skipped. The timed cases rely on bounds far shorter than the scripts'
 * sleeps.
 */
#include "server/internal/gateway/backend/clibe/clibe.h"

#include <cmath>
#include <limits>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/log.h"

namespace corvane::clibe {
namespace {

using namespace std::chrono_literals;
using agent::testing::TempDir;
using google::protobuf::Value;
using ::testing::ElementsAre;

// Short builders for protobuf values, one for each kind the tables below use.
Value Str(const std::string& s) {
  Value v;
  v.set_string_value(s);
  return v;
}
Value Num(double d) {
  Value v;
  v.set_number_value(d);
  return v;
}
Value Bool(bool b) {
  Value v;
  v.set_bool_value(b);
  return v;
}
// Sets the null kind explicitly; a default Value has no kind at all.
Value Null() {
  Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}
Value List(std::initializer_list<Value> items) {
  Value v;
  auto* l = v.mutable_list_value();
  for (const Value& i : items) *l->add_values() = i;
  return v;
}

// mutable_agent_input makes agent_input present even when `input` is empty, so this differs from a
// default ExecuteParams.
pb::ExecuteParams Params(std::map<std::string, Value> input, std::string query = "do it") {
  pb::ExecuteParams p;
  p.set_query(std::move(query));
  auto* fields = p.mutable_agent_input()->mutable_fields();
  for (auto& [k, v] : input) (*fields)[k] = v;
  return p;
}

// Each known key gets a value of its proper kind. The fractions and mixed lists show the rounding
// and the empty placeholders, and work_dir is a key that must be ignored.
TEST(ParamsToExecArgs, ReadsTheKnownKeysWithTheirKinds) {
  Value mcp;
  (*mcp.mutable_struct_value()->mutable_fields())["servers"] = List({Str("a<b"), Num(2)});
  pb::ExecuteParams p = Params({
      {"cwd", Str("/work")},
      {"resume_session_id", Str("S1")},
      {"model", Str("opus")},
      {"system_prompt", Str("be brief")},
      {"max_turns", Num(2.9)},
      {"thinking_level", Str("high")},
      {"timeout", Num(90.7)},
      {"extra_args", List({Str("a"), Num(1), Str("b")})},
      {"custom_args", List({Str("--x"), Null()})},
      {"mcp_config", mcp},
      {"work_dir", Str("/ignored")},
  });
  // session_id belongs to the request but has no part in the driver options.
  p.set_session_id("not-used");
  auto [prompt, o] = paramsToExecArgs(p);
  EXPECT_EQ(prompt, "do it");
  EXPECT_EQ(o.Cwd, "/work");
  EXPECT_EQ(o.ResumeSessionID, "S1");
  EXPECT_EQ(o.Model, "opus");
  EXPECT_EQ(o.SystemPrompt, "be brief");
  EXPECT_EQ(o.MaxTurns, 2);
  EXPECT_EQ(o.ThinkingLevel, "high");
  EXPECT_EQ(o.Timeout, std::chrono::seconds(90));
  EXPECT_THAT(o.ExtraArgs, ElementsAre("a", "", "b"));
  EXPECT_THAT(o.CustomArgs, ElementsAre("--x", ""));
  EXPECT_EQ(o.McpConfig, R"({"servers":["a\u003cb",2]})");
  // No input key feeds these options, so they must keep their defaults.
  EXPECT_EQ(o.ThreadName, "");
  EXPECT_EQ(o.SemanticInactivityTimeout, base::Duration(0));
  EXPECT_EQ(o.OpenclawMode, "");
}

// An empty `want` means default options. Rows that expect something else build it in a lambda
// called on the spot, so that they name only the fields that differ.
TEST(ParamsToExecArgs, WrongKindsFallBackToEmpty) {
  struct Case {
    std::string name;
    std::map<std::string, Value> input;
    agent::ExecOptions want;
  } cases[] = {
      {"cwd as a number", {{"cwd", Num(3)}}, {}},
      {"timeout as a string", {{"timeout", Str("90")}}, {}},
      {"max_turns as a boolean", {{"max_turns", Bool(true)}}, {}},
      {"extra_args as a single string", {{"extra_args", Str("--a")}}, {}},
      {"negative numbers truncate toward zero",
       {{"max_turns", Num(-1.5)}, {"timeout", Num(-2.5)}},
       [] {
         agent::ExecOptions o;
         o.MaxTurns = -1;
         o.Timeout = std::chrono::seconds(-2);
         return o;
       }()},
      {"numbers beyond the integer range clamp",
       {{"max_turns", Num(1e300)}, {"timeout", Num(1e300)}},
       [] {
         agent::ExecOptions o;
         o.MaxTurns = std::numeric_limits<int64_t>::max();
         o.Timeout = base::Duration::max();
         return o;
       }()},
      {"and below it",
       {{"max_turns", Num(-1e300)}, {"timeout", Num(-1e300)}},
       [] {
         agent::ExecOptions o;
         o.MaxTurns = std::numeric_limits<int64_t>::min();
         o.Timeout = base::Duration::min();
         return o;
       }()},
      {"not a number", {{"max_turns", Num(std::nan(""))}, {"timeout", Num(std::nan(""))}}, {}},
      {"mcp_config null",
       {{"mcp_config", Null()}},
       [] {
         agent::ExecOptions o;
         // An explicit null is a value and is written out, unlike a missing key, which leaves the
         // text empty.
         o.McpConfig = "null";
         return o;
       }()},
      {"mcp_config string",
       {{"mcp_config", Str("{\"a\":1}")}},
       [] {
         agent::ExecOptions o;
         // A string is encoded as a JSON string with quotes and escapes; its content is not parsed
         // as JSON.
         o.McpConfig = R"("{\"a\":1}")";
         return o;
       }()},
      {"mcp_config that JSON cannot carry", {{"mcp_config", List({Num(INFINITY)})}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [prompt, o] = paramsToExecArgs(Params(c.input));
    EXPECT_EQ(o.Cwd, c.want.Cwd);
    EXPECT_EQ(o.MaxTurns, c.want.MaxTurns);
    EXPECT_EQ(o.Timeout, c.want.Timeout);
    EXPECT_EQ(o.ExtraArgs, c.want.ExtraArgs);
    EXPECT_EQ(o.McpConfig, c.want.McpConfig);
  }
  // Here agent_input itself is absent, which is a different path from an input without keys.
  auto [prompt, o] = paramsToExecArgs(pb::ExecuteParams{});
  EXPECT_EQ(prompt, "");
  EXPECT_EQ(o.Cwd, "");
  EXPECT_EQ(o.Timeout, base::Duration(0));
}

// Gives each test its own directories and variables, so the result does not depend on which agents
// the machine has installed.
class Probe : public ::testing::Test {
 protected:
  // An environment of our own: the override variables and PATH, nothing of
  // the real one.
  EnvLookup Env() const {
    // The lambda holds `this` and reads env_ at each call, so it sees later changes to the map but
    // must not outlive the fixture.
    return [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
  }

  // The tests put bin_ on PATH; programs in other_ can be reached only by their full path.
  TempDir bin_;
  TempDir other_;
  std::map<std::string, std::string> env_;
};

// Covers the ways a path is chosen: no variable, one that leads nowhere, one with a full path, and
// an empty one that falls back to the default name.
TEST_F(Probe, FindsProgramsThroughOverridesAndThePath) {
  bin_.Script("claude", "echo 'Claude Code'; echo '2.0.14 (Claude Code)'\n");
  bin_.Script("codex", "echo codex-cli 0.46.0\n");
  bin_.Script("opencode", "echo opencode 1.0.0\n");
  // The spaces around the text show that the version is trimmed.
  const std::string buddy = other_.Script("buddy", "echo '  dev build  '\n");
  // The first PATH entry does not exist, so the search must go on to the next one.
  env_ = {{"PATH", "/nonexistent:" + bin_.path()},
          {"VANTREL_CODEX_PATH", other_.At("missing-codex")},  // wins over the codex on PATH
          {"VANTREL_CODEBUDDY_PATH", buddy},
          {"VANTREL_OPENCODE_PATH", ""}};
  // The probe fetches the default logger when it starts, so the capture has to be in place before
  // the call.
  base::ScopedCaptureLogger capture;
  auto found = ProbeAgentTypes(base::Context::Background(), Env());
  // The order is that of the table, not of the scripts' creation. Path stays the plain name
  // "claude" where no override was set.
  EXPECT_THAT(found, ElementsAre(AgentInfo{"claude", "2.0.14 (Claude Code)", "claude"},
                                 AgentInfo{"codebuddy", "dev build", buddy},
                                 AgentInfo{"opencode", "opencode 1.0.0", "opencode"}));
  auto missing = capture.sink().Find("clibe: agent not found");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, base::Level::kDebug);
  EXPECT_EQ(base::AttrText(missing[0], "agent_type"), "codex");
  EXPECT_EQ(base::AttrText(missing[0], "path"), other_.At("missing-codex"));
  auto detected = capture.sink().Find("clibe: detected agent");
  ASSERT_EQ(detected.size(), 3u);
  EXPECT_EQ(base::AttrText(detected[0], "version"), "2.0.14 (Claude Code)");
}

// Being found and having a readable version are separate: the script exists on PATH but exits with
// 1, so only the version is empty.
TEST_F(Probe, ProgramWhoseVersionCannotBeReadIsStillListed) {
  bin_.Script("claude", "echo broken >&2; exit 1\n");
  env_ = {{"PATH", bin_.path()}};
  base::ScopedCaptureLogger capture;
  auto found = ProbeAgentTypes(base::Context::Background(), Env());
  EXPECT_THAT(found, ElementsAre(AgentInfo{"claude", "", "claude"}));
  auto failed = capture.sink().Find("clibe: version detection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(base::AttrText(failed[0], "err"), "detect version for claude: exit status 1");
}

// One deadline of 200 ms covers the whole probe, not each program.
TEST_F(Probe, VersionProbeIsKilledAtTheDeadline) {
  // An ignored signal stays ignored across exec, so the sleep does not react to TERM and has to be
  // ended by force.
  bin_.Script("claude", "trap '' TERM\nexec sleep 30\n");
  bin_.Script("codebuddy", "exec sleep 30\n");
  env_ = {{"PATH", bin_.path()}};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto found = ProbeAgentTypes(ctx, Env());
  // Waiting for either sleep to finish would take 30 seconds, so 3 seconds leaves room for a slow
  // machine and still tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_THAT(found, ElementsAre(AgentInfo{"claude", "", "claude"}, AgentInfo{"codebuddy", "", "codebuddy"}));
  cancel();
}

TEST(NewBackend, WrapsTheDriverWithItsVersion) {
  // No program needs to exist at this path, because building a backend starts nothing.
  auto b = NewBackend("claude", "/opt/claude", "2.0.14");
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ((*b)->Meta(), (router::BackendMeta{"cli", "2.0.14", ""}));
  EXPECT_TRUE((*b)->Cancel(base::Context::Background(), router::CancelOpts{"s", "why"}).has_value());
  EXPECT_FALSE((*b)->HasClose());

  // This type is not in KnownCLIAgents; that table limits the probe, not what NewBackend accepts.
  auto oneshot = NewBackend("antigravity", "agy", "");
  ASSERT_TRUE(oneshot.has_value()) << oneshot.error().text();
  // Agent types are case-sensitive, and the driver's error comes back with its text unchanged.
  auto unknown = NewBackend("Claude", "claude", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().text(), ::testing::StartsWith(R"(unknown agent type: "Claude" (supported: )"));
}

TEST(CLIBackend, ExecuteRunsTheDriverWithTheConvertedInput) {
  TempDir dir;
  // The fake program writes its arguments, working directory and first input line to files beside
  // itself, then plays a short session. It reads the line before answering, so the prompt is on
  // disk by the time the result arrives.
  const std::string prog = dir.Script("claude", R"SH(printf '%s\n' "$@" > "$(dirname "$0")/argv"
pwd > "$(dirname "$0")/cwd"
IFS= read -r line; printf '%s\n' "$line" > "$(dirname "$0")/stdin"
echo '{"type":"system","session_id":"S9"}'
echo '{"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}}'
echo '{"type":"result","result":"done","session_id":"S9"}'
)SH");
  auto b = NewBackend("claude", prog, "1.0.0");
  ASSERT_TRUE(b.has_value());
  auto s = (*b)->Execute(base::Context::Background(),
                         Params({{"cwd", Str(dir.path())}, {"model", Str("opus")}, {"max_turns", Num(4)}}, "hello"));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto d = agent::testing::Drain(*s);
  ASSERT_EQ(d.messages.size(), 2u);
  EXPECT_EQ(d.messages[1].Content, "working");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "completed");
  EXPECT_EQ(d.result->Output, "done");
  EXPECT_EQ(d.result->SessionID, "S9");
  EXPECT_EQ(dir.Read("cwd"), dir.path() + "\n");
  auto argv = dir.Lines("argv");
  // Only the last four arguments are compared, since those before them are the driver's own
  // choice.
  EXPECT_THAT(std::vector<std::string>(argv.end() - 4, argv.end()), ElementsAre("--model", "opus", "--max-turns", "4"));
  // The prompt reaches the program as JSON on standard input.
  EXPECT_THAT(dir.Read("stdin"), ::testing::HasSubstr(R"("text":"hello")"));

  // A run ends only through its context; Cancel changes nothing.
  dir.Script("claude", "read -r line\necho '{\"type\":\"system\",\"session_id\":\"S\"}'\nexec sleep 30\n");
  // The script was replaced under the same path, so the existing backend now starts a program that
  // hangs after its first message.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto hung = (*b)->Execute(ctx, pb::ExecuteParams{});
  ASSERT_TRUE(hung.has_value());
  // Receiving one message proves that the run has started before Cancel is tried.
  ASSERT_TRUE(hung->Messages->Receive().has_value());
  EXPECT_TRUE((*b)->Cancel(base::Context::Background(), router::CancelOpts{}).has_value());
  // Gives a Cancel that wrongly ended the run time to show its effect.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(hung->Messages->Closed());
  // Ending the context is what stops the run, and the driver then reports "aborted".
  cancel();
  auto ended = agent::testing::Drain(*hung);
  ASSERT_TRUE(ended.result);
  EXPECT_EQ(ended.result->Status, "aborted");

  // A missing program passes NewBackend and fails only when a run is started.
  auto missing = NewBackend("claude", dir.At("gone"), "");
  ASSERT_TRUE(missing.has_value());
  auto err = (*missing)->Execute(base::Context::Background(), pb::ExecuteParams{});
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().text(), ::testing::StartsWith("claude executable not found at "));
}

}  // namespace
}  // namespace corvane::clibe
