// The Hermes, Kimi and Kiro drivers running the fake ACP agent as a real
// child.
#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/acp.h"
#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/task_testing.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::Contains;
using testing::Drained;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Summary;
using testing::TempDir;

// The exact bytes of the first request, shared by the three drivers. The comparison is on raw
// lines, so key order counts as well as content: the members stand in alphabetical order at each
// level. It takes id 0, which is why the requests after it are numbered from 1.
const char* const kInitLine = R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
                              R"("clientInfo":{"name":"vantrel-agent-sdk","version":"0.2.0"},"protocolVersion":1}})";

// Answers every request the drivers send; a test replaces what it needs.
Json DefaultHandlers() {
  // Maps a method to the list of actions the fake plays when that request arrives. The initialize
  // answer advertises http for MCP servers but not sse, and the first test relies on that to see
  // an sse server dropped. No default action reports usage, so a run on these handlers alone ends
  // with an empty usage map.
  return *base::ParseJSON(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"mcpCapabilities": {"http": true}}}}],
    "session/new": [{"result": {"sessionId": "S-new"}}],
    "session/resume": [{"result": {}}],
    "session/load": [{"result": {}}],
    "session/set_model": [{"result": {}}],
    "session/prompt": [
      {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "answer"}}},
      {"result": {"stopReason": "end_turn"}}
    ]
  })");
}

// Runs a real driver against the fake agent and reads back both sides of the exchange. Driver
// writes the scenario file and builds the backend, Run executes one prompt and drains the session,
// and Logged, Read and Pid then look at what the fake recorded. A test must fill env_ and stop_
// before calling Driver or Run, because they are put into the Config there.
class ACPDriver : public ::testing::Test {
 protected:
  // A driver of `type` whose program is the fake, playing `on` (merged over
  // the default handlers) and the rest of `scenario`.
  BackendPtr Driver(const std::string& type, const std::string& on = "{}", const std::string& scenario = "{}") {
    // The merge works per method: an override replaces the whole action list and is not appended
    // to it. So {"session/prompt": []} leaves that request without an answer, while the other
    // methods still get theirs. An "on" member inside `scenario` would be overwritten below.
    Json s = *base::ParseJSON(scenario);
    Json handlers = DefaultHandlers();
    const Json overrides = *base::ParseJSON(on);
    for (const auto& [method, actions] : overrides.items()) handlers[method] = actions;
    s["on"] = handlers;
    dir_.File("scenario.json", base::WriteJSON(s));
    // Tests call this several times with the same directory. Removing the old log keeps the
    // records of an earlier run out of Logged, Read and Pid, and lets a test take an absent log as
    // proof that the fake did not run.
    std::filesystem::remove(dir_.At("log"));
    Config cfg;
    cfg.ExecutablePath = FAKE_ACP_AGENT;
    // The test's variables go in first and the two the fake needs are set on top, so env_ cannot
    // redirect the scenario or the log.
    cfg.Env = env_;
    cfg.Env["FAKE_ACP_SCENARIO"] = dir_.At("scenario.json");
    cfg.Env["FAKE_ACP_LOG"] = dir_.At("log");
    cfg.Logger = base::Logger(log_);
    cfg.Stop = stop_;
    auto b = New(type, std::move(cfg));
    // The streamed part of a gtest assertion is evaluated only on failure, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(b.has_value()) << b.error().text();
    return b ? *b : nullptr;
  }

