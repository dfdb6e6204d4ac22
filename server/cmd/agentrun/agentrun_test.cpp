// agentrun: the request and the output lines in-process, and the built
// command running the fake ACP agent as each driver.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/cmd/agentrun/run.h"
#include "server/pkg/agent/child.h"
#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/json.h"

namespace corvane::agentrun {
namespace {

using namespace std::chrono_literals;
using agent::testing::FakeLister;
using agent::testing::TempDir;
using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each known member its own value, so that two members swapped in the parser would show up.
// The extra member "unknown" in the options must be ignored, not refused.
TEST(ParseRequest, EveryMember) {
  auto req = ParseRequest(R"({
    "agent_type": "kiro", "executable_path": "/bin/kiro", "env": {"A": "1"}, "prompt": "go",
    "options": {"cwd": "/w", "model": "m", "system_prompt": "s", "thread_name": "t", "max_turns": 3,
                "timeout_ms": 2500, "semantic_inactivity_timeout_ms": 9223372036854775807,
                "resume_session_id": "r", "extra_args": ["-e"], "custom_args": ["-c", "v"],
                "mcp_config": "{\"mcpServers\":{}}", "thinking_level": "high", "openclaw_mode": "local",
                "unknown": true}})");
  ASSERT_TRUE(req.has_value()) << req.error().text();
  EXPECT_EQ(req->agent_type, "kiro");
  EXPECT_EQ(req->cfg.ExecutablePath, "/bin/kiro");
  EXPECT_EQ(req->cfg.Env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(req->prompt, "go");
  const agent::ExecOptions& o = req->opts;
  EXPECT_EQ(o.Cwd, "/w");
  EXPECT_EQ(o.Model, "m");
  EXPECT_EQ(o.SystemPrompt, "s");
  EXPECT_EQ(o.ThreadName, "t");
  EXPECT_EQ(o.MaxTurns, 3);
  EXPECT_EQ(o.Timeout, 2500ms);
  // The largest signed 64-bit count of milliseconds has to come out as the longest Duration the
  // type holds, not as a wrapped value.
  EXPECT_EQ(o.SemanticInactivityTimeout, base::Duration::max());
  EXPECT_EQ(o.ResumeSessionID, "r");
  EXPECT_EQ(o.ExtraArgs, std::vector<std::string>{"-e"});
  EXPECT_EQ(o.CustomArgs, (std::vector<std::string>{"-c", "v"}));
  // The configuration travels as a string that contains JSON. One level of escaping is removed by
  // the parse and the inner text stays as it was written.
  EXPECT_EQ(o.McpConfig, R"({"mcpServers":{}})");
  EXPECT_EQ(o.ThinkingLevel, "high");
  EXPECT_EQ(o.OpenclawMode, "local");

  // A null object counts as an absent one, and no member is required at this stage: a missing
  // agent type parses to an empty string, and a missing timeout to zero.
  auto empty = ParseRequest(R"({"options": null, "env": null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->agent_type, "");
  EXPECT_EQ(empty->opts.Timeout, base::Duration(0));
}

// Each refusal names the offending member by its dotted path. Integers are not rounded (2.5) or
// wrapped (18446744073709551615 is 2^64 - 1, beyond the signed range), one wrong element refuses a
// whole array, and mcp_config given as an object is refused because it must be a string.
TEST(ParseRequest, Refusals) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {"", "parse input: unexpected end of JSON input"},
      {"[1]", "parse input: want a JSON object, not array"},
      {R"({"prompt": 5})", R"(parse input: "prompt" must be a string)"},
      {R"({"env": {"K": 1}})", R"(parse input: "env" must be an object of strings)"},
      {R"({"options": []})", R"(parse input: "options" must be an object)"},
      {R"({"options": {"timeout_ms": 2.5}})", R"(parse input: "options.timeout_ms" must be an integer)"},
      {R"({"options": {"max_turns": 18446744073709551615}})", R"(parse input: "options.max_turns" must be an integer)"},
      {R"({"options": {"custom_args": ["a", 1]}})",
       R"(parse input: "options.custom_args" must be an array of strings)"},
      {R"({"options": {"mcp_config": {"mcpServers": {}}}})", R"(parse input: "options.mcp_config" must be a string)"},
  };
  for (const Case& c : cases) {
    auto req = ParseRequest(c.input);
    // Stops the test here on an accepted input, since there would be no error for the next line to
    // read.
    ASSERT_FALSE(req.has_value()) << c.input;
    EXPECT_EQ(req.error().text(), c.error);
  }
}

// The lines are compared as exact text, which also pins the alphabetical order of members and the
// escaping, not just the content.
TEST(OutputLines, EmptyMembersAreLeftOut) {
  agent::Message use;
  use.Type = agent::kMessageToolUse;
  use.Tool = "terminal";
  use.CallID = "c<1>";
  // A floating-point value that is whole is written without a fraction: 2.0 becomes 2.
  use.Input = Json{{"command", "ls"}, {"n", 2.0}};
  EXPECT_EQ(
      MessageLine(use),
      R"({"message":{"call_id":"c\u003c1\u003e","input":{"command":"ls","n":2},"tool":"terminal","type":"tool-use"}})");
  agent::Message status;
  status.Type = agent::kMessageStatus;
  status.Status = "running";
  status.SessionID = "S";
  // An object that is set but empty is still written, as "extra":{}, while the Extra left
  // untouched in the message above doesn't appear at all.
  status.Extra = Json::object();
  EXPECT_EQ(MessageLine(status), R"({"message":{"extra":{},"session_id":"S","status":"running","type":"status"}})");

  agent::Result r;
  r.Status = "completed";
  r.Output = "hi";
  r.DurationMs = 12;
  r.SessionID = "S";
  // The counts that are zero vanish one by one, leaving input 5 and cache read 3. The model "z"
  // below has nothing but zeros and still keeps its key, with an empty object.
  r.Usage["m"] = agent::TokenUsage{5, 0, 3, 0};
  r.Usage["z"] = agent::TokenUsage{};
  EXPECT_EQ(ResultLine(r), R"({"result":{"duration_ms":12,"output":"hi","session_id":"S","status":"completed",)"
                           R"("usage":{"m":{"cache_read_tokens":3,"input_tokens":5},"z":{}}}})");
  // A default result loses its empty status and its zero duration too, but the "result" wrapper
  // stays, so a reader can still tell which kind of line it is.
  EXPECT_EQ(ResultLine(agent::Result{}), R"({"result":{}})");
  EXPECT_EQ(ErrorLine("bad \"x\""), R"({"error":"bad \"x\""})");
}

