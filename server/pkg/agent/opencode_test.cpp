// The OpenCode driver against the fake program in testdata/fake_opencode,
// whose prompt words choose the events it prints.
#include "server/pkg/agent/opencode.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/task_testing.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::Drained;
using ::testing::ElementsAre;
using testing::TempDir;

// Runs the opencode driver against a real child process and checks the arguments, environment,
// messages, result, log entries and cleanup that follow. The fixture points a backend at the fake
// program and shares one temporary directory and one log sink with it; the tests read back from
// that directory what the child recorded. Most tests go through a helper that executes a prompt
// and drains the session to its result, while those that act during a run or expect the start to
// fail call Execute themselves. Directory and sink outlast a single run, so a loop over cases has
// to clear whatever a later case would misread.
const std::vector<std::string> kFixedArgs = {"run", "--format", "json", "--dangerously-skip-permissions"};

// "type content" per message, for compact comparisons.
std::vector<std::string> Summary(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms) {
    // A type with no branch below is summarised by its name alone.
    std::string s = m.Type;
    if (m.Type == kMessageStatus) s += " " + m.Status;
    if (m.Type == kMessageText || m.Type == kMessageError) s += " " + m.Content;
    // Empty fields still leave their separating spaces, so a tool use without tool, call id or
    // input reads "tool-use", three spaces, "null".
    if (m.Type == kMessageToolUse) s += " " + m.Tool + " " + m.CallID + " " + base::WriteJSON(m.Input);
    if (m.Type == kMessageToolResult) s += " " + m.Tool + " " + m.CallID + " " + m.Output;
    out.push_back(s);
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so the directory and log start empty per test but
// are shared by the runs inside one.
class OpencodeDriver : public ::testing::Test {
 protected:
  BackendPtr Driver(std::map<std::string, std::string> env = {}) {
    Config cfg;
    cfg.ExecutablePath = FAKE_OPENCODE;
    cfg.Env = std::move(env);
    // Set after the caller's variables have been moved in, so a test's own map cannot redirect
    // where the fake reads and writes.
    cfg.Env["FAKE_OPENCODE_DIR"] = dir_.path();
    cfg.Logger = base::Logger(log_);
    auto b = New("opencode", std::move(cfg));
    EXPECT_TRUE(b.has_value());
    return b ? *b : nullptr;
  }

  // Runs the fake with `prompt` (its steps) to the end.
  Drained Run(const std::string& prompt, ExecOptions opts = {}, std::map<std::string, std::string> env = {}) {
    auto s = Driver(std::move(env))->Execute(base::Context::Background(), prompt, std::move(opts));
    // The streamed text is evaluated only when the check fails, which is the only time error() may
    // be read.
    EXPECT_TRUE(s.has_value()) << s.error().text();
    // The empty Drained has no result, so a caller's ASSERT_TRUE(d.result) stops the test there.
    if (!s) return {};
    Drained d = testing::Drain(*s);
    EXPECT_FALSE(d.timed_out);
    EXPECT_TRUE(d.result.has_value());
    return d;
  }

  // Runs the fake over these event lines.
  Drained RunEvents(const std::string& lines, ExecOptions opts = {}) {
    // The file must be in place before the run starts, because the child reads it on its own
    // schedule.
    dir_.File("events", lines);
    return Run("events", std::move(opts));
  }

  int StartedPid() const {
    auto started = log_->Find("opencode started");
    // Takes the newest entry, so after several runs this is the latest child; -1 means that no
    // start was logged.
    return started.empty() ? -1 : std::stoi(base::AttrText(started.back(), "pid"));
  }

  TempDir dir_;
  // Shared with the logger, so entries stay readable after Run has dropped its backend pointer.
  std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
};

TEST_F(OpencodeDriver, ArgumentsWorkingDirectoryAndEnvironment) {
  ExecOptions opts;
  opts.Cwd = dir_.path();
  opts.Model = "anthropic/claude-sonnet-4";
  opts.ThinkingLevel = "high";
  opts.SystemPrompt = "be brief";
  opts.ResumeSessionID = "ses_0";
  opts.MaxTurns = 5;
  // Expected nowhere in argv: the exact comparison below would fail if this driver passed
  // ExtraArgs on.
  opts.ExtraArgs = {"--extra"};
  // "--format" with its value "text" and "--dir=/elsewhere" are dropped, which makes the two
  // blocked-flag warnings counted below. "--verbose" passes unchanged and "--print-logs" loses its
  // single quotes.
  opts.CustomArgs = {"--format", "text", "--verbose", "--dir=/elsewhere", "'--print-logs'"};
  opts.McpConfig = R"({"mcpServers":{"fs":{"command":"npx"}}})";
  // The prompt comes last, after "--", even when it looks like an option.
  Drained d = Run("--help start", opts, {{"PWD", "/inherited"}, {"OPENCODE_CONFIG_CONTENT", "{\"custom\":1}"}});
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "completed");

  std::vector<std::string> want = kFixedArgs;
  for (const char* a :
       {"--dir", dir_.path().c_str(), "--model", "anthropic/claude-sonnet-4", "--variant", "high", "--prompt",
        "be brief", "--session", "ses_0", "--verbose", "--print-logs", "--", "--help start"}) {
    want.emplace_back(a);
  }
  EXPECT_EQ(dir_.Lines("argv"), want);
  // The child's own view of its directory has symbolic links resolved, hence canonical(). PWD must
  // instead keep the spelling given in Cwd and replace the "/inherited" value.
  EXPECT_EQ(dir_.Read("cwd"), std::filesystem::canonical(dir_.path()).string() + "\n");
  EXPECT_EQ(dir_.Read("pwd"), dir_.path() + "\n");
  // The run's MCP servers replace the configured variable, with a warning.
  EXPECT_EQ(dir_.Read("config"), R"({"mcp":{"fs":{"command":["npx"],"type":"local"}}})");
  EXPECT_EQ(log_->Find("agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence and "
                       "overrides it")
                .size(),
            1u);
  // The prompt travels in argv only, so the child must find its standard input empty.
  EXPECT_EQ(dir_.Read("stdin"), "");

  auto turns = log_->Find("opencode does not support --max-turns; ignoring");
  // A fatal check, because the next line indexes the first entry.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(base::AttrText(turns[0], "maxTurns"), "5");
  EXPECT_EQ(log_->Find("custom_args: blocked protocol-critical flag, skipping").size(), 2u);
  auto cmd = log_->Find("agent command");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(base::AttrText(cmd[0], "exec"), FAKE_OPENCODE);
  auto started = log_->Find("opencode started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(base::AttrText(started[0], "cwd"), dir_.path());
  EXPECT_EQ(base::AttrText(started[0], "model"), "anthropic/claude-sonnet-4");
  auto finished = log_->Find("opencode finished");
  ASSERT_EQ(finished.size(), 1u);
  // Equal pids tie the two log entries to the same child.
  EXPECT_EQ(base::AttrText(finished[0], "pid"), base::AttrText(started[0], "pid"));
  EXPECT_EQ(base::AttrText(finished[0], "status"), "completed");
}

TEST_F(OpencodeDriver, WithoutOptionsOrServersTheConfiguredVariableStands) {
  struct Case {
    std::string name;
    std::string mcp;
  } cases[] = {{"no mcp_config", ""}, {"no servers in it", R"({"mcpServers":{}})"}};
  // With no Cwd option the child must stay in the test process's own directory, and no "--dir" may
  // appear in argv.
  char own[4096];
  ASSERT_NE(::getcwd(own, sizeof own), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the first case's entries out of the check that no override warning was logged.
    log_->Clear();
    ExecOptions opts;
    opts.McpConfig = c.mcp;
    // A prompt shaped like an option must still arrive as text, so "--" is expected before it even
    // with no options set.
    Drained d = Run("-x", opts, {{"OPENCODE_CONFIG_CONTENT", "{\"custom\":1}"}});
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "completed");
    std::vector<std::string> want = kFixedArgs;
    want.insert(want.end(), {"--", "-x"});
    EXPECT_EQ(dir_.Lines("argv"), want);
    EXPECT_EQ(dir_.Read("cwd"), std::filesystem::canonical(own).string() + "\n");
    EXPECT_EQ(dir_.Read("config"), "{\"custom\":1}");
    EXPECT_TRUE(log_->Find("agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence "
                           "and overrides it")
                    .empty());
  }
}