  Drained Run(const std::string& type, const std::string& on = "{}", ExecOptions opts = {},
              const std::string& scenario = "{}", const std::string& prompt = "hi") {
    auto b = Driver(type, on, scenario);
    // The background context is never cancelled, so a run started here ends through the agent, a
    // failure or opts.Timeout. Tests that cancel, or that need the session before it is drained,
    // call Execute themselves.
    auto s = b->Execute(base::Context::Background(), prompt, std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().text();
    // The empty Drained has no result, so the ASSERT_TRUE(d.result) in the calling test stops it
    // before anything is dereferenced.
    if (!s) return {};
    Drained d = testing::Drain(*s);
    EXPECT_FALSE(d.timed_out);
    EXPECT_TRUE(d.result.has_value());
    return d;
  }

  // The fake's records of one kind ("argv", "in", ...), in order.
  std::vector<Json> Logged(const std::string& kind) const {
    return agent::testing::MembersOfLines(dir_.Lines("log"), kind);
  }
  // The lines the fake read, as read.
  std::vector<std::string> Read() const {
    std::vector<std::string> out;
    // Each "in" record is a string holding the line as it arrived, not parsed JSON. That lets
    // tests compare key order, escapes and the spelling of numbers, such as an id of 2.0.
    for (const Json& v : Logged("in")) out.push_back(v.get<std::string>());
    return out;
  }
  int Pid() const {
    // Takes the last pid recorded, or -1 when the log has none. Tests also pass the number to
    // GroupEnds as a process group, which works because the agent leads its own group.
    auto pids = Logged("pid");
    return pids.empty() ? -1 : pids.back().get<int>();
  }

  // Holds the scenario and the log, and serves some tests as the agent's working directory or as
  // an empty PATH.
  TempDir dir_;
  std::map<std::string, std::string> env_;
  StopPlan stop_;
  // Shared with the driver's logger and kept for the whole test. Tests that count records call
  // Clear before each case, or the records of earlier cases would be counted too.
  std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
};

// Pins the command line, environment and request lines of a fresh session, where the drivers
// differ. Hermes alone puts the model in session/new and leaves the system prompt out of the
// prompt text. Kimi and Kiro put the system prompt in front, set off by a "---" line, and Kiro
// sends the same blocks twice, as "content" and as "prompt".
TEST_F(ACPDriver, RequestLinesOfANewSessionPerDriver) {
  // What the McpConfig below must turn into. "web" is gone because its sse transport was not
  // advertised, and "api" precedes "local". "api" gains type http, having just a url, and empty
  // headers. The env object {"K":"V"} becomes a list of name and value pairs.
  const std::string servers = R"([{"headers":[],"name":"api","type":"http","url":"http://a"},)"
                              R"({"args":["-v"],"command":"srv","env":[{"name":"K","value":"V"}],"name":"local"}])";
  // The params hold the placeholders DIR and SERVERS where `fill` puts the temporary directory and
  // the server list.
  struct Case {
    std::string type;
    std::vector<std::string> argv;
    std::string session_new;  // params
    std::string prompt;       // params
  } cases[] = {
      {"hermes",
       {"acp", "--x", "-a", "--trust-tools", "v", "--keep"},
       R"({"cwd":"DIR","mcpServers":SERVERS,"model":"m1"})",
       R"({"prompt":[{"text":"hi \u003cyou\u003e","type":"text"}],"sessionId":"S-new"})"},
      {"kimi",
       {"acp", "--x", "-a", "--trust-tools", "v", "--keep"},
       R"({"cwd":"DIR","mcpServers":SERVERS})",
       R"({"prompt":[{"text":"SYS\n\n---\n\nhi \u003cyou\u003e","type":"text"}],"sessionId":"S-new"})"},
      {"kiro",
       {"acp", "--trust-all-tools", "--x", "--keep"},
       R"({"cwd":"DIR","mcpServers":SERVERS})",
       R"({"content":[{"text":"SYS\n\n---\n\nhi \u003cyou\u003e","type":"text"}],)"
       R"("prompt":[{"text":"SYS\n\n---\n\nhi \u003cyou\u003e","type":"text"}],"sessionId":"S-new"})"},
  };
  // Hermes must override this with 1, while the other two drivers must pass the 0 through
  // unchanged.
  env_["HERMES_YOLO_MODE"] = "0";
  // Lies in the directory used as Cwd, so that Hermes reports agents_md_present as "true" in its
  // starting record.
  dir_.File("AGENTS.md", "be nice");
  for (Case& c : cases) {
    SCOPED_TRACE(c.type);
    log_->Clear();
    ExecOptions opts;
    opts.Cwd = dir_.path();
    opts.Model = "m1";
    opts.SystemPrompt = "SYS";
    // Exercises the argument filter. The repeated "acp" is dropped by each driver, and the quotes
    // around --keep are stripped. Kiro, which passes --trust-all-tools itself, also drops -a and
    // --trust-tools together with its value "v"; Hermes and Kimi let those through.
    opts.CustomArgs = {"acp", "--x", "-a", "--trust-tools", "v", "'--keep'"};
    opts.McpConfig = R"({"mcpServers":{"web":{"url":"http://w","type":"sse"},"api":{"url":"http://a"},)"
                     R"("local":{"command":"srv","args":["-v"],"env":{"K":"V"}}}})";
    // None of the expected command lines contains this, so ExtraArgs must not reach the agent from
    // these drivers.
    opts.ExtraArgs = {"--ignored"};
    Drained d = Run(c.type, "{}", opts, "{}", "hi <you>");
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "completed") << d.result->Error;
    EXPECT_EQ(d.result->Error, "");
    EXPECT_EQ(d.result->Output, "answer");
    EXPECT_EQ(d.result->SessionID, "S-new");
    EXPECT_TRUE(d.result->Usage.empty());
    EXPECT_THAT(Summary(d.messages), ElementsAre("text answer"));

    auto argv = Logged("argv");
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0].get<std::vector<std::string>>(), c.argv);
    EXPECT_EQ(Logged("cwd").at(0).get<std::string>(), dir_.path());
    auto env = Logged("env").at(0).get<std::vector<std::string>>();
    EXPECT_THAT(env, Contains(c.type == "hermes" ? "HERMES_YOLO_MODE=1" : "HERMES_YOLO_MODE=0"));

    // Takes its argument by value, so the table stays as it is. Both placeholders must occur in
    // the string: find would otherwise return npos and replace would throw.
    auto fill = [&](std::string s) {
      s.replace(s.find("DIR"), 3, dir_.path());
      s.replace(s.find("SERVERS"), 7, servers);
      return s;
    };
    // The ids count up in sending order. set_model is sent to Hermes as well, although its
    // session/new already named the model. The comparison covers the complete list, so an extra or
    // reordered request fails too.
    std::vector<std::string> want = {
        kInitLine,
        R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":)" + fill(c.session_new) + "}",
        R"({"id":2,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"m1","sessionId":"S-new"}})",
        R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":)" + c.prompt + "}",
    };
    EXPECT_THAT(Read(), ElementsAreArray(want));

    // One record for "web", the single sse server in the config.
    EXPECT_EQ(log_->Find("dropping sse MCP server: runtime did not advertise mcpCapabilities.sse").size(), 1u);
    EXPECT_EQ(log_->Find("agent command").size(), 1u);
    EXPECT_EQ(log_->Find(c.type + " acp started").size(), 1u);
    EXPECT_EQ(log_->Find(c.type + " session created").size(), 1u);
    EXPECT_EQ(log_->Find(c.type + " session model set").size(), 1u);
    auto finished = log_->Find(c.type + " finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(base::AttrText(finished[0], "status"), "completed");
    auto starting = log_->Find("hermes acp starting");
    // An ASSERT rather than an EXPECT, because starting[0] is read below.
    ASSERT_EQ(starting.size(), c.type == "hermes" ? 1u : 0u);
    if (c.type == "hermes") {
      EXPECT_EQ(base::AttrText(starting[0], "agents_md_present"), "true");
      EXPECT_EQ(log_->Find("hermes ignoring ExecOptions.SystemPrompt; using cwd-scoped context files").size(), 1u);
    }
  }
}