// The built command, its standard streams piped.
class Agentrun : public ::testing::Test {
 protected:
  // What a finished command leaves behind: its output lines without line feeds, and its exit,
  // which holds an error such as "exit status 1" when the status isn't zero.
  struct Ran {
    std::vector<std::string> lines;
    base::Result<> exit;
  };

  // Runs `agentrun <arg>` with `input`; `on_line` sees each output line as it
  // comes, with the command's pid.
  Ran Run(const std::string& input, const std::function<void(const std::string&, int)>& on_line = {},
          const std::string& arg = "run") {
    agent::Child child(agent::Command{AGENTRUN_BINARY, {arg}, "", std::nullopt, std::nullopt});
    // Both pipes are set up before Start. The EXPECT macros are used throughout this helper
    // because gtest's ASSERT macros work only in functions that return void.
    EXPECT_TRUE(child.StdinPipe().has_value());
    EXPECT_TRUE(child.StdoutPipe().has_value());
    auto start = child.Start(base::Context::Background());
    EXPECT_TRUE(start.has_value()) << start.error().text();
    EXPECT_TRUE(child.WriteStdin(input).has_value());
    // Closing the pipe after the write gives the command the end of its input.
    child.CloseStdin();
    Ran ran;
    agent::LineReader lines([&](char* buf, std::size_t n) { return child.ReadStdout(buf, n); }, 1 << 16, 1 << 20);
    for (;;) {
      auto next = lines.Next();
      // Two different things end the loop: a read that failed, and an output that reached its end.
      if (!next || !*next) break;
      ran.lines.emplace_back(**next);
      // The callback runs before the next line is read, so a test can act on the command, for
      // example signal it, at a known point of its output.
      if (on_line) on_line(ran.lines.back(), child.Pid());
    }
    // The exit is collected after the output has been read to its end, so no line is lost to an
    // early return.
    ran.exit = child.Wait();
    return ran;
  }