TEST_F(OpencodeDriver, EventsBecomeMessagesOutputSessionAndUsage) {
  ExecOptions opts;
  opts.Model = "m1";
  Drained d = Run("start text tool finish finish foreign wrong junk", opts);
  // One call id gives two tool-use messages but a single result: a tool event is announced
  // whatever its state, and a result follows only when the status is "completed".
  EXPECT_THAT(Summary(d.messages),
              ElementsAre("status running", "text Hello ", "text world", R"(tool-use bash call_1 {"command":"ls"})",
                          R"(tool-use bash call_1 {"command":"ls"})", "tool-result bash call_1 a.txt\nb.txt"));
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "completed");
  EXPECT_EQ(d.result->Error, "");
  // The text pieces are joined with nothing between them; the space comes from "Hello " itself.
  EXPECT_EQ(d.result->Output, "Hello world");
  // Any event's session counts, the foreign kind's too; the skipped line's not.
  EXPECT_EQ(d.result->SessionID, "ses_other");
  // The fields are input, output, cache read and cache write, added up over the run's step_finish
  // events.
  EXPECT_EQ(d.result->Usage, (std::map<std::string, TokenUsage>{{"m1", TokenUsage{20, 10, 6, 2}}}));
  EXPECT_GE(d.result->DurationMs, 0);
}