// Checks what a resumed run reports and which session id it goes on with. Hermes and Kimi use
// session/resume and adopt the id R2 from its answer. Kiro uses session/load, whose answer here
// carries no id, so it stays on R1.
TEST_F(ACPDriver, ResumedSessionsAndTheGate) {
  // The agent replays its history while resuming; only Kimi passes it on.
  const std::string on = R"({
    "session/resume": [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "old "}}},
                       {"update": {"sessionUpdate": "usage_update", "usage": {"inputTokens": 7}}},
                       {"result": {"sessionId": "R2"}}],
    "session/load": [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "old "}}},
                     {"update": {"sessionUpdate": "usage_update", "usage": {"inputTokens": 7}}},
                     {"result": {}}]
  })";
  // `usage` says whether the 7 input tokens replayed during the resume are counted. Like the
  // replayed text "old ", they count for Kimi alone; the other two must drop both.
  struct Case {
    std::string type;
    std::string method;
    std::string output;
    std::string session;
    bool usage;
  } cases[] = {
      {"hermes", "session/resume", "answer", "R2", false},
      {"kimi", "session/resume", "old answer", "R2", true},
      {"kiro", "session/load", "answer", "R1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log_->Clear();
    ExecOptions opts;
    // A non-empty id replaces session/new by the resume request. No model is set, so set_model is
    // not sent either, which leaves the three lines checked below with ids 0, 1 and 2.
    opts.ResumeSessionID = "R1";
    Drained d = Run(c.type, on, opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "completed") << d.result->Error;
    EXPECT_EQ(d.result->Output, c.output);
    EXPECT_EQ(d.result->SessionID, c.session);
    // Neither the options nor the agent names a model, so any usage is filed under "unknown".
    EXPECT_EQ(d.result->Usage.contains("unknown"), c.usage);
    auto read = Read();
    ASSERT_EQ(read.size(), 3u);
    // An empty Cwd is sent as ".", and a missing McpConfig as an empty server list.
    EXPECT_EQ(read[1], R"({"id":1,"jsonrpc":"2.0","method":")" + c.method +
                           R"(","params":{"cwd":".","mcpServers":[],"sessionId":"R1"}})");
    // The prompt must address the id the agent returned. With R1 requested and R2 returned, Hermes
    // and Kimi send R2 here.
    EXPECT_EQ(read[2], R"({"id":2,"jsonrpc":"2.0","method":"session/prompt","params":{)" +
                           std::string(c.type == "kiro" ? R"("content":[{"text":"hi","type":"text"}],)" : "") +
                           R"("prompt":[{"text":"hi","type":"text"}],"sessionId":")" + c.session + R"("}})");
    auto warned = log_->Find(
        "agent returned a different session id on resume \u2014 original was likely lost; continuing with the new id");
    ASSERT_EQ(warned.size(), c.session == "R2" ? 1u : 0u);
    if (!warned.empty()) {
      EXPECT_EQ(base::AttrText(warned[0], "backend"), c.type);
      EXPECT_EQ(base::AttrText(warned[0], "requested"), "R1");
      EXPECT_EQ(base::AttrText(warned[0], "actual"), "R2");
    }
  }
}