  // A request for the fake agent as `type`.
  std::string Request(const std::string& type, Json options = Json::object(), const std::string& scenario = "") {
    // The fake gets its settings through the request's "env" member, so this path also shows that
    // agentrun hands that member on to the agent. Logged reads the same log file back.
    Json env = {{"FAKE_ACP_LOG", dir_.At("log")}};
    // The scenario variable is set only when a scenario is given; otherwise the fake follows its
    // own default conversation.
    if (!scenario.empty()) env["FAKE_ACP_SCENARIO"] = dir_.File("scenario.json", scenario);
    Json req = {{"agent_type", type},
                {"executable_path", FAKE_ACP_AGENT},
                {"env", env},
                {"prompt", "say hello"},
                {"options", std::move(options)}};
    return base::WriteJSON(req);
  }

  // Collects the values logged under one name. The tests ask for "argv" (the fake's arguments),
  // "in" (each line it received, as a string that is JSON again) and "pid".
  std::vector<Json> Logged(const std::string& kind) const {
    return agent::testing::MembersOfLines(dir_.Lines("log"), kind);
  }

  // gtest builds a new fixture for each test, so log and scenario files don't carry over between
  // tests, though they do between the runs inside one test.
  TempDir dir_;
};

// All three drivers must turn the same conversation into the same message lines. What differs is
// checked per case: the program's arguments, the accounting of tokens and the shape of the prompt
// request.
TEST_F(Agentrun, RunsEachDriverToItsResult) {
  const std::vector<std::string> messages = {
      R"({"message":{"content":"Thinking it over.","type":"thinking"}})",
      R"({"message":{"call_id":"call-1","input":{"command":"ls"},"tool":"terminal","type":"tool-use"}})",
      R"({"message":{"call_id":"call-1","output":"README.md","type":"tool-result"}})",
      R"({"message":{"content":"Hello from the fake agent.","type":"text"}})",
  };
  // For hermes the usage is filed under the model's name with cache reads kept apart, and the
  // system prompt is absent from the prompt text. For kimi and kiro it goes under "unknown", and
  // the system prompt comes first, followed by a "---" separator. Kiro sends the same blocks
  // twice, as "content" and as "prompt".
  struct Case {
    std::string type;
    std::vector<std::string> argv;
    std::string usage;
    std::string prompt;
  } cases[] = {
      {"hermes",
       {"acp"},
       R"({"fake-model":{"cache_read_tokens":3,"input_tokens":110,"output_tokens":25}})",
       R"({"prompt":[{"text":"say hello","type":"text"}],"sessionId":"fake-session"})"},
      {"kimi",
       {"acp"},
       R"({"unknown":{"input_tokens":110,"output_tokens":25}})",
       R"({"prompt":[{"text":"be brief\n\n---\n\nsay hello","type":"text"}],"sessionId":"fake-session"})"},
      {"kiro",
       {"acp", "--trust-all-tools"},
       R"({"unknown":{"input_tokens":110,"output_tokens":25}})",
       R"({"content":[{"text":"be brief\n\n---\n\nsay hello","type":"text"}],)"
       R"("prompt":[{"text":"be brief\n\n---\n\nsay hello","type":"text"}],"sessionId":"fake-session"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The fake appends to its log, so the entries of the previous driver would break the count of
    // one "argv" below.
    std::filesystem::remove(dir_.At("log"));
    Ran ran = Run(Request(c.type, Json{{"system_prompt", "be brief"}}));
    EXPECT_TRUE(ran.exit.has_value()) << ran.exit.error().text();
    // The extra line is the result, which has to come last. The ASSERT also protects the iterator
    // arithmetic and back() below from an empty output.
    ASSERT_EQ(ran.lines.size(), messages.size() + 1);
    EXPECT_EQ(std::vector<std::string>(ran.lines.begin(), ran.lines.end() - 1), messages);
    auto result = base::ParseJSON(ran.lines.back());
    ASSERT_TRUE(result.has_value());
    const Json& r = (*result)["result"];
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(r["output"], "Hello from the fake agent.");
    EXPECT_EQ(r["session_id"], "fake-session");
    EXPECT_EQ(base::WriteJSON(r["usage"]), c.usage);
    // A run that succeeded leaves the member out altogether; an empty string would fail here.
    EXPECT_FALSE(r.contains("error"));

    auto argv = Logged("argv");
    // One entry means that the driver started the agent exactly once.
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0].get<std::vector<std::string>>(), c.argv);
    std::vector<std::string> methods;
    std::string prompt_params;
    for (const Json& in : Logged("in")) {
      // Each logged entry is a string holding the request as the fake read it, so it takes a
      // second parse to get at the method.
      auto line = base::ParseJSON(in.get<std::string>());
      ASSERT_TRUE(line.has_value());
      methods.push_back((*line)["method"].get<std::string>());
      if (methods.back() == "session/prompt") prompt_params = base::WriteJSON((*line)["params"]);
    }
    // The match is exact in order and number: a further request, such as one that sets a model,
    // would fail it.
    EXPECT_THAT(methods, ElementsAre("initialize", "session/new", "session/prompt"));
    EXPECT_EQ(prompt_params, c.prompt);
  }
}