TEST_F(OpencodeDriver, EventDetails) {
  // One bad field discards a whole line: c, d, e and f each carry a value of the wrong type and
  // give no message, and so does the tool event whose status is 5. Of the two b lines one has a
  // string as a token count, and only one "text b" comes out. Absent fields are tolerated, and
  // empty text is skipped.
  Drained d = RunEvents(R"({"type":"text","part":{"text":""}}
{"type":"text","part":{"text":"a"}}
{"type":"text"}
{"type":"text","part":{"text":"b","tokens":{"input":"x"}}}
{"type":"text","part":{"text":"c"},"error":{"data":"x"}}
{"type":"text","part":{"text":"d","id":5}}
{"type":"text","part":"e"}
{"type":"text","part":{"text":"f"},"timestamp":1.5}
  {"type":"text","part":{"text":"b"}}   
["an","array"]
{"type":"error"}
{"type":"error","error":{"name":"ProviderAuthError","data":{"message":""}}}
{"type":"error","error":{"name":"APIError","data":{"message":"rate limited"}}}
{"type":"error","error":{}}
{"type":"tool_use","part":{"tool":"read","callID":"c1","state":{"status":"pending","input":[1]}}}
{"type":"tool_use","part":{"tool":"read","callID":"c2","state":{"status":"completed","input":{"n":5},"output":{"b":1,"a":2}}}}
{"type":"tool_use","part":{"tool":"read","callID":"c3","state":{"status":"completed","output":"<&>"}}}
{"type":"tool_use","part":{"tool":"read","callID":"c4","state":{"status":"completed","output":["<&>",1.5]}}}
{"type":"tool_use","part":{"tool":"read","callID":"c5","state":{"status":"completed","output":null}}}
{"type":"tool_use","part":{"tool":"read","callID":"c6","state":{"status":"completed"}}}
{"type":"tool_use","part":{"tool":"read","callID":"c7","state":{"status":"Completed"}}}
{"type":"tool_use","part":{"tool":"read","callID":"c8"}}
{"type":"tool_use"}
{"type":"tool_use","part":{"tool":"read","state":{"status":5}}}
{"type":"step_finish","part":{}}
{"type":"step_finish","part":{"tokens":{"input":-1}}}
)");
  // An error's text is its data message, else its name, else a fixed phrase. A string output is
  // passed on as it is, while other JSON is written out again with sorted keys and with "<", "&"
  // and ">" escaped; null and absent outputs become empty. "Completed" with a capital gives no
  // result, so the status match is case-sensitive. The c2 tool use is entry 7, which a check below
  // indexes, so an added message before it shifts that number.
  EXPECT_THAT(
      Summary(d.messages),
      ElementsAre("text a", "text b", "error unknown opencode error", "error ProviderAuthError", "error rate limited",
                  "error unknown opencode error", "tool-use read c1 null", R"(tool-use read c2 {"n":5})",
                  R"(tool-result read c2 {"a":2,"b":1})", "tool-use read c3 null", "tool-result read c3 <&>",
                  "tool-use read c4 null", R"(tool-result read c4 ["\u003c\u0026\u003e",1.5])", "tool-use read c5 null",
                  "tool-result read c5 ", "tool-use read c6 null", "tool-result read c6 ", "tool-use read c7 null",
                  "tool-use read c8 null", "tool-use   null"));
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Output, "ab");
  // A later error event replaces the text; a clean exit does not undo it.
  EXPECT_EQ(d.result->Status, "failed");
  // The texts run from the phrase through "ProviderAuthError" and "rate limited" back to the
  // phrase, and the last one stays.
  EXPECT_EQ(d.result->Error, "unknown opencode error");
  EXPECT_EQ(log_->Find("opencode error event").size(), 4u);
  // Tool input numbers pass through double precision.
  EXPECT_TRUE(d.messages[7].Input["n"].is_number_float());
  // Only negative counts were seen: no usage.
  EXPECT_TRUE(d.result->Usage.empty());
}

