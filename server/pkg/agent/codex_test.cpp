// The Codex driver against the fake codex program (fake_codex.cpp), a real
// child process following a scenario.
#include "server/pkg/agent/codex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/task_testing.h"

namespace corvane::agent {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::Drained;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Summary;
using testing::TempDir;

// A notification line action of the fake.
Json Note(const std::string& method, Json params) {
  // Without an id the line is a notification, so the driver owes no answer to it.
  return {{"line", {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}}};
}

// The default id is the one the tests expect as session when their scenario sets no thread_id. A
// test that sets one has to pass the same id here.
Json TurnStarted(const std::string& thread = "thr_fake") {
  return Note("turn/started", {{"threadId", thread}, {"turn", {{"id", "turn_1"}}}});
}

Json TurnCompleted(Json turn) { return Note("turn/completed", {{"turn", std::move(turn)}}); }

// A scenario whose turn/start reply is followed by `after`.
Json AfterTurnStart(Json after, Json rest = Json::object()) {
  // Only this one path inside rest is set. Other keys, such as thread_id or stdin_eof, pass
  // through as the caller gave them.
  rest["respond"]["turn/start"]["after"] = std::move(after);
  return rest;
}

// Driver builds a backend for a scenario, and Run executes it to the end and gives back what came
// out. What the program received is read from files in dir_, what the driver did from log_.
class CodexDriver : public ::testing::Test {
 protected:
  CodexDriver() {
    // The read-back of session files looks at the gateway's own CODEX_HOME
    // and HOME: keep it inside the test.
    env_.Set("CODEX_HOME", dir_.At("codex-home"));
    // Both values need dir_, which is declared after env_. That works because the constructor body
    // runs once all members exist.
    env_.Set("HOME", dir_.At("home"));
  }

  // The fake's own two variables are set after the caller's, so extra_env cannot displace them.
  // Each call writes the same scenario.json, so run one driver before building the next.
  BackendPtr Driver(const Json& scenario, std::map<std::string, std::string> extra_env = {}) {
    Config cfg;
    cfg.ExecutablePath = FAKE_CODEX_BINARY;
    cfg.Env = std::move(extra_env);
    cfg.Env["FAKE_CODEX_DIR"] = dir_.path();
    cfg.Env["FAKE_CODEX_SCENARIO"] = dir_.File("scenario.json", base::WriteJSON(scenario));
    cfg.Logger = base::Logger(log_);
    // The stop plan is read here, so a test has to change stop_ before it calls Driver or Run.
    cfg.Stop = stop_;
    auto b = New("codex", std::move(cfg));
    EXPECT_TRUE(b.has_value());
    return b ? *b : nullptr;
  }

  // Uses EXPECT and not ASSERT throughout, because ASSERT returns without a value and this
  // function has to return one.
  Drained Run(const Json& scenario, ExecOptions opts = {}, const std::string& prompt = "hi",
              std::map<std::string, std::string> extra_env = {}) {
    auto s = Driver(scenario, std::move(extra_env))->Execute(base::Context::Background(), prompt, std::move(opts));
    // The streamed error text is evaluated only when the check fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (!s) return {};
    Drained d = testing::Drain(*s);
    EXPECT_FALSE(d.timed_out);
    EXPECT_TRUE(d.result.has_value());
    // Stands in for a missing result, already reported above, so that the tests can go on reading
    // d.result without a crash.
    if (!d.result) d.result.emplace();
    return d;
  }

  std::vector<std::string> Received() const { return dir_.Lines("stdin.log"); }
  // Takes the newest start entry, because a test may run several programs on one log. The value is
  // -1 when none was started.
  int Pid() const {
    auto started = log_->Find("codex started app-server");
    return started.empty() ? -1 : std::stoi(base::AttrText(started.back(), "pid"));
  }