// Failures found before an agent runs come out as a single {"error": ...} line on standard output
// together with exit status 1, with no result line.
TEST_F(Agentrun, ErrorsBeforeTheRun) {
  // An expected error that ends in "*" is compared as a prefix, which leaves the JSON parser's own
  // wording after "parse mcp_config json: " open.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"{not json", "parse input: invalid character 'n' looking for beginning of object key string"},
      {R"({"agent_type":"nope"})",
       R"(unknown agent type: "nope" (supported: claude, codebuddy, codex, copilot, opencode, openclaw, hermes, gemini, )"
       R"(pi, cursor, kimi, kiro, antigravity))"},
      {R"({"agent_type":"hermes","executable_path":"/nonexistent/hermes"})",
       R"(hermes executable not found at "/nonexistent/hermes": exec: "/nonexistent/hermes": stat /nonexistent/hermes: )"
       R"(no such file or directory)"},
      {Request("kimi", Json{{"mcp_config", "[]"}}), "kimi: invalid mcp_config: parse mcp_config json: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Ran ran = Run(c.input);
    ASSERT_FALSE(ran.exit.has_value());
    EXPECT_EQ(ran.exit.error().text(), "exit status 1");
    ASSERT_EQ(ran.lines.size(), 1u);
    auto line = base::ParseJSON(ran.lines[0]);
    ASSERT_TRUE(line.has_value());
    const std::string error = (*line)["error"].get<std::string>();
    if (c.error.ends_with("*")) {
      // Cuts off the "*" itself, so that only the text before it has to match.
      EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // A wrong subcommand is a mistake of usage and differs from the failures above on both counts:
  // nothing on standard output, and status 2 instead of 1.
  Ran usage = Run("", {}, "walk");
  EXPECT_TRUE(usage.lines.empty());
  ASSERT_FALSE(usage.exit.has_value());
  EXPECT_EQ(usage.exit.error().text(), "exit status 2");
}

// The prompt gets one text update but no "result", so the driver sees the agent at work while the
// turn stays open. Only a timeout or a cancellation can end such a run.
const char* const kPromptNeverAnswered = R"({"on": {
  "initialize": [{"result": {}}],
  "session/new": [{"result": {"sessionId": "S"}}],
  "session/prompt": [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "working"}}}]}})";

TEST_F(Agentrun, TimeoutOfARunThatNeverEnds) {
  Ran ran = Run(Request("hermes", Json{{"timeout_ms", 300}}, kPromptNeverAnswered));
  // A timeout is an outcome of the run and not a failure of the command, so the exit is still a
  // success and the status tells the two apart.
  EXPECT_TRUE(ran.exit.has_value());
  ASSERT_EQ(ran.lines.size(), 2u);
  EXPECT_EQ(ran.lines[0], R"({"message":{"content":"working","type":"text"}})");
  auto r = base::ParseJSON(ran.lines[1]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["result"]["status"], "timeout");
  EXPECT_EQ((*r)["result"]["error"], "hermes timed out after 300ms");
  // Text that arrived before the deadline is kept in the result.
  EXPECT_EQ((*r)["result"]["output"], "working");
}

// With no timeout in the request, the signal is what ends the run. Both signals must lead to the
// same orderly end: a result line and a successful exit.
TEST_F(Agentrun, ASignalCancelsTheRunAndTheResultIsPrinted) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(dir_.At("log"));
    Ran ran = Run(Request("kiro", Json::object(), kPromptNeverAnswered), [&](const std::string& line, int pid) {
      // The text proves that the session is open and the prompt under way, so the signal lands in
      // mid-run and the result can be expected to carry the session id.
      if (line.find("working") != std::string::npos) ::kill(pid, sig);
    });
    EXPECT_TRUE(ran.exit.has_value()) << ran.exit.error().text();
    ASSERT_EQ(ran.lines.size(), 2u);
    auto r = base::ParseJSON(ran.lines[1]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["result"]["status"], "aborted");
    EXPECT_EQ((*r)["result"]["error"], "execution cancelled");
    EXPECT_EQ((*r)["result"]["session_id"], "S");
    auto pid = Logged("pid");
    ASSERT_EQ(pid.size(), 1u);
    // Checks the agent's own pid, taken from its log, because agentrun could exit properly and
    // still leave its child running.
    EXPECT_TRUE(agent::testing::ProcessGone(pid[0].get<int>()));
  }
}