// Breaks a Hermes run at one step after another. A failure up to session creation reports no
// session id; from set_model on, the result keeps S-new, and text received before the failure
// stays in the output. A refused resume fails the run instead of falling back to session/new. The
// 300ms limit gives status "timeout" during the prompt but "failed" during initialize. A
// "cancelled" from an earlier turn_end outweighs the "end_turn" of the final answer.
TEST_F(ACPDriver, OutcomeOfEachStep) {
  // An agent error is expected as the method, the message and then the code, with the data added
  // only when the agent sent some: "session/resume: gone (code=1, data=x)".
  struct Case {
    std::string name;
    std::string on;
    std::string model;
    std::string resume;
    base::Duration timeout;
    std::string status;
    std::string error;  // a prefix when it ends in "*"
    std::string session;
    std::string output;
  } cases[] = {
      {"prompt never answered", R"({"session/prompt": []})", "", "", 300ms, "timeout", "hermes timed out after 300ms",
       "S-new", ""},
      {"initialize never answered", R"({"initialize": []})", "", "", 300ms, "failed", "hermes initialize failed: *", "",
       ""},
      {"initialize refused",
       R"({"initialize": [{"error": {"code": -32000, "message": "no auth"}}]})",
       "",
       "",
       {},
       "failed",
       "hermes initialize failed: initialize: no auth (code=-32000)",
       "",
       ""},
      {"resume refused",
       R"({"session/resume": [{"error": {"code": 1, "message": "gone", "data": "x"}}]})",
       "",
       "R1",
       {},
       "failed",
       "hermes session/resume failed: session/resume: gone (code=1, data=x)",
       "",
       ""},
      {"session/new refused",
       R"({"session/new": [{"error": {"code": 2, "message": "busy"}}]})",
       "",
       "",
       {},
       "failed",
       "hermes session/new failed: session/new: busy (code=2)",
       "",
       ""},
      {"no session id",
       R"({"session/new": [{"result": {"sessionId": ""}}]})",
       "",
       "",
       {},
       "failed",
       "hermes session/new returned no session ID",
       "",
       ""},
      {"model refused",
       R"({"session/set_model": [{"error": {"code": -32602, "message": "unknown model"}}]})",
       "m\"x",
       "",
       {},
       "failed",
       R"(hermes could not switch to model "m\"x": session/set_model: unknown model (code=-32602))",
       "S-new",
       ""},
      {"prompt refused",
       R"({"session/prompt": [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "part"}}}, {"error": {"code": -32603, "message": "internal"}}]})",
       "",
       "",
       {},
       "failed",
       "hermes session/prompt failed: session/prompt: internal (code=-32603)",
       "S-new",
       "part"},
      {"agent cancelled the prompt",
       R"({"session/prompt": [{"result": {"stopReason": "cancelled"}}]})",
       "",
       "",
       {},
       "aborted",
       "hermes cancelled the prompt",
       "S-new",
       ""},
      {"stop reason from an earlier turn_end",
       R"({"session/prompt": [{"update": {"sessionUpdate": "turn_end", "stopReason": "cancelled"}}, {"result": {"stopReason": "end_turn"}}]})",
       "",
       "",
       {},
       "aborted",
       "hermes cancelled the prompt",
       "S-new",
       ""},
      {"the agent exits mid-turn",
       R"({"session/prompt": [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "so far"}}}, {"exit": 3}]})",
       "",
       "",
       {},
       "failed",
       "hermes session/prompt failed: hermes process exited",
       "S-new",
       "so far"},
      {"the agent exits before answering initialize",
       R"({"initialize": [{"exit": 0}]})",
       "",
       "",
       {},
       "failed",
       "hermes initialize failed: hermes process exited",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.Model = c.model;
    opts.ResumeSessionID = c.resume;
    opts.Timeout = c.timeout;
    Drained d = Run("hermes", c.on, opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, c.status);
    // Drops the "*" and compares the rest as a prefix. The initialize timeout uses it, so the
    // wording after "hermes initialize failed: " is left open.
    if (c.error.ends_with("*")) {
      EXPECT_THAT(d.result->Error, StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(d.result->Error, c.error);
    }
    EXPECT_EQ(d.result->SessionID, c.session);
    EXPECT_EQ(d.result->Output, c.output);
    // Holds for each outcome, including those where the agent never answers or has already exited
    // by itself: no process of its group may remain.
    EXPECT_TRUE(testing::GroupEnds(Pid()));
  }
}

TEST_F(ACPDriver, CancelDuringThePromptAborts) {
  // The prompt gets one chunk and no result, so the turn stays open until the test cancels it.
  auto b = Driver("kiro", R"({"session/prompt": [
      {"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "working"}}}]})");
  // Taken after the backend exists and before Execute, so the check at the end covers just what
  // the run itself opened.
  const int fds = testing::OpenFdCount();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = b->Execute(ctx, "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Waiting for the first message makes sure the agent is inside the prompt when cancel is called.
  // Cancelling straight away could hit the handshake instead, which has other outcomes.
  auto first = s->Messages->Receive();
  ASSERT_TRUE(first.has_value());
  const auto start = std::chrono::steady_clock::now();
  cancel();
  Drained d = testing::Drain(*s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "aborted");
  EXPECT_EQ(d.result->Error, "execution cancelled");
  // The message was already taken off the queue above, yet its text is in the output, because the
  // result collects text independently of who reads Messages.
  EXPECT_EQ(d.result->Output, "working");
  EXPECT_EQ(d.result->SessionID, "S-new");
  EXPECT_TRUE(testing::GroupEnds(Pid()));
  EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
}

// When the agent reports that the session is unknown, a resumed run must return an empty session
// id and log why. The same error on a new session leaves the id in place and the run simply fails.
TEST_F(ACPDriver, SessionIdsOfSessionsTheAgentNoLongerKnows) {
  // The two errors name the lost session in different places and words: this one in the message,
  // the next one in the data, with a message that says just "invalid". Both must be recognised.
  const std::string not_found_model =
      R"({"session/set_model": [{"error": {"code": -32603, "message": "No session found: R1"}}]})";
  const std::string not_found_prompt =
      R"({"session/prompt": [{"error": {"code": -32602, "message": "invalid", "data": "Session Not Found"}}]})";
  struct Case {
    std::string name;
    std::string on;
    std::string resume;
    std::string session;
    std::string warning;
  } cases[] = {
      {"resumed, at set_model", not_found_model, "R1", "",
       "resumed session not found at set_model time; clearing session id so the daemon retries fresh"},
      {"new, at set_model", not_found_model, "", "S-new", ""},
      {"resumed, at the prompt", not_found_prompt, "R1", "",
       "resumed session not found at prompt time; clearing session id so the daemon retries fresh"},
      {"new, at the prompt", not_found_prompt, "", "S-new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    ExecOptions opts;
    // Needed for set_model to be sent at all. In the prompt rows that request succeeds through the
    // default handler, and the run fails one step later.
    opts.Model = "m";
    opts.ResumeSessionID = c.resume;
    Drained d = Run("kimi", c.on, opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "failed");
    EXPECT_EQ(d.result->SessionID, c.session);
    if (!c.warning.empty()) {
      auto w = log_->Find(c.warning);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(base::AttrText(w[0], "backend"), "kimi");
      EXPECT_EQ(base::AttrText(w[0], "session_id"), "R1");
    }
  }
}

// Running updates and the final answer are combined per counter. The updates give input 100 then
// 90, which counts as 100, and output 10 then 12, which counts as 12; the larger value stays. The
// prompt result is added on top: 100 + 20 = 120 and 12 + 3 = 15. Cached reads are 4 + 5 = 9 for
// Hermes, but 4 for Kimi and Kiro, which leave out the cached count of the result. totalTokens is
// not used.
TEST_F(ACPDriver, UsagePerDriver) {
  const std::string on = R"({
    "session/new": [{"result": {"sessionId": "S-new", "models": {"currentModelId": "agent-model"}}}],
    "session/prompt": [
      {"update": {"sessionUpdate": "usage_update", "usage": {"inputTokens": 100, "outputTokens": 10, "cachedReadTokens": 4}}},
      {"update": {"sessionUpdate": "usage_update", "usage": {"inputTokens": 90, "outputTokens": 12}}},
      {"result": {"stopReason": "end_turn", "usage": {"inputTokens": 20, "outputTokens": 3, "cachedReadTokens": 5, "totalTokens": 999}}}]
  })";
  // The key of the map differs as well. Hermes trims " m1 " to "m1" and, without a model, takes
  // the currentModelId of the session/new answer. Kimi keeps the spaces, and Kiro files under
  // "unknown" even though the agent named a model.
  struct Case {
    std::string type;
    std::string model;
    std::map<std::string, TokenUsage> usage;
  } cases[] = {
      {"hermes", " m1 ", {{"m1", TokenUsage{120, 15, 9, 0}}}},
      {"hermes", "", {{"agent-model", TokenUsage{120, 15, 9, 0}}}},
      {"kimi", " m1 ", {{" m1 ", TokenUsage{120, 15, 4, 0}}}},
      {"kiro", "", {{"unknown", TokenUsage{120, 15, 4, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " '" + c.model + "'");
    ExecOptions opts;
    opts.Model = c.model;
    Drained d = Run(c.type, on, opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "completed") << d.result->Error;
    EXPECT_EQ(d.result->Usage, c.usage);
  }
  // No counts, no map.
  Drained none = Run("hermes", R"({"session/prompt": [{"result": {"stopReason": "end_turn", "usage": {}}}]})");
  ASSERT_TRUE(none.result);
  EXPECT_TRUE(none.result->Usage.empty());
}

// Plays a turn in which the agent also sends requests of its own. The second one is given as a raw
// line so that its id is spelled 2.0; the driver must echo that spelling, not turn it into 2. The
// fake waits for both replies before it goes on with the turn.
TEST_F(ACPDriver, MessagesToolNamesAndAgentRequests) {
  const std::string on = R"({
    "session/prompt": [
      {"update": {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "hmm"}}},
      {"request": {"id": "p1", "method": "session/request_permission", "params": {"options": []}}, "wait": true},
      {"line": "{\"id\":2.0,\"jsonrpc\":\"2.0\",\"method\":\"fs/write_text_file\"}", "wait": "2.0"},
      {"update": {"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "Run Shell Command: ls", "kind": "other", "rawInput": {"command": "ls"}}},
      {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "c1", "status": "completed", "rawOutput": {"stdout": "a"}}},
      {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "one "}}},
      {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "two"}}},
      {"result": {"stopReason": "end_turn"}}]
  })";
  // The tool title is "Run Shell Command: ls". Hermes reports the part before the colon, while
  // Kimi and Kiro map it to "terminal".
  struct Case {
    std::string type;
    std::string tool;
  } cases[] = {{"hermes", "Run Shell Command"}, {"kimi", "terminal"}, {"kiro", "terminal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Drained d = Run(c.type, on);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "completed") << d.result->Error;
    // Joined from the message chunks alone: the thought "hmm" becomes a message of its own but not
    // part of the output.
    EXPECT_EQ(d.result->Output, "one two");
    EXPECT_THAT(Summary(d.messages), ElementsAre("thinking hmm", "tool-use " + c.tool + R"( c1 {"command":"ls"})",
                                                 R"(tool-result c1 {"stdout":"a"})", "text one ", "text two"));
    auto read = Read();
    // Permission is granted without asking anyone, and with this same option id even though the
    // agent offered an empty option list.
    EXPECT_THAT(read, Contains(R"({"id":"p1","jsonrpc":"2.0","result":{"outcome":{"optionId":"approve_for_session",)"
                               R"("outcome":"selected"}}})"));
    // A method the driver does not implement is answered with an error rather than ignored, so an
    // agent waiting for the reply is not left hanging.
    EXPECT_THAT(read, Contains(R"({"error":{"code":-32601,"message":"method not found: fs/write_text_file"},)"
                               R"("id":2.0,"jsonrpc":"2.0"})"));
  }
}