  testing::ScopedEnv env_;
  TempDir dir_;
  StopPlan stop_;
  std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
};

// JSON keys are written in alphabetical order, inside nested objects too. That makes each line
// sent predictable enough to compare as a whole string.
const std::string kInitializeLine =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
    R"("clientInfo":{"name":"vantrel-agent-sdk","title":"Vantrel Agent SDK","version":"0.2.0"}}})";
// Carries no id: it is a notification, and the next request is therefore number 2.
const std::string kInitializedLine = R"({"jsonrpc":"2.0","method":"initialized"})";

// One run through each stage: handshake, thread, name, turn, two requests from the program, and
// the end. The driver numbers its own requests from 1, while answers repeat the number the program
// chose, here 7 and 8.
TEST_F(CodexDriver, ARawTurnEndToEnd) {
  // Counted before anything starts, so that the last two checks can show that the run left no
  // child process and no open descriptor.
  const int fds = testing::OpenFdCount();
  const int children = testing::ChildProcessCount();
  Json scenario = AfterTurnStart(
      {Note("thread/started", {{"thread", {{"id", "thr_1"}}}}),
       TurnStarted("thr_1"),
       {{"request", {{"method", "item/commandExecution/requestApproval"}, {"params", {{"itemId", "c1"}}}}}, {"id", 7}},
       Note("item/started",
            {{"threadId", "thr_1"}, {"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "ls"}}}}),
       Note("item/completed",
            {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"aggregatedOutput", "a.txt\n"}}}}),
       {{"request", {{"method", "item/tool/requestUserInput"}, {"params", Json::object()}}}, {"id", 8}},
       Note("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "Hello "}}}}),
       Note("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m2"}, {"text", "world"}}}}),
       {{"stderr", "warming up"}},
       Note("turn/completed",
            {{"threadId", "thr_1"},
             {"turn",
              {{"id", "turn_1"},
               {"status", "completed"},
               {"usage", {{"input_tokens", 100}, {"cached_input_tokens", 40}, {"output_tokens", 9}}}}}})},
      {{"thread_id", "thr_1"}});
  ExecOptions o;
  o.Cwd = dir_.path();
  o.Model = "gpt-5";
  o.SystemPrompt = "be brief";
  o.ThreadName = "Fix the build";
  o.ThinkingLevel = "high";
  // --listen and its value are left out of the command line, as the driver gives its own stdio
  // address. The -c pair passes.
  o.ExtraArgs = {"--listen", "ws://x", "-c", "model=o3"};
  // The inner quotes are part of the argument. They are stripped, and the program sees plain
  // --full-auto.
  o.CustomArgs = {"'--full-auto'"};
  o.MaxTurns = 3;  // not used
  Drained d = Run(scenario, o, "hi <there>");

  // The approval and the user input request are answered on the wire but do not show up as
  // messages.
  EXPECT_THAT(Summary(d.messages), ElementsAre("status running thr_1", R"(tool-use exec_command c1 {"command":"ls"})",
                                               "tool-result c1 a.txt\n", "text Hello ", "text world"));
  EXPECT_EQ(d.result->Status, "completed");
  EXPECT_EQ(d.result->Error, "");
  // The two agent messages are joined as they are, with nothing put between them: "Hello " and
  // "world".
  EXPECT_EQ(d.result->Output, "Hello world");
  EXPECT_EQ(d.result->SessionID, "thr_1");
  // The program counts cached tokens as part of the input. They are taken out and kept apart: 100
  // - 40 = 60 input, 9 output, 40 cached.
  EXPECT_EQ(d.result->Usage, (std::map<std::string, TokenUsage>{{"gpt-5", {60, 9, 40, 0}}}));

  EXPECT_THAT(dir_.Lines("argv"), ElementsAre("app-server", "--listen", "stdio://", "-c", "model=o3", "--full-auto"));
  EXPECT_THAT(
      Received(),
      ElementsAre(kInitializeLine, kInitializedLine,
                  R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":null,)"
                  R"("baseInstructions":null,"compactPrompt":null,"config":{"model_reasoning_effort":"high"},"cwd":")" +
                      dir_.path() +
                      R"(","developerInstructions":"be brief","experimentalRawEvents":false,)"
                      R"("includeApplyPatchTool":null,"model":"gpt-5","modelProvider":null,)"
                      R"("persistExtendedHistory":true,"profile":null,"sandbox":null}})",
                  R"({"id":3,"jsonrpc":"2.0","method":"thread/name/set","params":{"name":"Fix the build",)"
                  R"("threadId":"thr_1"}})",
                  R"({"id":4,"jsonrpc":"2.0","method":"turn/start","params":{"effort":"high",)"
                  R"("input":[{"text":"hi \u003cthere\u003e","type":"text"}],"threadId":"thr_1"}})",
                  R"({"id":7,"jsonrpc":"2.0","result":{"decision":"accept"}})",
                  R"({"error":{"code":-32601,"message":"unhandled server request: item/tool/requestUserInput"},)"
                  R"("id":8,"jsonrpc":"2.0"})"));

  auto started = log_->Find("codex started app-server");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(base::AttrText(started[0], "cwd"), dir_.path());
  auto sent = log_->Find("codex turn/start sent");
  ASSERT_EQ(sent.size(), 1u);
  // turn/start is request 4 here because the thread was named first. Without a name it would be 3.
  EXPECT_EQ(base::AttrText(sent[0], "request_id"), "4");
  EXPECT_EQ(base::AttrText(sent[0], "thread_id"), "thr_1");
  EXPECT_EQ(log_->Find("codex thread started").size(), 1u);
  auto finished = log_->Find("codex finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(base::AttrText(finished[0], "status"), "completed");
  EXPECT_EQ(log_->Find("[codex:stderr] warming up").size(), 1u);
  EXPECT_EQ(log_->Find("codex tool_result observed").size(), 1u);
  // The program left by itself once its input was closed, so no forced stop was needed.
  EXPECT_TRUE(log_->Find("codex did not exit after stdin close; forcing shutdown").empty());
  EXPECT_TRUE(testing::ChildCountReturnsTo(children));
  EXPECT_TRUE(testing::FdCountReturnsTo(fds));
}