// The one-shot drivers, each against the fake one-shot program linked under
// its program's name.
class AgentrunOneShot : public Agentrun {
 protected:
  // HOME and TMPDIR are redirected so that whatever the drivers read or write there stays inside
  // the test's directories.
  void SetUp() override {
    for (const char* name : {"pi", "openclaw", "cursor-agent", "copilot", "gemini", "agy"}) {
      ASSERT_EQ(::symlink(FAKE_ONESHOT, dir_.At(name).c_str()), 0);
    }
    env_.Set("HOME", dir_.path());
    env_.Set("TMPDIR", tmp_.path());
  }

  // The prompt starts with "- " on purpose: a program that took it for an option would misread it.
  // Unlike Request, this sends no "env" member, so the settings come from env_.
  std::string OneShotRequest(const std::string& type, const std::string& program, Json options = Json::object()) {
    Json req = {{"agent_type", type},
                {"executable_path", dir_.At(program)},
                {"prompt", "- a\n- b"},
                {"options", std::move(options)}};
    return base::WriteJSON(req);
  }

  agent::testing::ScopedEnv env_;
  // Kept apart from dir_, which holds the links and the fake's files, so that a test can require
  // it to be empty afterwards.
  TempDir tmp_;
};

TEST_F(AgentrunOneShot, RunsEachDriverToItsResult) {
  // `output` is what the fake prints, in the format of the program it stands for, and `messages`
  // are the lines expected before the result. The text comes through once even where the program
  // repeats it: copilot's final message follows a delta with the same "Hello". For cursor it
  // appears only in the result, after the status line.
  struct Case {
    std::string type;
    std::string program;
    std::string output;
    std::vector<std::string> messages;
  } cases[] = {
      {"pi",
       "pi",
       R"({"type":"agent_start"})"
       "\n"
       R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hello"}})",
       {R"({"message":{"status":"running","type":"status"}})", R"({"message":{"content":"Hello","type":"text"}})"}},
      {"openclaw",
       "openclaw",
       R"({"payloads":[{"text":"Hello"}],"meta":{"durationMs":3}})",
       {R"({"message":{"content":"Hello","type":"text"}})"}},
      {"cursor",
       "cursor-agent",
       R"({"type":"system","subtype":"init"})"
       "\n"
       R"({"type":"result","result":"Hello"})",
       {R"({"message":{"status":"running","type":"status"}})"}},
      {"copilot",
       "copilot",
       R"({"type":"assistant.message_delta","data":{"deltaContent":"Hello"}})"
       "\n"
       R"({"type":"assistant.message","data":{"content":"Hello"}})",
       {R"({"message":{"content":"Hello","type":"text"}})"}},
      {"gemini",
       "gemini",
       R"({"type":"init"})"
       "\n"
       R"({"type":"message","role":"assistant","content":"Hello"})",
       {R"({"message":{"status":"running","type":"status"}})", R"({"message":{"content":"Hello","type":"text"}})"}},
      {"antigravity",
       "agy",
       "Hello",
       {R"({"message":{"status":"running","type":"status"}})", R"({"message":{"content":"Hello","type":"text"}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Replaced for each case before the run, because the links to the fake share this directory.
    dir_.File("output", c.output + "\n");
    Ran ran = Run(OneShotRequest(c.type, c.program));
    EXPECT_TRUE(ran.exit.has_value()) << ran.exit.error().text();
    ASSERT_EQ(ran.lines.size(), c.messages.size() + 1);
    EXPECT_EQ(std::vector<std::string>(ran.lines.begin(), ran.lines.end() - 1), c.messages);
    auto result = base::ParseJSON(ran.lines.back());
    ASSERT_TRUE(result.has_value());
    const Json& r = (*result)["result"];
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(r["output"], "Hello");
    EXPECT_FALSE(r.contains("error"));
    // The bullet-list prompt reached the program whole, never as options.
    const std::string argv = dir_.Read("argv");
    // Pi takes the prompt on standard input, where it must match byte for byte; the other programs
    // get it among their arguments, so finding it there as one piece is enough.
    if (c.type == "pi") {
      EXPECT_EQ(dir_.Read("stdin"), "- a\n- b");
    } else {
      EXPECT_THAT(argv, HasSubstr("- a\n- b"));
    }
  }
}

// The program is set up to outlast the signal, so the result must not depend on it finishing by
// itself.
TEST_F(AgentrunOneShot, ASignalDuringAHangingProgramPrintsTheAbortedResult) {
  agent::testing::AdoptOrphans();
  dir_.File("output", "working\n");
  dir_.File("sleep", "30");
  dir_.File("ignore-term", "");
  Ran ran = Run(OneShotRequest("antigravity", "agy"), [&](const std::string& line, int pid) {
    if (line.find("working") != std::string::npos) ::kill(pid, SIGTERM);
  });
  EXPECT_TRUE(ran.exit.has_value()) << ran.exit.error().text();
  // The three lines are the running status, the text "working" and the result.
  ASSERT_EQ(ran.lines.size(), 3u);
  auto r = base::ParseJSON(ran.lines.back());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["result"]["status"], "aborted");
  EXPECT_EQ((*r)["result"]["error"], "execution cancelled");
  // The fake recorded its own pid. The check covers the process group of that number, so helpers
  // it started have to be gone as well.
  const int pid = std::stoi(dir_.Read("pid"));
  EXPECT_TRUE(agent::testing::GroupEnds(pid));
  // An aborted run must also remove the temporary files made for it.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// The requested model is checked against the program's own list first. The error repeats that list
// in its order, joined by commas, so a caller can choose from it.
TEST_F(AgentrunOneShot, AnAntigravityModelTheProgramDoesNotListFails) {
  dir_.File("models", "gemini-3-pro\nclaude-sonnet\n");
  Ran ran = Run(OneShotRequest("antigravity", "agy", Json{{"model", "gpt-9"}}));
  ASSERT_FALSE(ran.exit.has_value());
  EXPECT_EQ(ran.exit.error().text(), "exit status 1");
  ASSERT_EQ(ran.lines.size(), 1u);
  EXPECT_EQ(ran.lines[0], R"({"error":"antigravity model \"gpt-9\" is not available from `agy models`; pick one of: )"
                          R"(gemini-3-pro, claude-sonnet"})");
  // The fake leaves an "argv" file when it runs a prompt, so its absence shows that the refusal
  // came before the real run.
  EXPECT_FALSE(std::filesystem::exists(dir_.At("argv")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// `agentrun models`: every agent type against fakes of its program.
class AgentrunModels : public Agentrun {
 protected:
  // Models sends only a type and a path, so the fake's log has to be named in this process's
  // environment, which the command inherits.
  void SetUp() override {
    env_.Set("TMPDIR", tmp_.path());
    env_.Set("FAKE_ACP_LOG", dir_.At("log"));
  }

  // The one output line of `agentrun models`, parsed, and the exit.
  std::pair<Json, base::Result<>> Models(const std::string& type, const std::string& path) {
    Ran ran = Run(base::WriteJSON(Json{{"agent_type", type}, {"executable_path", path}}), {}, "models");
    EXPECT_EQ(ran.lines.size(), 1u);
    // With no output the empty text fails to parse and a null value is returned, so the test
    // reports a failure instead of reading a line that isn't there.
    auto v = base::ParseJSON(ran.lines.empty() ? "" : ran.lines[0]);
    EXPECT_TRUE(v.has_value());
    return {v ? *v : Json(), ran.exit};
  }

  // "id" or "id:levels/default" per model of an answer.
  static std::vector<std::string> Brief(const Json& models) {
    std::vector<std::string> out;
    // An answer that isn't a list, such as an error object, gives no entries, and the comparison
    // in the test then shows the mismatch.
    if (!models.is_array()) return out;
    for (const Json& m : models) {
      std::string s = m["id"].get<std::string>();
      if (m.contains("thinking")) {
        s += ":";
        // A comma follows each level, the last one included: levels low and max with default
        // medium give "id:low,max,/medium". Without a default nothing follows the slash, as in
        // "openai/gpt-5:low,high,/".
        for (const Json& l : m["thinking"]["supported_levels"]) s += l["value"].get<std::string>() + ",";
        s += "/" + m["thinking"].value("default_level", "");
      }
      out.push_back(s);
    }
    return out;
  }

  agent::testing::ScopedEnv env_;
  TempDir tmp_;
};

// These agents have no listing command in this test; their models come with the answer to
// "session/new". "currentModelId" is what later marks gpt-5 as the default.
const char* const kSessionWithModels = R"({"on": {
  "initialize": [{"result": {"protocolVersion": 1}}],
  "session/new": [{"result": {"sessionId": "S", "models": {"currentModelId": "gpt-5",
    "availableModels": [{"modelId": "gpt-5", "name": "GPT-5"}, {"modelId": "kiro:auto", "name": "Auto"}]}}}]}})";

// The fakes' listings are kept short, so an expected entry shows where it came from: the program's
// listing or a catalogue built into the command.
TEST_F(AgentrunModels, EveryTypeAgainstItsFake) {
  env_.Set("FAKE_ACP_SCENARIO", dir_.File("scenario.json", kSessionWithModels));
  FakeLister claude(dir_, "claude");
  claude.On("--version", "2.1.0\n");
  // Only low and max are offered here, and the expected levels shrink to those two, or to low
  // alone for one model. The default stays medium although it isn't among them.
  claude.On("--help", "  --effort <level>  Effort level (low, max)\n");
  FakeLister codex(dir_, "codex");
  // The listing mentions just o3, so that entry alone gains levels; the other expected codex
  // models come without any.
  codex.On("debug models --bundled",
           R"({"models": [{"slug": "o3", "default_reasoning_level": "high", "supported_reasoning_levels": [)"
           R"({"effort": "high"}]}]})");
  FakeLister codebuddy(dir_, "codebuddy");
  codebuddy.On("--help", "  --model <model>  Currently supported: (glm-4.6, hy3-preview)\n");
  FakeLister cursor(dir_, "cursor-agent");
  cursor.On("--list-models", "gpt-5 - GPT-5 (default)\n");
  FakeLister opencode(dir_, "opencode");
  // The variants are written high before low, while the answer is expected as low, high.
  opencode.On("models --verbose", "openai/gpt-5\n{\"variants\": {\"high\": {}, \"low\": {}}}\n");
  FakeLister pi(dir_, "pi");
  // The heading row must not turn into a model, and the two columns are joined as
  // "anthropic/claude-sonnet-4".
  pi.On("--list-models", "", "provider  model\nanthropic  claude-sonnet-4\n");
  FakeLister openclaw(dir_, "openclaw");
  // What counts as a model here is the id of the agent, "main", not the model named beside it.
  openclaw.On("agents list --json", R"([{"id": "main", "model": "anthropic/claude"}])");
  FakeLister agy(dir_, "agy");
  agy.On("models", "gemini-3-pro\n");

  // The gemini case has an empty path and no fake, as its expected list is fixed. The last four
  // share one fake agent and one scenario, and so one answer.
  struct Case {
    std::string type, path;
    std::vector<std::string> want;
  } cases[] = {
      {"gemini",
       "",
       {"auto", "auto-gemini-2.5", "pro", "flash", "flash-lite", "gemini-3-pro-preview", "gemini-3-flash-preview",
        "gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"}},
      {"claude",
       claude.path(),
       {"claude-sonnet-4-6:low,max,/medium", "claude-fable-5:low,max,/medium", "claude-opus-4-8:low,max,/medium",
        "claude-opus-4-7:low,max,/medium", "claude-haiku-4-5-20251001:low,/medium", "claude-opus-4-6:low,max,/medium",
        "claude-sonnet-4-5:low,max,/medium"}},
      {"codex",
       codex.path(),
       {"gpt-5.5", "gpt-5.5-mini", "gpt-5.4", "gpt-5.4-mini", "gpt-5.3-codex", "gpt-5", "o3:high,/high", "o3-mini"}},
      {"codebuddy",
       codebuddy.path(),
       {"glm-4.6:low,medium,high,xhigh,/medium", "hy3-preview:low,medium,high,xhigh,/medium"}},
      {"cursor", cursor.path(), {"gpt-5"}},
      {"opencode", opencode.path(), {"openai/gpt-5:low,high,/"}},
      {"pi", pi.path(), {"anthropic/claude-sonnet-4"}},
      {"openclaw", openclaw.path(), {"main"}},
      {"antigravity", agy.path(), {"gemini-3-pro"}},
      {"copilot", FAKE_ACP_AGENT, {"gpt-5", "kiro:auto"}},
      {"hermes", FAKE_ACP_AGENT, {"gpt-5", "kiro:auto"}},
      {"kimi", FAKE_ACP_AGENT, {"gpt-5", "kiro:auto"}},
      {"kiro", FAKE_ACP_AGENT, {"gpt-5", "kiro:auto"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto [models, exit] = Models(c.type, c.path);
    EXPECT_TRUE(exit.has_value()) << exit.error().text();
    EXPECT_EQ(Brief(models), c.want);
  }
  // Discovery left no directory and no program.
  std::error_code ec;
  // The overload with an error code returns false instead of throwing if the directory can't be
  // read, which then counts as a failed check.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path(), ec));
  auto pids = Logged("pid");
  // Four types ran against the fake agent (copilot, hermes, kimi and kiro), each starting it once
  // and adding to the same log.
  EXPECT_EQ(pids.size(), 4u);
  for (const Json& pid : pids) EXPECT_TRUE(agent::testing::ProcessGone(pid.get<int>()));

  // One line, the names of the catalogue's JSON.
  Ran ran =
      Run(R"({"agent_type": "copilot", "executable_path": ")" + std::string(FAKE_ACP_AGENT) + R"("})", {}, "models");
  ASSERT_EQ(ran.lines.size(), 1u);
  // Brief hides most members, so the text is compared in full once: "default" appears only on the
  // current model, and each entry names its provider.
  EXPECT_EQ(ran.lines[0], R"([{"default":true,"id":"gpt-5","label":"GPT-5","provider":"openai"},)"
                          R"({"id":"kiro:auto","label":"Auto","provider":"kiro"}])");
}

// A program that isn't installed is no error for this subcommand. Depending on the type, the
// answer falls back to a built-in list or to an empty one.
TEST_F(AgentrunModels, MissingProgramsAndErrors) {
  const std::string missing = "/nonexistent/program";
  auto [cursor, e1] = Models("cursor", missing);
  EXPECT_EQ(base::WriteJSON(cursor), R"([{"default":true,"id":"auto","label":"Auto","provider":"cursor"}])");
  auto [codebuddy, e2] = Models("codebuddy", missing);
  EXPECT_EQ(Brief(codebuddy),
            (std::vector<std::string>{
                "claude-sonnet-4.6:low,medium,high,xhigh,/medium", "claude-opus-4.7:low,medium,high,xhigh,/medium",
                "gemini-3.1-pro:low,medium,high,xhigh,/medium", "gpt-5.5:low,medium,high,xhigh,/medium",
                "deepseek-v3-2-volc-ioa:low,medium,high,xhigh,/medium"}));
  auto [copilot, e3] = Models("copilot", missing);
  EXPECT_EQ(copilot.size(), 12u);
  auto [hermes, e4] = Models("hermes", missing);
  EXPECT_EQ(base::WriteJSON(hermes), "[]");
  // Checked together at the end: all four fallbacks must leave the exit status at zero.
  for (const auto* e : {&e1, &e2, &e3, &e4}) EXPECT_TRUE(e->has_value());

  // Errors in the request itself do fail. Type names are case-sensitive, and the message for an
  // unknown one lacks the list of supported types that `run` adds.
  struct Case {
    std::string input, error;
  } cases[] = {
      {R"({"agent_type": "Claude"})", R"(unknown agent type: "Claude")"},
      {R"({"agent_type": 5})", R"(parse input: "agent_type" must be a string)"},
      {"[]", "parse input: want a JSON object, not array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Ran ran = Run(c.input, {}, "models");
    ASSERT_FALSE(ran.exit.has_value());
    EXPECT_EQ(ran.exit.error().text(), "exit status 1");
    ASSERT_EQ(ran.lines.size(), 1u);
    // Building the expected line with the JSON writer applies the escaping of the inner quotes, so
    // the cases can hold the plain message.
    EXPECT_EQ(ran.lines[0], base::WriteJSON(Json{{"error", c.error}}));
  }
}

TEST_F(AgentrunModels, AnAgentThatNeverAnswersGivesNoneAfterTheReplyWait) {
  // The real wait of about 12 s, once.
  env_.Set("FAKE_ACP_SCENARIO", dir_.File("scenario.json", R"({"on": {}})"));
  auto [models, exit] = Models("kiro", FAKE_ACP_AGENT);
  EXPECT_TRUE(exit.has_value());
  // Silence is treated like a missing program: an empty list and a successful exit, with the agent
  // process gone afterwards.
  EXPECT_EQ(base::WriteJSON(models), "[]");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path(), ec));
  for (const Json& pid : Logged("pid")) EXPECT_TRUE(agent::testing::ProcessGone(pid.get<int>()));
}

}  // namespace
}  // namespace corvane::agentrun