// The turn ends normally with "end_turn", but an error line on standard error must still turn the
// run into a failure. The pieces break inside words and lines: "[ERROR] Bad", "RequestError: model
// " and "not allowed" form one line, which the driver has to put together before it can find
// "model not allowed". The line "plain noise" must not end up in the error, and the agent's own
// text stays in the output.
TEST_F(ACPDriver, ProviderErrorsOnStandardErrorFailACompletedRun) {
  const std::string on = R"({
    "session/prompt": [
      {"stderr_pieces": ["[ERROR] Bad", "RequestError: model ", "not allowed\nplain noise\n"]},
      {"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "I could not answer."}}},
      {"result": {"stopReason": "end_turn"}}]
  })";
  log_->Clear();
  Drained d = Run("kiro", on);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "failed");
  EXPECT_EQ(d.result->Error, "kiro provider error: model not allowed");
  EXPECT_EQ(d.result->Output, "I could not answer.");
  EXPECT_EQ(d.result->SessionID, "S-new");
  // Standard error also went to the debug log.
  bool logged = false;
  for (const auto& r : log_->Records()) logged = logged || r.msg.starts_with("[kiro:stderr] ");
  EXPECT_TRUE(logged);
}

TEST_F(ACPDriver, MessagesBeyondTheQueueAreDroppedButTheOutputIsWhole) {
  auto b = Driver("hermes", R"({"session/prompt": [
      {"repeat": 300, "do": [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "x"}}}]},
      {"result": {"stopReason": "end_turn"}}]})");
  auto s = b->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  // Nothing reads the messages until the queue is closed, so the 300 chunks meet a full queue. The
  // run must finish all the same: a driver that blocked on the full queue would never close it,
  // and this wait would fail.
  ASSERT_TRUE(base::testing::Eventually([&] { return s->Messages->Closed(); }, 10s));
  Drained d = testing::Drain(*s);
  // Shows dropping only as long as the capacity is below the 300 chunks sent; raise the repeat
  // count if the constant grows past that.
  EXPECT_EQ(d.messages.size(), kMessageQueueCapacity);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Output, std::string(300, 'x'));
}