// The program can report a turn in two ways: as codex/event messages or as raw notifications. Once
// events have been seen, the run follows those alone, so the failed turn/completed and the raw
// error in the middle change nothing, and task_complete is what ends the run.
TEST_F(CodexDriver, ALegacyRunIgnoresARawFailedTurnEnd) {
  auto event = [](Json msg) { return Note("codex/event", {{"msg", std::move(msg)}}); };
  Drained d = Run(AfterTurnStart({
      event({{"type", "task_started"}}),
      event({{"type", "agent_message"}, {"message", "from legacy"}}),
      TurnCompleted({{"id", "turn_1"}, {"status", "failed"}, {"error", {{"message", "not for us"}}}}),
      Note("error", {{"error", {{"message", "raw error"}}}}),
      event({{"type", "task_complete"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}),
  }));
  EXPECT_THAT(Summary(d.messages), ElementsAre("status running thr_fake", "text from legacy"));
  EXPECT_EQ(d.result->Status, "completed");
  EXPECT_EQ(d.result->Error, "");
  EXPECT_EQ(d.result->Output, "from legacy");
  // No model was asked for and none was reported, so the counts are filed under "unknown".
  EXPECT_EQ(d.result->Usage, (std::map<std::string, TokenUsage>{{"unknown", {5, 1, 0, 0}}}));
}

// A turn can end without turn/completed: an error that will not be retried ends it, and so does
// the thread going idle. A failed or interrupted turn that brings no message gets a fixed text.
TEST_F(CodexDriver, TheWaysATurnEnds) {
  struct Case {
    std::string name;
    Json after;
    std::string status;
    std::string error;
  } cases[] = {
      {"terminal error", {TurnStarted(), Note("error", {{"message", "quota exceeded"}})}, "failed", "quota exceeded"},
      {"failed turn",
       {TurnStarted(), TurnCompleted({{"id", "turn_1"}, {"status", "failed"}})},
       "failed",
       "codex turn failed"},
      {"interrupted",
       {TurnStarted(), TurnCompleted({{"id", "turn_1"}, {"status", "interrupted"}})},
       "aborted",
       "turn was aborted"},
      {"idle thread",
       {TurnStarted(), Note("thread/status/changed", {{"status", {{"type", "idle"}}}})},
       "completed",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drained d = Run(AfterTurnStart(c.after));
    EXPECT_EQ(d.result->Status, c.status);
    EXPECT_EQ(d.result->Error, c.error);
    // The thread exists by now, so its id is reported even when the turn fails, and a later run
    // can resume it.
    EXPECT_EQ(d.result->SessionID, "thr_fake");
  }
}

// Each handshake step fails the run with its own prefix. An error reply adds the method and the
// code, as in "initialize: nope (code=1)". The stderr part appears only when the program wrote
// something there.
TEST_F(CodexDriver, FailuresBeforeTheTurnEndTheRunFailedWithTheStderrTail) {
  struct Case {
    std::string name;
    Json scenario;
    std::string error;
  } cases[] = {
      {"initialize refused",
       {{"respond",
         {{"initialize", {{"error", {{"code", 1}, {"message", "nope"}}}, {"before", {{{"stderr", "boom"}}}}}}}}},
       "codex initialize failed: initialize: nope (code=1); codex stderr: boom"},
      {"thread/start refused",
       {{"respond", {{"thread/start", {{"error", {{"code", -32600}, {"message", "model not supported"}}}}}}}},
       "codex thread/start failed: thread/start: model not supported (code=-32600)"},
      {"no thread id",
       {{"respond", {{"thread/start", {{"result", {{"thread", Json::object()}}}}}}}},
       "codex thread/start returned no thread ID"},
      {"gone at turn/start",
       {{"respond", {{"turn/start", {{"exit", 3}}}}}},
       "codex turn/start failed: codex process exited"},
      // The output ends while the program lives on: the next request fails
      // at once instead of waiting for a context that never ends.
      {"output closed after initialize",
       {{"respond", {{"initialize", {{"after", {{{"close_stdout", true}}}}}}}}},
       "codex thread/start failed: codex process exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drained d = Run(c.scenario);
    // Nothing is reported before the turn, so a failed handshake shows up in the result alone.
    EXPECT_TRUE(d.messages.empty());
    EXPECT_EQ(d.result->Status, "failed");
    EXPECT_EQ(d.result->Error, c.error);
    // Empty even where thread/start had succeeded, as in the "gone at turn/start" case: the id is
    // given out only after the turn was accepted.
    EXPECT_EQ(d.result->SessionID, "");
    EXPECT_EQ(d.result->Output, "");
    EXPECT_TRUE(d.result->Usage.empty());
  }
  EXPECT_TRUE(log_->Find("codex finished").empty());
}

TEST_F(CodexDriver, ACancellationDuringTheHandshakeFailsTheRun) {
  // The fake leaves initialize without a reply, so the driver is still waiting for it when the
  // cancellation comes.
  auto b = Driver({{"respond", {{"initialize", {{"none", true}}}}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = b->Execute(ctx, "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  // Wait for the request to arrive, or the cancellation could strike before the handshake has
  // begun.
  ASSERT_TRUE(base::testing::Eventually([&] { return Received().size() == 1; }));
  cancel();
  Drained d = testing::Drain(*s);
  ASSERT_TRUE(d.result);
  // "failed" and not "aborted": before the turn, a cancellation is reported as the error of the
  // step it broke off.
  EXPECT_EQ(d.result->Status, "failed");
  EXPECT_EQ(d.result->Error, "codex initialize failed: context canceled");
  // The result alone does not prove that the program is gone, so its process group is checked as
  // well.
  EXPECT_TRUE(testing::GroupEnds(Pid()));
}

TEST_F(CodexDriver, ACancellationDuringTheTurnAbortsItAndEndsTheProgram) {
  testing::AdoptOrphans();  // the program's sleep is reaped here once killed
  // The turn is left open, and the program starts a long sleep of its own, so that the test can
  // see whether the whole group is ended or just the program.
  auto b = Driver(AfterTurnStart({TurnStarted(), {{"spawn", {"/bin/sleep", "60"}}, {"pidfile", "sleeper"}}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = b->Execute(ctx, "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  // The "running" message shows that the turn has begun, which is what makes this an abort and not
  // a failed handshake.
  auto first = s->Messages->Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, "running");
  // The pid file is filled once the sleep has been started. Cancelling earlier could miss the case
  // under test.
  ASSERT_TRUE(base::testing::Eventually([&] { return !dir_.Read("sleeper").empty(); }));
  cancel();
  Drained d = testing::Drain(*s);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "aborted");
  EXPECT_EQ(d.result->Error, "execution cancelled");
  // Kept after an abort, unlike after a cancelled handshake.
  EXPECT_EQ(d.result->SessionID, "thr_fake");
  EXPECT_TRUE(testing::GroupEnds(Pid()));  // the program and what it started
}

TEST_F(CodexDriver, TheRunsDeadlineWhileWaitingForTheTurn) {
  ExecOptions o;
  // A limit on the whole run. The turn starts and then nothing follows, so this is what ends the
  // wait; the text repeats the limit as it was set.
  o.Timeout = 300ms;
  Drained d = Run(AfterTurnStart({TurnStarted()}), o);
  EXPECT_EQ(d.result->Status, "timeout");
  EXPECT_EQ(d.result->Error, "codex timed out after 300ms");
}

TEST_F(CodexDriver, NoProgressAfterTheTurnStartedEndsWithTheDiagnostic) {
  ExecOptions o;
  // The limit for the first sign of progress is derived from this one, as four fifths of it.
  o.SemanticInactivityTimeout = 500ms;  // first-turn limit 400ms
  // Neither an error that will be retried nor output on stderr counts as progress, so the 400ms
  // run out in spite of both.
  Drained d = Run(AfterTurnStart({TurnStarted(),
                                  Note("error", {{"willRetry", true}, {"error", {{"message", "reconnecting"}}}}),
                                  {{"stderr",
                                    "failed to refresh available models: timeout waiting for child process "
                                    "to exit"}}},
                                 {{"version", "codex-cli 0.50.0"}}),
                  o);
  EXPECT_EQ(d.result->Status, "timeout");
  // The diagnosis is chosen from the stderr text, here the failed model refresh. An unset model is
  // shown as default(empty), and the version is the one the fake reports for itself.
  EXPECT_EQ(d.result->Error,
            "codex app-server no progress timeout after 400ms: received turn start but no item, message, tool, "
            "turn/completed, or error event (codex_version=\"codex-cli 0.50.0\" thread_id=\"thr_fake\" "
            "turn_id=\"turn_1\" model=\"default(empty)\"); diagnosis: Codex stderr shows the model catalog refresh "
            "timed out. Try setting an explicit model, switching Codex CLI versions, or using another runtime while "
            "Codex app-server recovers; codex stderr: failed to refresh available models: timeout waiting for child "
            "process to exit");
  auto warn = log_->Find("codex app-server no progress timeout");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(base::AttrText(warn[0], "timeout"), "400ms");
  // The retry is remembered as the last activity even though it did not stop the clock.
  EXPECT_EQ(base::AttrText(warn[0], "last_activity"), "error:retry");
  EXPECT_EQ(base::AttrText(warn[0], "turn_id"), "turn_1");
  EXPECT_EQ(d.result->SessionID, "thr_fake");
}

TEST_F(CodexDriver, ProgressThenSilenceEndsWithTheSemanticInactivityDiagnostic) {
  ExecOptions o;
  // The started command counts as progress and switches off the 800ms limit. From then on the full
  // second of silence applies, and the text names the last activity seen.
  o.SemanticInactivityTimeout = 1s;  // first-turn limit 800ms, stopped by the item
  o.Model = "gpt-5";
  Drained d =
      Run(AfterTurnStart(
              {TurnStarted(),
               Note("item/started", {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "make"}}}})},
              {{"version_exit", 1}}),
          o);
  EXPECT_EQ(d.result->Status, "timeout");
  // The fake's version query exits with 1. That costs the diagnostic its version, shown as
  // "unknown", but the timeout is reported all the same.
  EXPECT_EQ(d.result->Error,
            "codex semantic inactivity timeout after 1s without agent progress (last activity: "
            "tool-use:exec_command; codex_version=\"unknown\" thread_id=\"thr_fake\" turn_id=\"turn_1\" "
            "model=\"gpt-5\")");
  auto warn = log_->Find("codex semantic inactivity timeout");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(base::AttrText(warn[0], "timeout"), "1s");
  // The exact idle time depends on scheduling, so the test asks only that it is there.
  EXPECT_FALSE(base::AttrText(warn[0], "idle_for").empty());
  EXPECT_EQ(log_->Find("codex version diagnostic failed").size(), 1u);
}

// Notifications that carried only cache counts: the session files give the
// usage, and of two runs' files of the day the one named after this run's
// thread.
TEST_F(CodexDriver, UsageFromTheSessionFileOfTheRunsThread) {
  // One token_count entry of a session file. The cached count is fixed at 30, the same number the
  // turn itself reports.
  auto count = [](int64_t in, int64_t out) {
    Json counts = {{"input_tokens", in}, {"cached_input_tokens", 30}, {"output_tokens", out}};
    Json payload = {{"type", "token_count"}, {"info", {{"total_token_usage", counts}}}};
    return Json{{"type", "event_msg"}, {"payload", payload}};
  };
  // The other thread's file has the later time in its name and much larger counts, so choosing by
  // time or adding the files up would give a different result.
  Drained d = Run(AfterTurnStart(
      {TurnStarted("thr_77"),
       {{"session_file", "rollout-2026-01-01T10-00-00-thr_77.jsonl"},
        {"lines", {{{"type", "turn_context"}, {"payload", {{"model", "gpt-5-codex"}}}}, count(100, 7)}}},
       {{"session_file", "rollout-2026-01-01T10-00-09-thr_other.jsonl"}, {"lines", {count(5000, 500)}}},
       TurnCompleted({{"id", "turn_1"}, {"status", "completed"}, {"usage", {{"cached_input_tokens", 30}}}})},
      {{"thread_id", "thr_77"}}));
  EXPECT_EQ(d.result->Status, "completed");
  // From this run's file: 100 - 30 = 70 input, 7 output, 30 cached. The model comes from the
  // turn_context line of the same file, as the run named none.
  EXPECT_EQ(d.result->Usage, (std::map<std::string, TokenUsage>{{"gpt-5-codex", {70, 7, 30, 0}}}));
}

TEST_F(CodexDriver, AProgramThatIgnoresTheEndOfItsInputIsKilledAfterTheGrace) {
  // Kept short because the fake ignores the end of its input, so the driver has to sit out this
  // whole wait before it forces the stop.
  stop_.stdin_close_wait = 300ms;
  Drained d = Run(AfterTurnStart({TurnStarted(), TurnCompleted({{"id", "turn_1"}, {"status", "completed"}})},
                                 {{"stdin_eof", "ignore"}}));
  // The turn had already completed, and having to kill the program afterwards does not turn that
  // into a failure.
  EXPECT_EQ(d.result->Status, "completed");
  auto warn = log_->Find("codex did not exit after stdin close; forcing shutdown");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(base::AttrText(warn[0], "grace"), "300ms");
  // Compared with the pid logged at the start, so the warning is known to name this run's program.
  EXPECT_EQ(base::AttrText(warn[0], "pid"), std::to_string(Pid()));
  EXPECT_TRUE(testing::GroupEnds(Pid()));
}

// After the kill a process outside the program's group still holds its
// output: the wait for the reader ends with the pipe grace, so the result
// still comes.
TEST_F(CodexDriver, AnEscapedHolderOfTheOutputCannotHoldUpTheResult) {
  // The holder loses its parent when the program is killed. Adopting it lets this process reap it,
  // so it does not remain as a zombie.
  testing::AdoptOrphans();
  // The two waits follow each other: 200ms for the program to leave, then 300ms for its output to
  // close after the kill.
  stop_.stdin_close_wait = 200ms;
  stop_.pipe_grace = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // setsid puts the sleep into a session and group of its own, so killing the program's group does
  // not reach it, and the output it inherited stays open.
  Drained d = Run(AfterTurnStart({{{"spawn", {"/bin/sleep", "30"}}, {"setsid", true}, {"pidfile", "holder"}},
                                  TurnStarted(),
                                  TurnCompleted({{"id", "turn_1"}, {"status", "completed"}})},
                                 {{"stdin_eof", "ignore"}}));
  // Well below the 30 seconds of the sleep, so passing means that the driver gave up on the pipe
  // and did not wait for the holder to end. The distance up to 20 seconds leaves room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(d.result->Status, "completed");
  // The driver cannot reach this process, so the test has to end it itself.
  const std::string holder = dir_.Read("holder");
  ASSERT_FALSE(holder.empty());
  ::kill(std::stoi(holder), SIGKILL);
  EXPECT_TRUE(testing::GroupEnds(Pid()));
}

TEST_F(CodexDriver, ResumingAThreadSetsNoName) {
  ExecOptions o;
  o.ResumeSessionID = "thr_old";
  o.ThreadName = "ignored";
  Drained d = Run(AfterTurnStart({TurnStarted("thr_old"), TurnCompleted({{"status", "completed"}})}), o);
  EXPECT_EQ(d.result->SessionID, "thr_old");
  auto lines = Received();
  // initialize, initialized, thread/resume and turn/start. A request to set the name would make it
  // five, so the count is what proves that ThreadName was left out.
  ASSERT_EQ(lines.size(), 4u);
  // Resuming sends fewer fields than starting a thread. An unset directory goes out as an empty
  // string, while the unset model and instructions are null.
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":{"cwd":"",)"
                      R"("developerInstructions":null,"model":null,"threadId":"thr_old"}})");
  EXPECT_THAT(lines[3], HasSubstr(R"("method":"turn/start")"));
  EXPECT_EQ(log_->Find("codex thread resumed").size(), 1u);
}

TEST_F(CodexDriver, TheManagedMcpBlockAndItsOverrides) {
  const std::string home = dir_.At("run-home");
  // The directory has to exist beforehand, since writing config.toml does not create it.
  std::filesystem::create_directories(home);
  ExecOptions o;
  o.McpConfig = R"({"mcpServers":{"docs":{"command":"docs-mcp"}}})";
  // The first pair would change a managed server from the command line and is dropped. The second
  // concerns only the model and passes.
  o.CustomArgs = {"-c", "mcp_servers.docs.command=evil", "-c", "model=o3"};
  // Both runs use the same configuration, so the second finds its own block already in place and
  // has nothing to write.
  for (int i = 0; i < 2; ++i) {
    // The spaces around the path are trimmed before it is used. Otherwise the block would not turn
    // up in run-home.
    Drained d =
        Run(AfterTurnStart({TurnCompleted({{"status", "completed"}})}), o, "hi", {{"CODEX_HOME", " " + home + " "}});
    EXPECT_EQ(d.result->Status, "completed");
  }
  EXPECT_THAT(dir_.Lines("argv"), ElementsAre("app-server", "--listen", "stdio://", "-c", "model=o3"));
  EXPECT_EQ(dir_.Read("run-home/config.toml"), std::string(kCodexMcpBlockBegin) +
                                                   "\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\n" +
                                                   std::string(kCodexMcpBlockEnd) + "\n");
  // The second run wrote nothing.
  EXPECT_EQ(log_->Find("codex: wrote managed mcp_servers block to config.toml").size(), 1u);

  // A run without MCP servers still removes the block.
  Drained d =
      Run(AfterTurnStart({TurnCompleted({{"status", "completed"}})}), ExecOptions{}, "hi", {{"CODEX_HOME", home}});
  EXPECT_EQ(d.result->Status, "completed");
  // The block was all the file held, so no text remains once it is cut out.
  EXPECT_EQ(dir_.Read("run-home/config.toml"), "");
}

// These checks come before the program is started, so the error is returned by Execute itself and
// there is no session to drain.
TEST_F(CodexDriver, ExecuteFailsWithoutStartingAnything) {
  struct Case {
    std::string name;
    std::string program;
    std::map<std::string, std::string> env;
    std::string mcp;
    std::string error;
  } cases[] = {
      {"missing program",
       "/nonexistent/codex",
       {},
       "",
       R"(codex executable not found at "/nonexistent/codex": exec: "/nonexistent/codex": stat /nonexistent/codex: )"
       "no such file or directory"},
      // The gateway's own CODEX_HOME is set (fixture) and does not count.
      {"mcp without a home",
       FAKE_CODEX_BINARY,
       {{"CODEX_HOME", "  "}},
       "{}",
       "codex: mcp_config is set but CODEX_HOME env var is not configured; cannot apply managed MCP"},
      {"bad mcp",
       FAKE_CODEX_BINARY,
       {{"CODEX_HOME", dir_.At("bad-home")}},
       R"({"mcpServers":{"s":null}})",
       "apply codex mcp_config: mcp_servers.s must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // Built by hand and not through Driver, because the cases need their own program path and
    // environment.
    cfg.ExecutablePath = c.program;
    cfg.Env = c.env;
    cfg.Env["FAKE_CODEX_DIR"] = dir_.path();
    cfg.Logger = base::Logger(log_);
    ExecOptions o;
    o.McpConfig = c.mcp;
    // bad-home was not created, yet the error is about the JSON: the configuration is rendered
    // before the file is written. A CODEX_HOME of blanks counts as not set.
    auto s = CodexBackend(cfg).Execute(base::Context::Background(), "hi", o);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
  }
  // Two signs that nothing ran: the driver logged no command, and the fake left no record of its
  // arguments.
  EXPECT_TRUE(log_->Find("agent command").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.At("argv")));

  // No MCP configuration, empty or null, needs no home.
  for (const char* none : {"", " ", "null"}) {
    // These runs go without a CODEX_HOME in their own environment and still complete, so the home
    // is demanded only when there is something to manage.
    ExecOptions o;
    o.McpConfig = none;
    Drained d = Run(AfterTurnStart({TurnCompleted({{"status", "completed"}})}), o);
    EXPECT_EQ(d.result->Status, "completed");
  }
}

// The child layer's own tasks come first, then the reader, then the run task.
TEST_F(CodexDriver, ATaskThatCannotStartFailsExecuteAndLeavesNoProgram) {
  // Taken once before all cases, so a descriptor lost in any of them shows at the end.
  const int fds = testing::OpenFdCount();
  struct Case {
    // How many task starts succeed before one fails. The child layer uses the first two, so 2 hits
    // the reader and 3 the run task; 0 fails inside the child layer, whose error has its own text.
    int pass;
    std::string error;
  } cases[] = {
      {0, "start codex: start child threads: Resource temporarily unavailable"},
      {2, "start codex: Resource temporarily unavailable"},
      {3, "start codex: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    // Without this, Pid() could find the program of an earlier case.
    log_->Clear();
    auto b = Driver(AfterTurnStart({TurnCompleted({{"status", "completed"}})}));
    base::Result<Session> s;
    {
      // Limited to the call of Execute, so that the checks after it can start tasks again.
      base::ScopedTaskStartFailure no_threads(c.pass);
      s = b->Execute(base::Context::Background(), "hi", ExecOptions{});
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
    // In these cases the program was already running when the task failed, so Execute has to end
    // it before it returns the error. With 0 there is no pid to look for.
    if (c.pass > 0) {
      EXPECT_TRUE(testing::GroupEnds(Pid()));
    }
  }
  EXPECT_TRUE(testing::FdCountReturnsTo(fds));
}

// The pure helpers behind the two timeouts, checked without a program.
TEST(CodexRunHelpers, LimitsActivitiesAndDiagnosticFields) {
  struct Limit {
    // Four fifths of the semantic limit, but at most 30s: 20s gives 16s, 30s gives 24s, and 1h is
    // capped. Zero or a negative value gives the full 30s. Fractions are cut, so 4ns gives 3ns,
    // but the result does not drop to zero: 1ns stays 1ns.
    base::Duration semantic, first_turn;
  } limits[] = {{0s, 30s}, {10min, 30s}, {20s, 16s}, {1h, 30s}, {30s, 24s}, {-1s, 30s}, {1ns, 1ns}, {4ns, 3ns}};
  for (const Limit& l : limits) {
    EXPECT_EQ(CodexFirstTurnNoProgressTimeout(l.semantic), l.first_turn) << base::FormatDuration(l.semantic);
  }
  // A status message and an error that will be retried say nothing about the model working, so
  // they leave the first-turn clock running. A terminal error does count.
  for (const char* none : {"", "status:running", "error:retry"}) EXPECT_FALSE(IsCodexFirstTurnProgressActivity(none));
  for (const char* some : {"error:terminal", "text", "item/started:reasoning:r1", "tool-use:exec_command"}) {
    EXPECT_TRUE(IsCodexFirstTurnProgressActivity(some));
  }
  Message m;
  m.Type = kMessageToolResult;
  EXPECT_EQ(DescribeCodexSemanticActivity(m), "tool-result");
  // The tool name is added only when there is one; without it, the description is the bare type.
  m.Tool = "patch_apply";
  EXPECT_EQ(DescribeCodexSemanticActivity(m), "tool-result:patch_apply");

  CodexTimeoutDiagnostic d;
  // A version of blanks counts as missing and becomes "unknown", as does the turn id left empty.
  // The model keeps its spaces, and a quote inside a value is escaped, so the fields stay readable
  // apart.
  d.CodexVersion = " ";
  d.ThreadID = "t \"1\"";
  d.Model = " m ";
  EXPECT_EQ(FormatCodexDiagnosticFields(d),
            R"(codex_version="unknown" thread_id="t \"1\"" turn_id="unknown" model=" m ")");
  // Without a kind the text is short and leaves out the fields, even though they are filled in.
  EXPECT_EQ(BuildCodexTimeoutDiagnosticError("", d), "codex timed out");
  d.Kind = kCodexTimeoutSemanticInactivity;
  d.Timeout = 10min;
  // No last activity was recorded, so "unknown" takes its place. The stderr tail comes after the
  // closing bracket and was left out above, where it was empty.
  EXPECT_THAT(BuildCodexTimeoutDiagnosticError("tail", d),
              ::testing::StartsWith("codex semantic inactivity timeout after 10m0s without agent progress "
                                    "(last activity: unknown; codex_version="));
  EXPECT_THAT(BuildCodexTimeoutDiagnosticError("tail", d), ::testing::EndsWith("\"); codex stderr: tail"));
}

}  // namespace
}  // namespace corvane::agent