TEST_F(OpencodeDriver, UsageGoesUnderTheModelOrUnknown) {
  struct Case {
    std::string name;
    std::string model;
    std::string events;
    // An empty map means no entry at all, not an entry of zeros. In the "no model" case output 2
    // from the first event and input 1 with cache write 4 from the second add up to {1, 2, 0, 4}.
    std::map<std::string, TokenUsage> usage;
  } cases[] = {
      {"no tokens", "m", R"({"type":"step_finish","part":{"type":"step-finish"}})", {}},
      {"zero tokens", "m", R"({"type":"step_finish","part":{"tokens":{"input":0,"cache":{"read":0}}}})", {}},
      {"no model",
       "",
       R"({"type":"step_finish","part":{"tokens":{"output":2}}}
{"type":"step_finish","part":{"tokens":{"input":1,"cache":{"write":4}}}})",
       {{"unknown", TokenUsage{1, 2, 0, 4}}}},
      {"cache only",
       "m",
       R"({"type":"step_finish","part":{"tokens":{"cache":{"read":9}}}})",
       {{"m", TokenUsage{0, 0, 9, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.Model = c.model;
    Drained d = RunEvents(c.events + "\n", opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "completed");
    EXPECT_EQ(d.result->Usage, c.usage);
  }
}

TEST_F(OpencodeDriver, Outcomes) {
  struct Case {
    // An error event fails the run even when the exit is clean, and its text wins over the exit
    // status when both occur. Output on standard error alone does not fail a run.
    std::string prompt;
    std::string status;
    std::string error;
  } cases[] = {
      // No standard-error tail in this driver's texts.
      {"start text stderr fail", "failed", "opencode exited with error: exit status 1"},
      {"start error", "failed", "model not found"},
      {"start error fail", "failed", "model not found"},
      {"stderr text", "completed", ""},
      {"start die", "failed", "opencode exited with error: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    Drained d = Run(c.prompt);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, c.status);
    EXPECT_EQ(d.result->Error, c.error);
    // Holds for "stderr text" too, where no start event is asked for: the text events carry the
    // session as well.
    EXPECT_EQ(d.result->SessionID, "ses_fake");
  }
}

TEST_F(OpencodeDriver, TimeoutAndCancelEndTheGroupAndKeepWhatWasRead) {
  testing::AdoptOrphans();
  struct Case {
    std::string name;
    bool deadline;
    std::string status;
    std::string error;
  } cases[] = {
      // An error event before the deadline does not decide the outcome.
      {"timeout", true, "timeout", "opencode timed out after 300ms"},
      {"cancel", false, "aborted", "execution cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    // Counted anew for each case, before its child exists, so the later comparison covers this run
    // alone.
    const int fds = testing::OpenFdCount();
    const int children = testing::ChildProcessCount();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ExecOptions opts;
    if (c.deadline) opts.Timeout = 300ms;
    // Calls Execute directly because the test has to read messages and cancel while the child is
    // still running.
    auto s = Driver()->Execute(ctx, "start text error hang", opts);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // The error message comes after the texts: all three are in.
    for (;;) {
      // Messages taken here are gone from what Drain returns later, so the checks below use the
      // result's Output instead of a message list.
      auto m = s->Messages->Receive();
      ASSERT_TRUE(m.has_value());
      if (m->Type == kMessageError) break;
    }
    const auto start = std::chrono::steady_clock::now();
    // Cancelling only after the error message has arrived makes the expected Output certain.
    if (!c.deadline) cancel();
    Drained d = testing::Drain(*s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the fake's minute
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, c.status);
    EXPECT_EQ(d.result->Error, c.error);
    EXPECT_EQ(d.result->Output, "Hello world");
    EXPECT_EQ(d.result->SessionID, "ses_fake");
    EXPECT_FALSE(s->Result->TryReceive().has_value());  // exactly one result
    EXPECT_TRUE(testing::GroupEnds(StartedPid()));
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
    EXPECT_TRUE(testing::ChildCountReturnsTo(children));
    // In the timeout case this is the first cancel and releases the context; in the other it is a
    // repeat.
    cancel();
  }
}

TEST_F(OpencodeDriver, AnOverlongLineEndsReadingAndTheRestIsDrained) {
  testing::AdoptOrphans();
  struct Case {
    std::string prompt;
    base::Duration timeout;
    std::string status;
    std::string error;
    std::vector<std::string> messages;
  } cases[] = {
      {"start big", base::Duration(0), "failed", "stdout read error: line exceeds 10485760 bytes", {"status running"}},
      {"start error big", base::Duration(0), "failed", "model not found", {"status running", "error model not found"}},
      {"start big hang",
       std::chrono::milliseconds(500),
       "timeout",
       "opencode timed out after 500ms",
       {"status running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    log_->Clear();
    // The directory is shared by the cases, so a marker left by an earlier one would satisfy the
    // check below.
    std::filesystem::remove(dir_.At("finished"));
    const int fds = testing::OpenFdCount();
    ExecOptions opts;
    opts.Timeout = c.timeout;
    Drained d = Run(c.prompt, opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, c.status);
    // An error event's text wins over the read error, and a passed deadline wins over the read
    // error too.
    EXPECT_EQ(d.result->Error, c.error);
    EXPECT_EQ(Summary(d.messages), c.messages);  // nothing after the long line
    // The session was learned from the start event, before the long line, and must survive the
    // failed read.
    EXPECT_EQ(d.result->SessionID, "ses_fake");
    if (c.status != "timeout") {  // (the deadline may come before the long line is read)
      // The fake wrote everything after the long line: it was read and
      // dropped, else the fake would still wait on a full pipe.
      EXPECT_TRUE(std::filesystem::exists(dir_.At("finished")));
      auto warned = log_->Find("opencode stdout scanner error");
      ASSERT_EQ(warned.size(), 1u);
      // The limit is 10 * 1024 * 1024 bytes. The warning is expected even when an error event
      // supplies the result's text.
      EXPECT_EQ(base::AttrText(warned[0], "error"), "line exceeds 10485760 bytes");
    }
    EXPECT_TRUE(testing::GroupEnds(StartedPid()));
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
  }
}

TEST_F(OpencodeDriver, ExecuteFailuresStartNothing) {
  const int fds = testing::OpenFdCount();
  ExecOptions bad_mcp;
  // A zero timeout is refused while the configuration is translated, before any child is started.
  bad_mcp.McpConfig = R"({"mcpServers":{"s":{"command":"c","timeout":0}}})";
  auto s = Driver()->Execute(base::Context::Background(), "start", bad_mcp);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), R"(opencode mcp_config: server "s": `timeout` must be a positive integer, got 0)");
  // Proves that the child never ran, since no earlier run in this test could have written the
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir_.At("argv")));
  EXPECT_TRUE(log_->Find("opencode started").empty());

  ExecOptions bad_dir;
  bad_dir.Cwd = "/nonexistent-dir";
  s = Driver()->Execute(base::Context::Background(), "start", bad_dir);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "start opencode: chdir /nonexistent-dir: no such file or directory");
  EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;

  // Without the child's tasks or the run's own, nothing is left running.
  struct NoTask {
    // With 0 the failure comes at the child's threads; with 2 it comes after them, when a process
    // already exists and has to be ended.
    int pass;
    std::string want;
  } no_tasks[] = {
      {0, "start opencode: start child threads: Resource temporarily unavailable"},
      {2, "start opencode: Resource temporarily unavailable"},
  };
  for (const NoTask& c : no_tasks) {
    SCOPED_TRACE(c.pass);
    log_->Clear();
    {
      // The block confines the injected failure to this one Execute call.
      base::ScopedTaskStartFailure no_threads(c.pass);
      s = Driver()->Execute(base::Context::Background(), "hang", ExecOptions{});
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);
    if (c.pass > 0) {
      // Needs the logged start: without an entry StartedPid would give -1, which names no child.
      EXPECT_TRUE(testing::ProcessGone(StartedPid()));
    }
  }
  EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;

  Config missing;
  missing.ExecutablePath = "/nonexistent/opencode";
  auto none = New("opencode", missing);
  // Creating a backend does not look for the executable; a missing one is reported by Execute.
  ASSERT_TRUE(none.has_value());
  s = (*none)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            R"(opencode executable not found at "/nonexistent/opencode": exec: "/nonexistent/opencode": stat )"
            R"(/nonexistent/opencode: no such file or directory)");
}

}  // namespace
}  // namespace corvane::agent