// Goes through the failures Execute reports directly, without a session: a missing program, one
// not found on PATH, a bad MCP config and a bad working directory.
TEST_F(ACPDriver, ExecuteFailuresStartNothing) {
  const int children = testing::ChildProcessCount();
  Config cfg;
  cfg.ExecutablePath = "/nonexistent/hermes";
  cfg.Logger = base::Logger(log_);
  auto b = New("hermes", cfg);
  // New accepts a path that does not exist; the program is looked up in Execute.
  ASSERT_TRUE(b.has_value());
  auto missing = (*b)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            R"(hermes executable not found at "/nonexistent/hermes": exec: "/nonexistent/hermes": stat )"
            R"(/nonexistent/hermes: no such file or directory)");

  // No ExecutablePath is given, so the driver falls back to the name "kiro-cli" and searches PATH
  // for it.
  Config on_path;
  on_path.Logger = base::Logger(log_);
  auto kiro = New("kiro", on_path);
  ASSERT_TRUE(kiro.has_value());
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.path().c_str(), 1);  // nothing there
  // PATH is put back before the assertions, since a failing ASSERT returns at once and would leave
  // the changed value to later tests.
  auto not_found = (*kiro)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().text(),
            R"(kiro executable not found at "kiro-cli": exec: "kiro-cli": executable file not found in $PATH)");

  ExecOptions opts;
  // Valid JSON but an array, so it is the shape that is refused. This must happen before the
  // command is logged or the program started, as the checks below confirm.
  opts.McpConfig = R"(["not", "an object"])";
  auto bad = Driver("kimi")->Execute(base::Context::Background(), "hi", opts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), StartsWith("kimi: invalid mcp_config: parse mcp_config json: "));
  EXPECT_TRUE(log_->Find("agent command").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.At("log")));  // the fake never ran
  EXPECT_EQ(testing::ChildProcessCount(), children);

  // Clearing the config lets Execute get past that check and reach the start itself, where
  // changing into the directory fails.
  opts.McpConfig = "";
  opts.Cwd = "/nonexistent-dir";
  auto no_dir = Driver("kimi")->Execute(base::Context::Background(), "hi", opts);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().text(), "start kimi: chdir /nonexistent-dir: no such file or directory");
}

// Without the run's tasks (the child's watcher, the reader, the run task)
// Execute fails, and no program is left.
TEST_F(ACPDriver, ExecuteWithoutItsTasksFailsAndLeavesNothingBehind) {
  // One backend serves all the cases, so a failed Execute must also leave it fit for the next one.
  auto b = Driver("hermes");
  // `pass` is the number of task starts that succeed before one fails. With 0 the child's own
  // threads cannot start; 2 gets past those and stops the reader; 3 stops the run task.
  struct Case {
    int pass;
    std::string want;
  } cases[] = {
      {0, "start hermes: start child threads: Resource temporarily unavailable"},
      {2, "start hermes: Resource temporarily unavailable"},  // the reader
      {3, "start hermes: Resource temporarily unavailable"},  // the run task
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    const int fds = testing::OpenFdCount();
    const int children = testing::ChildProcessCount();
    // Declared outside the inner block so that the simulated failure is over before the checks
    // run.
    base::Result<Session> s;
    {
      base::ScopedTaskStartFailure no_threads(c.pass);
      s = b->Execute(base::Context::Background(), "hi", ExecOptions{});
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);
    // In the later cases the program is already running when the start fails, so Execute has to
    // end and reap it as well as close its pipes.
    EXPECT_TRUE(testing::ChildCountReturnsTo(children));
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
  }
}

// An agent that ignores the end of its input, after a failure before the
// prompt, is killed once the stop plan's wait has passed: without a run
// timeout it would otherwise hold the session open for ever.
TEST_F(ACPDriver, AnAgentIgnoringTheEndOfItsInputIsKilledAfterAnEarlyFailure) {
  // Has to be set before Run, which copies the plan into the Config. The short wait keeps the test
  // quick.
  stop_.stdin_close_wait = 300ms;
  const int fds = testing::OpenFdCount();
  const int children = testing::ChildProcessCount();
  const auto start = std::chrono::steady_clock::now();
  // The empty options carry no timeout, so the stop plan alone can end this agent.
  Drained d = Run("kimi", R"({"initialize": [{"error": {"code": 1, "message": "no"}}]})", {}, R"({"eof": "ignore"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "failed");
  // The error must stay the refusal that ended the run, not the kill that followed it.
  EXPECT_EQ(d.result->Error, "kimi initialize failed: initialize: no (code=1)");
  EXPECT_FALSE(Logged("eof").empty());  // it saw its input end, and stayed
  EXPECT_TRUE(testing::GroupEnds(Pid()));
  EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
  EXPECT_TRUE(testing::ChildCountReturnsTo(children));
}

// A process the agent started that holds its outputs (a tool, an MCP server)
// delays the result by the pipe grace at most, whether it stayed in the
// agent's process group (killed with it) or left it.
TEST_F(ACPDriver, AGrandchildHoldingTheOutputsDelaysTheResultOnlyByTheGrace) {
  testing::AdoptOrphans();
  // The upper limit on the wait for outputs that are still held open after the agent has gone,
  // kept short for the test.
  stop_.pipe_grace = 300ms;
  // "group" leaves the grandchild in the agent's process group; "session" moves it into one of its
  // own, where killing the agent's group does not reach it.
  for (const std::string kind : {"group", "session"}) {
    SCOPED_TRACE(kind);
    const int fds = testing::OpenFdCount();
    const int children = testing::ChildProcessCount();
    const auto start = std::chrono::steady_clock::now();
    Drained d = Run("hermes", R"({"session/prompt": [{"grandchild": ")" + kind + R"("},
        {"update": {"sessionUpdate": "agent_message_chunk", "content": {"text": "done"}}},
        {"result": {"stopReason": "end_turn"}}]})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the grandchild's 60 s
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "completed") << d.result->Error;
    EXPECT_EQ(d.result->Output, "done");
    EXPECT_TRUE(testing::GroupEnds(Pid()));
    auto grandchild = Logged("grandchild");
    ASSERT_EQ(grandchild.size(), 1u);
    const int gc = grandchild[0].get<int>();
    // Without this the grandchild would live on for its 60 s, and the process checks below could
    // not succeed in time.
    if (kind == "session") ::kill(gc, SIGKILL);  // out of reach of the group kill
    // A grandchild in its own session leads its own group, so its pid names the group to check. In
    // the other case the agent's group covers it.
    EXPECT_TRUE(testing::GroupEnds(kind == "session" ? gc : Pid()));
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
    EXPECT_TRUE(testing::ChildCountReturnsTo(children));
  }
}

// The Config has no Logger, so the records must arrive at the process-wide logger, which is
// captured for the length of this test. It has no Env either, so the fake is given no scenario
// file and no log, and Logged cannot be used here.
TEST_F(ACPDriver, AnAbsentLoggerMeansTheProcessWideOne) {
  base::ScopedCaptureLogger capture;
  Config cfg;
  cfg.ExecutablePath = FAKE_ACP_AGENT;
  auto b = New("kiro", cfg);
  ASSERT_TRUE(b.has_value());
  auto s = (*b)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  Drained d = testing::Drain(*s);
  ASSERT_TRUE(d.result);
  // The fake's built-in scenario.
  EXPECT_EQ(d.result->Status, "completed");
  EXPECT_EQ(d.result->SessionID, "fake-session");
  EXPECT_EQ(capture.sink().Find("kiro finished").size(), 1u);
}

}  // namespace
}  // namespace corvane::agent
