/*
 * Runs the stream-JSON drivers against shell scripts that play the agent program, then checks the
 * two event decoders without a process. A test hands a script body to the fixture, which puts the
 * recording prologue in front of it, builds a driver through New and, in Run, executes it and
 * drains the session into messages and one result. Assertions then read that result, the files the
 * script wrote and the captured log, which is also where the child's pid comes from. The directory
 * and the log are shared by all runs of one test, so loops over cases clear or replace what an
 * earlier case left. The last test feeds the same lines to both decoders and compares the records.
 */
#include "server/pkg/agent/stream_json.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/task_testing.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::Drained;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Summary;
using testing::TempDir;

// The fake agent records what it was given, then the test's own script runs:
// argv one per line, the working directory, the environment, the first stdin
// line.
const char* const kRecord = R"SH(d="$FAKE_DIR"
printf '%s\n' "$@" > "$d/argv"
pwd > "$d/cwd"
env > "$d/env"
IFS= read -r line
printf '%s\n' "$line" > "$d/stdin"
)SH";

// The exact head of every command line, in order. The tests compare whole lists for equality, so
// an argument added, dropped or moved in BuildClaudeArgs or BuildCodebuddyArgs has to be matched
// here. With no options set the list is this and nothing more.
const std::vector<std::string> kFixedArgs = {"-p",
                                             "--output-format",
                                             "stream-json",
                                             "--input-format",
                                             "stream-json",
                                             "--verbose",
                                             "--strict-mcp-config",
                                             "--permission-mode",
                                             "bypassPermissions",
                                             "--disallowedTools",
                                             "AskUserQuestion"};

// Gtest builds a new fixture for each test, so the directory, stop plan and log start fresh per
// test but are shared by the runs inside one. StartedPid and the log checks depend on a driver
// made by Driver or given log_ by hand.
class StreamJsonDriver : public ::testing::Test {
 protected:
  // A driver of `type` whose program is the script `body` (after kRecord).
  BackendPtr Driver(const std::string& body, const std::string& type = "claude") {
    // The prologue consumes the first stdin line, the prompt, and sets $d. A body can therefore
    // use $d at once, and its own first read gets the line after the prompt. A second call with
    // the same type writes the script under the same name.
    program_ = dir_.Script(type, std::string(kRecord) + body);
    Config cfg;
    cfg.ExecutablePath = program_;
    // The prologue writes its records below $FAKE_DIR, so without this entry the files argv, cwd,
    // env and stdin would not land where dir_ reads them.
    cfg.Env = {{"FAKE_DIR", dir_.path()}};
    cfg.Logger = base::Logger(log_);
    // The stop plan is taken at this point, so a test that shortens stop_ must do it before it
    // calls Driver or Run.
    cfg.Stop = stop_;
    auto b = New(type, std::move(cfg));
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(b.has_value());
    return b ? *b : nullptr;
  }

  // Executes under a background context, so opts.Timeout is the one limit a caller can set; tests
  // that cancel call Execute themselves. The session is drained to its end before this returns, so
  // what the script recorded and logged can be read right after.
  Drained Run(const std::string& body, ExecOptions opts = {}, const std::string& prompt = "hi",
              const std::string& type = "claude") {
    auto b = Driver(body, type);
    auto s = b->Execute(base::Context::Background(), prompt, std::move(opts));
    // The streamed text is evaluated only when the expectation fails, so error() is not asked for
    // on a session that started.
    EXPECT_TRUE(s.has_value()) << s.error().text();
    // The empty Drained has no result, which is why callers check d.result with ASSERT_TRUE before
    // they dereference it.
    if (!s) return {};
    Drained d = testing::Drain(*s);
    EXPECT_FALSE(d.timed_out);
    EXPECT_TRUE(d.result.has_value());
    return d;
  }

  // Takes the newest "claude started" record, since several runs may have logged into the same
  // sink. It gives -1 when none is there, which is also what a codebuddy run yields, because its
  // record carries the other label.
  int StartedPid() const {
    auto started = log_->Find("claude started");
    return started.empty() ? -1 : std::stoi(base::AttrText(started.back(), "pid"));
  }

  TempDir dir_;
  std::string program_;
  StopPlan stop_;  // the drivers' default unless a test shortens it
  // Held by shared pointer because each Config's logger writes into the same sink that the test
  // reads. Records pile up over the runs of one test until Clear is called.
  std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
};

// The prompt carries <, >, & and double quotes to show how each is written on the input line. The
// heredoc delimiter is quoted in this and the other scripts, so the shell passes the JSON through
// without expanding anything.
TEST_F(StreamJsonDriver, HappyPathMessagesResultInputAndArguments) {
  ExecOptions opts;
  opts.Cwd = dir_.path();
  Drained d = Run(R"SH(cat <<'EOF'
{"type":"system","subtype":"init","session_id":"A"}
{"type":"assistant","message":{"content":[{"type":"text","text":"Hello"},{"type":"text","text":"World"}]}}
{"type":"result","subtype":"success","result":"Hi","session_id":"A","is_error":false}
EOF
)SH",
                  opts, "hi <there> & \"you\"");
  // The result line adds no message of its own; its text goes only into the final result.
  EXPECT_THAT(Summary(d.messages), ElementsAre("status running A", "text Hello", "text World"));
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "completed");
  // The result event's text wins over the assistant texts, which joined would have been
  // "HelloWorld".
  EXPECT_EQ(d.result->Output, "Hi");
  EXPECT_EQ(d.result->Error, "");
  EXPECT_EQ(d.result->SessionID, "A");
  EXPECT_TRUE(d.result->Usage.empty());
  EXPECT_GE(d.result->DurationMs, 0);

  EXPECT_EQ(dir_.Read("stdin"),
            R"({"message":{"content":[{"text":"hi \u003cthere\u003e \u0026 \"you\"","type":"text"}],"role":"user"},)"
            R"("type":"user"})"
            "\n");
  EXPECT_EQ(dir_.Lines("argv"), kFixedArgs);
  EXPECT_EQ(dir_.Read("cwd"), dir_.path() + "\n");

  // The log is part of the contract: one record each for the command, the start and the end of a
  // run, with the same pid in the last two so that they can be matched.
  auto cmd = log_->Find("agent command");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(base::AttrText(cmd[0], "exec"), program_);
  auto started = log_->Find("claude started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(base::AttrText(started[0], "cwd"), dir_.path());
  auto finished = log_->Find("claude finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(base::AttrText(finished[0], "status"), "completed");
  EXPECT_EQ(base::AttrText(finished[0], "pid"), base::AttrText(started[0], "pid"));
}

// Checks the order of the option flags and the filtering of user arguments, first on the builders
// and then on the argv a real child receives.
TEST_F(StreamJsonDriver, OptionsBecomeFlagsInOrder) {
  ExecOptions opts;
  opts.Model = "opus";
  opts.ThinkingLevel = "high";
  opts.MaxTurns = 3;
  opts.SystemPrompt = "be brief";
  opts.ResumeSessionID = "S0";
  // "--output-format" is refused together with its separate value "json", so neither reaches the
  // list, while "--verbose" passes although the fixed arguments already have it.
  opts.ExtraArgs = {"--output-format", "json", "--verbose"};
  // Shell-style quotes are taken off before the filter decides: '--effort=low' is recognised as
  // the refused "--effort" in its "=" form, and --add-dir='/a b' becomes the single argument
  // "--add-dir=/a b". "-p" is refused as well.
  opts.CustomArgs = {"'--effort=low'", "--add-dir='/a b'", "-p"};
  std::vector<std::string> want = kFixedArgs;
  for (const char* a : {"--model", "opus", "--effort", "high", "--max-turns", "3", "--append-system-prompt", "be brief",
                        "--resume", "S0", "--verbose", "--add-dir=/a b"}) {
    want.emplace_back(a);
  }
  // The direct builder calls log into a sink of their own, so the three refusals counted below
  // come from the run alone.
  base::Logger quiet(std::make_shared<base::CaptureSink>());
  EXPECT_EQ(BuildClaudeArgs(quiet, opts), want);
  EXPECT_EQ(BuildCodebuddyArgs(quiet, opts), want);

  Run("echo '{\"type\":\"result\",\"result\":\"ok\"}'\n", opts);
  // The script prints one argument per line, so "be brief" and "--add-dir=/a b" on single lines
  // show that no shell splits them on the way to the program.
  EXPECT_EQ(dir_.Lines("argv"), want);
  // One record per refused flag, not per dropped word: "--output-format" (with "json"),
  // "--effort=low" and "-p" make three.
  EXPECT_EQ(log_->Find("custom_args: blocked protocol-critical flag, skipping").size(), 3u);

  ExecOptions none;
  // A negative turn limit produces no flag, just like the empty strings and lists of the other
  // options.
  none.MaxTurns = -1;
  EXPECT_EQ(BuildClaudeArgs(quiet, none), kFixedArgs);
}

// One stream mixes good lines with lines that must be passed over without ending the run: text
// that is not JSON, an array, an empty line and known keys of the wrong kind. A bad value anywhere
// drops the whole line, so "num_turns":1.5 also loses the text "bad" beside it. Keys match in any
// letter case, which is how "TYPE" and "Session_Id" give the first status.
TEST_F(StreamJsonDriver, EveryEventKind) {
  ExecOptions opts;
  opts.Model = "fallback-model";
  Drained d = Run(R"SH(cat <<'EOF'
{"TYPE":"system","Session_Id":"S1"}
{"type":"assistant","message":{"model":"m1","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4},"content":[{"type":"thinking","text":"hmm"},{"type":"thinking","thinking":"hidden"},{"type":"text","text":"Hello"},{"type":"tool_use","id":"c1","name":"Read","input":{"path":"/x","n":5}},{"type":"tool_use","id":"c2","name":"Ls","input":[1]},{"type":"image"}]}}
{"type":"assistant","message":{"usage":{"input_tokens":100},"content":[{"type":"text","text":"World"}]}}
{"type":"assistant","message":{"model":"m1","usage":{"input_tokens":10},"content":[]}}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]},{"type":"tool_result","tool_use_id":"c2","content":{"k": 1}},{"type":"tool_result","tool_use_id":"c3","content":"done"},{"type":"tool_result","tool_use_id":"c4"},{"type":"tool_result","tool_use_id":"c5","content":[{"type":"image"}]},{"type":"text","text":"ignored"}]}}
{"type":"log","log":{"level":"warn","message":"careful"}}
{"type":"log"}
not json at all
["an","array"]

{"type":"assistant","message":{"content":[{"type":"text","text":5}]}}
{"type":"assistant","message":{"content":[{"type":"text","text":"bad"}]},"num_turns":1.5}
{"type":"result","session_id":5}
{"type":"mystery","session_id":"zzz"}
{"type":"result","result":"Final","session_id":"S1","is_error":false,"duration_ms":12.5,"num_turns":2}
EOF
)SH",
                  opts);
  // Blocks without text give no message, so the thinking block with only a "thinking" key and the
  // image vanish. An input that is no object is reported as null. For tool results, c1 joins the
  // texts and skips the image, c2 keeps its raw spacing, c4 has no content and stays empty, and c5
  // falls back to the raw array because no block had text.
  EXPECT_THAT(Summary(d.messages),
              ElementsAre("status running S1", "thinking hmm", "text Hello", R"(tool-use Read c1 {"n":5,"path":"/x"})",
                          "tool-use Ls c2 null", "text World", "tool-result c1 one\ntwo", R"(tool-result c2 {"k": 1})",
                          "tool-result c3 done", "tool-result c4 ", R"(tool-result c5 [{"type":"image"}])",
                          "log warn careful"));
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "completed");
  EXPECT_EQ(d.result->Output, "Final");
  EXPECT_EQ(d.result->SessionID, "S1");
  // Input tokens are 1 + 10 = 11, from the two messages that name m1. The 100 tokens of the
  // message without a model are counted nowhere, not even under the run's "fallback-model".
  EXPECT_EQ(d.result->Usage, (std::map<std::string, TokenUsage>{{"m1", TokenUsage{11, 2, 3, 4}}}));
  // Numbers of a tool's input pass through double precision.
  EXPECT_TRUE(d.messages[3].Input["n"].is_number_float());
}

// Each case gives the raw event lines and what the final result must make of them; all of them
// exit cleanly and so end as "completed".
TEST_F(StreamJsonDriver, OutputAndUsageRules) {
  // Assistant usage adds up per model until a result event brings usage that counts, which then
  // replaces the sum. With modelUsage, m2 is kept as 7/0/0/1, while the empty name and the
  // all-zero m3 are dropped and m1 is gone. Plain result usage goes to the run's model, "opus"
  // with 5. If the result's usage is all zero, the assistants' m1 stays at 0/1/0/0.
  struct Case {
    std::string name;
    std::string events;
    std::string model;
    std::string output;
    std::string session;
    // A present but empty usage in an assistant message still creates an entry of zeros. Sums
    // saturate: INT64_MAX + 2 stays INT64_MAX and INT64_MIN - 1 stays INT64_MIN, while 0 + 1 in
    // the third count is plain addition.
    std::map<std::string, TokenUsage> usage;
  } cases[] = {
      {"text joined without a result",
       R"({"type":"system","session_id":"A"}
{"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}}
{"type":"assistant","message":{"content":[{"type":"text","text":"World"}]}})",
       "",
       "HelloWorld",
       "A",
       {}},
      {"empty result session wins over the remembered one",
       R"({"type":"system","session_id":"A"}
{"type":"result","result":"","session_id":""})",
       "",
       "",
       "",
       {}},
      {"modelUsage replaces what assistants counted",
       R"({"type":"assistant","message":{"model":"m1","usage":{"input_tokens":1},"content":[]}}
{"type":"result","modelUsage":{"m2":{"inputTokens":7,"cacheCreationInputTokens":1},"":{"inputTokens":9},"m3":{}}})",
       "",
       "",
       "",
       {{"m2", TokenUsage{7, 0, 0, 1}}}},
      {"result usage under the run's model",
       R"({"type":"assistant","message":{"model":"m1","usage":{"output_tokens":1},"content":[]}}
{"type":"result","usage":{"input_tokens":5}})",
       "opus",
       "",
       "",
       {{"opus", TokenUsage{5, 0, 0, 0}}}},
      {"result usage under its own model, all-zero usage ignored",
       R"({"type":"assistant","message":{"model":"m1","usage":{"output_tokens":1},"content":[]}}
{"type":"result","model":"sonnet","usage":{"input_tokens":0},"modelUsage":{"m9":{}}})",
       "opus",
       "",
       "",
       {{"m1", TokenUsage{0, 1, 0, 0}}}},
      {"zero counts still make an entry",
       R"({"type":"assistant","message":{"model":"m0","usage":{},"content":[]}})",
       "",
       "",
       "",
       {{"m0", TokenUsage{}}}},
      {"sums beyond the 64-bit range stick at the limit",
       R"({"type":"assistant","message":{"model":"m1","usage":{"input_tokens":9223372036854775807,"output_tokens":-9223372036854775808},"content":[]}}
{"type":"assistant","message":{"model":"m1","usage":{"input_tokens":2,"output_tokens":-1,"cache_read_input_tokens":1},"content":[]}})",
       "",
       "",
       "",
       {{"m1", TokenUsage{INT64_MAX, INT64_MIN, 1, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    // The model serves twice here: it becomes a flag of the command and the name under which
    // result usage is filed when the events do not settle it.
    opts.Model = c.model;
    Drained d = Run("cat <<'EOF'\n" + c.events + "\nEOF\n", opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, "completed");
    EXPECT_EQ(d.result->Output, c.output);
    EXPECT_EQ(d.result->SessionID, c.session);
    EXPECT_EQ(d.result->Usage, c.usage);
  }
}

// The script blocks in read until the driver answers, so stdin has to stay open after the prompt
// and replies have to be sent while output is still being read.
TEST_F(StreamJsonDriver, ControlRequestsAreAllowedOnStdin) {
  Drained d = Run(R"SH(cat <<'EOF'
{"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls <dir> & echo","big":10000000000000001}}}
EOF
IFS= read -r reply; printf '%s\n' "$reply" > "$d/reply1"
echo '{"type":"control_request","request_id":"r2","request":"not an object"}'
echo '{"type":"control_request","request_id":"r3"}'
echo '{"type":"control_request","request":{"input":[1,2]}}'
IFS= read -r reply; printf '%s\n' "$reply" > "$d/reply2"
echo '{"type":"result","result":"ok"}'
)SH");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "completed");
  // The answer repeats the request's id and its input as updatedInput, with sorted keys and the
  // same escaping as the prompt. Numbers pass through doubles, which above 2^53 cannot hold every
  // integer, so 10000000000000001 comes back as 10000000000000000.
  EXPECT_EQ(dir_.Read("reply1"),
            R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":)"
            R"({"big":10000000000000000,"command":"ls \u003cdir\u003e \u0026 echo"}},"subtype":"success"},)"
            R"("type":"control_response"})"
            "\n");
  // r2 (undecodable) and r3 (no request) get no answer; the next answer is
  // the one for the request without an id.
  EXPECT_EQ(dir_.Read("reply2"),
            R"({"response":{"request_id":"","response":{"behavior":"allow","updatedInput":{}},"subtype":"success"},)"
            R"("type":"control_response"})"
            "\n");
}

// Covers which source decides the status and the error text when the result event, the exit code
// and standard error disagree.
TEST_F(StreamJsonDriver, OutcomePrecedence) {
  // A reported failure keeps its own text and gets the standard-error tail appended, but an empty
  // text stays empty even with "oops" on stderr. A bad exit turns a good result into a failure,
  // yet it does not overwrite the text of a failure already reported, so exit 3 after "first"
  // leaves "first".
  struct Case {
    std::string name;
    std::string body;
    std::string status;
    std::string error;
  } cases[] = {
      {"reported failure", R"SH(echo oops >&2; echo '{"type":"result","result":"bad thing","is_error":true}'
)SH",
       "failed", "bad thing; claude stderr: oops"},
      {"reported failure with empty text", R"SH(echo oops >&2; echo '{"type":"result","is_error":true}'
)SH",
       "failed", ""},
      {"exit error after a good result", R"SH(echo '{"type":"result","result":"fine"}'; echo "last words" >&2; exit 3
)SH",
       "failed", "claude exited with error: exit status 3; claude stderr: last words"},
      {"exit error keeps a reported failure", R"SH(echo '{"type":"result","result":"first","is_error":true}'; exit 3
)SH",
       "failed", "first"},
      {"killed by a signal", "kill -9 $$\n", "failed", "claude exited with error: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drained d = Run(c.body);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, c.status);
    EXPECT_EQ(d.result->Error, c.error);
  }
}

TEST_F(StreamJsonDriver, StderrTailInAnErrorIsCutOnACharacterBoundary) {
  // "x", 1500 × "é" (two bytes each), "y": 3002 bytes; the last 2048 start on
  // the second byte of an "é".
  std::string text = "x";
  for (int i = 0; i < 1500; ++i) text += "\xc3\xa9";
  text += "y";
  // The text goes through a file and cat, so its raw bytes never pass through the shell's quoting
  // or echo.
  dir_.File("stderr.txt", text);
  Drained d = Run("cat \"$d/stderr.txt\" >&2\nexit 1\n");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "failed");
  const std::string prefix = "claude exited with error: exit status 1; claude stderr: ";
  ASSERT_TRUE(d.result->Error.starts_with(prefix)) << d.result->Error;
  const std::string tail = d.result->Error.substr(prefix.size());
  EXPECT_TRUE(base::IsValidUTF8(d.result->Error));
  // The cut falls at byte 3002 - 2048 = 954. After the "x" at 0, first bytes of "é" sit at odd
  // offsets and second bytes at even ones, so 954 is inside a character. The tail starts one byte
  // later, at 955, which leaves 3002 - 955 = 2047 bytes.
  EXPECT_EQ(tail.size(), 2047u);
  EXPECT_EQ(tail, text.substr(text.size() - 2047));
}

// The script ignores SIGTERM, and an ignored signal stays ignored across exec, so the run can end
// in time only if the driver goes on to a kill. Exec also keeps the pid, so the logged pid is that
// of the sleep.
TEST_F(StreamJsonDriver, TimeoutKillsAHungProgram) {
  ExecOptions opts;
  opts.Timeout = 1s;  // the program's first lines come well before
  const auto start = std::chrono::steady_clock::now();
  Drained d =
      Run("echo '{\"type\":\"system\",\"session_id\":\"A\"}'\necho boom >&2\ntrap '' TERM\nexec sleep 30\n", opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "timeout");
  // The standard-error tail is added to a timeout just as to an exit error, and the session id
  // seen before the deadline is kept.
  EXPECT_EQ(d.result->Error, "claude timed out after 1s; claude stderr: boom");
  EXPECT_EQ(d.result->SessionID, "A");
  EXPECT_GT(d.result->DurationMs, 200);  // measured from the reader's start
  EXPECT_TRUE(testing::ProcessGone(StartedPid()));
}

TEST_F(StreamJsonDriver, CancelAbortsEvenAfterAGoodResultAndLeavesNothingOpen) {
  // The second status comes after the result line, so once it is here the
  // result has been taken in.
  auto b = Driver(R"SH(echo '{"type":"system","session_id":"A"}'
echo '{"type":"result","result":"done early","session_id":"A"}'
echo '{"type":"system","session_id":"A"}'
trap '' TERM
exec sleep 30
)SH");
  // Counted after the script is written but before Execute, so the difference at the end is what
  // the run itself opened.
  const int fds = testing::OpenFdCount();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = b->Execute(ctx, "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Output lines are handled in order, so receiving the second status proves that the result line
  // between the two has been processed. Without this wait the cancel could come before the result
  // and the output check would be a race.
  for (int i = 0; i < 2; ++i) {
    auto status = s->Messages->Receive();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Type, kMessageStatus);
  }
  const auto start = std::chrono::steady_clock::now();
  cancel();
  Drained d = testing::Drain(*s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the program's 30 s
  ASSERT_TRUE(d.result);
  // Cancelling outranks the good result in status and error, but the output already taken in is
  // still delivered.
  EXPECT_EQ(d.result->Status, "aborted");
  EXPECT_EQ(d.result->Error, "execution cancelled");
  EXPECT_EQ(d.result->Output, "done early");
  EXPECT_TRUE(testing::ProcessGone(StartedPid()));
  EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
  EXPECT_FALSE(s->Result->TryReceive().has_value());  // exactly one result
}

TEST_F(StreamJsonDriver, FailedPromptWriteFailsARunWithoutSession) {
  // The program leaves at once without reading: the prompt cannot be written.
  auto b = Driver("");
  // Replaces the script that Driver wrote, prologue included, because the prologue would read the
  // prompt line. This one exits without touching stdin.
  dir_.Script("claude", "exit 0\n");
  // The prompt is 2 << 20 = 2097152 bytes, far above a pipe's default buffer on Linux, so the
  // write cannot finish into the buffer and has to notice that the reader is gone.
  auto s = b->Execute(base::Context::Background(), std::string(2 << 20, 'p'), ExecOptions{});
  ASSERT_TRUE(s.has_value());
  Drained d = testing::Drain(*s);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "failed");
  // Which of the two the writer sees depends on whether the child's exit was
  // noticed (and its stdin closed) before the write.
  EXPECT_THAT(d.result->Error, ::testing::AnyOf("write claude input: write |1: broken pipe",
                                                "write claude input: write |1: file already closed"));
}

// A resumed run that fails under another session id must not hand that id on.
TEST_F(StreamJsonDriver, ResumeThatDidNotLandReportsNoSession) {
  // With "S" requested, a failure that reports "T" gives an empty session and one log record. A
  // success with "T" keeps "T", since the run did work, and a failure on "S" itself keeps "S",
  // since the resume landed.
  struct Case {
    std::string name;
    std::string result;
    std::string session;
    bool logged;
  } cases[] = {
      {"failed", R"({"type":"result","result":"no","is_error":true,"session_id":"T"})", "", true},
      {"succeeded", R"({"type":"result","result":"yes","session_id":"T"})", "T", false},
      {"failed on the same session", R"({"type":"result","result":"no","is_error":true,"session_id":"S"})", "S", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is counted per case, so one from an earlier case must not remain.
    log_->Clear();
    ExecOptions opts;
    opts.ResumeSessionID = "S";
    Drained d = Run("echo '" + c.result + "'\n", opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->SessionID, c.session);
    auto rec = log_->Find("claude resume did not land; clearing fresh session id for daemon fallback");
    ASSERT_EQ(rec.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(base::AttrText(rec[0], "requested_resume"), "S");
      EXPECT_EQ(base::AttrText(rec[0], "emitted_session"), "T");
    }
  }
}

// The program inspects the file while it runs, because the driver removes it once the run is over.
// The loop over the arguments leaves the last one, the file's path, in $last.
TEST_F(StreamJsonDriver, McpConfigGoesToAPrivateFileThatIsRemoved) {
  ExecOptions opts;
  // Text that is not JSON shows that the configuration is written to the file as it stands,
  // without being parsed or reformatted.
  opts.McpConfig = "{not json";
  Drained d = Run(R"SH(for a; do last=$a; done
stat -c %a "$last" > "$d/mode"
cat "$last" > "$d/mcp"
echo '{"type":"result","result":"ok"}'
)SH",
                  opts);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "completed");
  auto argv = dir_.Lines("argv");
  ASSERT_GE(argv.size(), 2u);
  // The flag and path come last, behind the lists the builders make, because Execute appends them.
  EXPECT_EQ(argv[argv.size() - 2], "--mcp-config");
  const std::string path = argv.back();
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("vantrel-mcp-"));
  EXPECT_EQ(dir_.Read("mode"), "600\n");
  EXPECT_EQ(dir_.Read("mcp"), "{not json");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Two ways for Execute to fail before a session exists: a working directory that is missing and a
// program that is missing.
TEST_F(StreamJsonDriver, ExecuteFailuresLeaveNothingBehind) {
  auto b = Driver("exit 0\n");
  ExecOptions opts;
  opts.McpConfig = "{}";
  // The directory is entered only when the child starts, after the configuration file was written
  // and the command logged, so this failure is the one that has a file to clean up.
  opts.Cwd = "/nonexistent-dir";
  auto s = b->Execute(base::Context::Background(), "hi", opts);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "start claude: chdir /nonexistent-dir: no such file or directory");
  // The file named on the logged command line is gone again.
  auto cmd = log_->Find("agent command");
  ASSERT_EQ(cmd.size(), 1u);
  std::string args = base::AttrText(cmd[0], "args");
  ASSERT_TRUE(args.ends_with("]"));
  // The arguments are logged as one bracketed, space-separated list, and the path is its last
  // entry. For "[-p /t/x]" the size is 9 and the last space is at 3, so this takes 9 - 3 - 2 = 4
  // characters from position 4, "/t/x", without the bracket. It relies on the path having no
  // space.
  const std::string path = args.substr(args.rfind(' ') + 1, args.size() - args.rfind(' ') - 2);
  EXPECT_TRUE(path.find("vantrel-mcp-") != std::string::npos) << path;
  EXPECT_FALSE(std::filesystem::exists(path));

  Config missing;
  missing.ExecutablePath = "/nonexistent/claude";
  // New accepts a path that does not exist; the program is looked for in Execute, which is where
  // the error appears.
  auto none = New("claude", missing);
  ASSERT_TRUE(none.has_value());
  auto e = (*none)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(),
            R"(claude executable not found at "/nonexistent/claude": exec: "/nonexistent/claude": stat )"
            R"(/nonexistent/claude: no such file or directory)");
}

// Without the run's tasks (the child's watcher, the prompt writer, the
// reader) Execute fails, and neither the program nor its MCP file is left.
TEST_F(StreamJsonDriver, ExecuteWithoutItsTasksFailsAndLeavesNothingBehind) {
  // Exec keeps the pid for a sleep far longer than the test, so a program that Execute failed to
  // end would still be there when the pid is checked. The one driver is used for all cases.
  auto b = Driver("exec sleep 30\n");
  struct Case {
    // How many task starts succeed before they begin to fail, which picks the task that cannot
    // start: 0 hits the child's own threads, 2 the prompt writer and 3 the reader.
    int pass;
    std::string want;
  } cases[] = {
      {0, "start claude: start child threads: Resource temporarily unavailable"},
      {2, "start claude: Resource temporarily unavailable"},  // the writer
      {3, "start claude: Resource temporarily unavailable"},  // the reader
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    log_->Clear();
    ExecOptions opts;
    opts.McpConfig = "{}";
    // Declared outside the inner block so that it outlives the injected failure and can be checked
    // after it.
    base::Result<Session> s;
    {
      // The inner block confines the failure to Execute; the checks below and the next case run
      // with task starts working again.
      base::ScopedTaskStartFailure no_threads(c.pass);
      s = b->Execute(base::Context::Background(), "hi", opts);
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);
    auto cmd = log_->Find("agent command");
    ASSERT_EQ(cmd.size(), 1u);
    std::string args = base::AttrText(cmd[0], "args");
    const std::string path = args.substr(args.rfind(' ') + 1, args.size() - args.rfind(' ') - 2);
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
    // The pid is checked only in the cases that got past the child's threads. StartedPid gives -1
    // when no start was logged, and that is no process to look for.
    if (c.pass > 0) {
      EXPECT_TRUE(testing::ProcessGone(StartedPid()));
    }
  }
}

TEST_F(StreamJsonDriver, ConfigEnvironmentReachesTheChild) {
  // Called to write the script and set program_; the driver it returns is not run. The driver
  // under test is built below from a Config with more environment entries.
  auto b = Driver(R"SH(echo '{"type":"result","result":"ok"}')SH");
  Config cfg;
  cfg.ExecutablePath = program_;
  // PATH is inherited too, so giving it here tests replacement and not just addition. It must
  // still lead to env, which the script's prologue calls.
  cfg.Env = {{"FAKE_DIR", dir_.path()}, {"CLAUDECODE", "configured"}, {"PATH", "/usr/bin:/bin"}};
  cfg.Logger = base::Logger(log_);
  auto driver = New("claude", cfg);
  ASSERT_TRUE(driver.has_value());
  auto s = (*driver)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  (void)testing::Drain(*s);
  auto env = dir_.Lines("env");
  EXPECT_THAT(env, ::testing::Contains("CLAUDECODE=configured"));
  // Exactly one PATH entry: the configured value takes the place of the inherited one. With two
  // entries, which one a program sees would depend on how it searches.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& l) { return l.starts_with("PATH="); }), 1);
  EXPECT_THAT(env, ::testing::Contains("PATH=/usr/bin:/bin"));
}

// The script sends 300 messages, which must stay above kMessageQueueCapacity for the test to mean
// anything. Nobody receives while it runs, so a reader that waited for room would never reach the
// result line.
TEST_F(StreamJsonDriver, MessagesBeyondTheQueueAreDroppedButTheResultArrives) {
  auto b = Driver(R"SH(i=0
while [ $i -lt 300 ]; do echo '{"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}}'; i=$((i+1)); done
echo '{"type":"result"}'
)SH");
  auto s = b->Execute(base::Context::Background(), "hi", ExecOptions{});
  // The Messages queue closing is the sign that the run has ended; draining earlier would make
  // room and let more messages in than the capacity.
  ASSERT_TRUE(s.has_value());
  // Nobody reads until the run is over.
  ASSERT_TRUE(base::testing::Eventually([&] { return s->Messages->Closed(); }, 10s));
  Drained d = testing::Drain(*s);
  EXPECT_EQ(d.messages.size(), kMessageQueueCapacity);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Status, "completed");
  // The output is built from the events and not from the queue, so the 300 texts are complete
  // although some messages were dropped. The result line has no text and therefore does not
  // replace them.
  EXPECT_EQ(d.result->Output, std::string(300, 'x'));
}

// A line over the limit stops the reading of events, but the bytes behind it must still be
// consumed, or the program would block on a full pipe and never exit.
TEST_F(StreamJsonDriver, AnOverlongLineFailsTheRunAndTheRestIsDrained) {
  // 20 MiB on one line, then more than a pipe holds: the program finishes
  // only if the rest is read.
  const std::string overlong = R"SH(echo '{"type":"assistant","message":{"content":[{"type":"text","text":"before"}]}}'
head -c 20971520 /dev/zero | tr '\0' a
echo
head -c 2097152 /dev/zero | tr '\0' b
echo
echo '{"type":"result","result":"after"}'
)SH";
  // The read error ranks below a failure the program reported and below the deadline. In the
  // second case the output is "badbefore": the result sets it to "bad", and the assistant text
  // that follows is appended.
  struct Case {
    std::string name;
    std::string body;
    base::Duration timeout;
    std::string status;
    std::string error;
    std::string output = "before";
  } cases[] = {
      {"otherwise complete", overlong + "touch \"$d/finished\"\n", base::Duration(0), "failed",
       "read claude output: line exceeds 10485760 bytes"},
      {"reported failure keeps its text",
       "echo '{\"type\":\"result\",\"result\":\"bad\",\"is_error\":true}'\n" + overlong + "touch \"$d/finished\"\n",
       base::Duration(0), "failed", "bad", "badbefore"},
      {"deadline", overlong + "exec sleep 30\n", std::chrono::milliseconds(500), "timeout",
       "claude timed out after 500ms"},
  };
  testing::AdoptOrphans();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker of the previous case would otherwise satisfy the check that this program ran to
    // its end.
    std::filesystem::remove(dir_.At("finished"));
    // Both baselines are taken before the run, so descriptors or child processes it leaves behind
    // show up as a difference afterwards.
    const int fds = testing::OpenFdCount();
    const int children = testing::ChildProcessCount();
    ExecOptions opts;
    opts.Timeout = c.timeout;
    Drained d = Run(c.body, opts);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, c.status);
    EXPECT_EQ(d.result->Error, c.error);
    EXPECT_EQ(d.result->Output, c.output);
    EXPECT_THAT(Summary(d.messages), ElementsAre("text before"));
    // The marker is written after the last output, so it exists only if the driver drained
    // everything. The deadline case never writes it, since it sleeps until it is killed.
    if (c.status == "failed") {
      EXPECT_TRUE(std::filesystem::exists(dir_.At("finished")));
    }
    EXPECT_TRUE(testing::GroupEnds(StartedPid()));
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
    EXPECT_TRUE(testing::ChildCountReturnsTo(children));
  }
}

// The program exits at once, but a background process inherits its output pipes and keeps them
// open, so the end of the output does not arrive with the exit.
TEST_F(StreamJsonDriver, ABackgroundProcessHoldingTheOutputDelaysTheResultOnlyByTheGrace) {
  testing::AdoptOrphans();
  // Set before the first Run, which copies the plan into the driver's Config. The shorter grace
  // keeps the waiting well inside the 10 s bound below.
  stop_.pipe_grace = 300ms;
  struct Case {
    std::string name;
    std::string holder;  // the background process, left running for 30 s
    std::string status;
    std::string error;
  } cases[] = {
      {"stdout held", "sleep 30 2>/dev/null &", "completed", ""},
      // A cut standard-error copy of a clean exit counts as an exit error.
      {"stdout and stderr held", "sleep 30 &", "failed",
       "claude exited with error: exec: WaitDelay expired before I/O complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With older records gone, a start that was not logged gives pid -1 and not the pid of the
    // case before.
    log_->Clear();
    const int fds = testing::OpenFdCount();
    const int children = testing::ChildProcessCount();
    const auto start = std::chrono::steady_clock::now();
    Drained d =
        Run("echo '{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"S\"}'\n" + c.holder + "\nexit 0\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the holder's 30 s
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, c.status);
    EXPECT_EQ(d.result->Error, c.error);
    // The result line came before the exit, so its text and session survive in both cases,
    // including the one that ends as failed.
    EXPECT_EQ(d.result->Output, "done");
    EXPECT_EQ(d.result->SessionID, "S");
    // The holder was killed with the program's group at the end of the grace.
    EXPECT_TRUE(testing::GroupEnds(StartedPid()));
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
    EXPECT_TRUE(testing::ChildCountReturnsTo(children));
  }
}

// Killing only the program would not be enough here, since its child holds the same pipes. The
// child is started before the trap, so only the program itself ignores SIGTERM.
TEST_F(StreamJsonDriver, CancelAndTimeoutEndTheWholeProcessGroup) {
  testing::AdoptOrphans();
  // The program's own child holds both outputs; with the drivers' 10 s grace
  // a survivor would hold the result up that long.
  auto b = Driver(R"SH(sleep 30 &
echo '{"type":"system","session_id":"A"}'
trap '' TERM
exec sleep 30
)SH");
  struct Case {
    std::string name;
    bool deadline;
    std::string status;
    std::string error;
  } cases[] = {
      {"cancel", false, "aborted", "execution cancelled"},
      {"timeout", true, "timeout", "claude timed out after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    const int fds = testing::OpenFdCount();
    const int children = testing::ChildProcessCount();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ExecOptions opts;
    if (c.deadline) opts.Timeout = 1s;  // the program's first line comes well before
    auto s = b->Execute(ctx, "hi", opts);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // The status line is printed after the background sleep was started, so once it arrives both
    // processes exist and the cancel or deadline hits the complete group.
    auto status = s->Messages->Receive();  // the program and its child run
    ASSERT_TRUE(status.has_value());
    const auto start = std::chrono::steady_clock::now();
    if (!c.deadline) cancel();
    Drained d = testing::Drain(*s);
    // The bound is below the drivers' 10 s grace, so a surviving child that held the pipes until
    // the grace ran out would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.result->Status, c.status);
    EXPECT_EQ(d.result->Error, c.error);
    EXPECT_TRUE(testing::GroupEnds(StartedPid()));
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
    EXPECT_TRUE(testing::ChildCountReturnsTo(children));
    cancel();
  }
}

TEST_F(StreamJsonDriver, AnAbsentLoggerMeansTheProcessWideOne) {
  // Collects what goes to the process-wide logger for the length of this test; the Config below
  // leaves its Logger unset.
  base::ScopedCaptureLogger capture;
  // Written without the recording prologue, because this Config passes no FAKE_DIR. The script
  // therefore reads the prompt line itself before it answers.
  const std::string prog = dir_.Script("claude", "read -r line; echo '{\"type\":\"result\",\"result\":\"ok\"}'\n");
  Config cfg;
  cfg.ExecutablePath = prog;
  auto b = New("claude", cfg);
  ASSERT_TRUE(b.has_value());
  auto s = (*b)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  Drained d = testing::Drain(*s);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(capture.sink().Find("agent command").size(), 1u);
  EXPECT_EQ(capture.sink().Find("claude finished").size(), 1u);
}

// The same events go through both drivers, so differences in the messages come from the dialect
// alone.
TEST_F(StreamJsonDriver, CodebuddyKeepsToolResultsRawAndNamesItself) {
  const std::string events = R"SH(cat <<'EOF'
{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"done"},{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"one"}]},{"type":"tool_result","tool_use_id":"c","content":"caf\u00e9"},{"type":"tool_result","tool_use_id":"d"},{"type":"tool_result","tool_use_id":"e","content":null}]}}
EOF
echo "went wrong" >&2
exit 1
)SH";
  Drained claude = Run(events, {}, "hi", "claude");
  EXPECT_THAT(Summary(claude.messages), ElementsAre("tool-result a done", "tool-result b one",
                                                    "tool-result c caf\xc3\xa9", "tool-result d ", "tool-result e "));
  ASSERT_TRUE(claude.result);
  EXPECT_EQ(claude.result->Error, "claude exited with error: exit status 1; claude stderr: went wrong");

  Drained buddy = Run(events, {}, "hi", "codebuddy");
  EXPECT_THAT(Summary(buddy.messages),
              ElementsAre(R"(tool-result a "done")", R"(tool-result b [{"type":"text","text":"one"}])",
                          R"(tool-result c "caf\u00e9")", "tool-result d ", "tool-result e null"));
  ASSERT_TRUE(buddy.result);
  EXPECT_EQ(buddy.result->Error, "codebuddy exited with error: exit status 1; codebuddy stderr: went wrong");
  // Both runs logged into the same sink; the label in the message keeps their records apart, so
  // each search finds one.
  EXPECT_EQ(log_->Find("codebuddy started").size(), 1u);
  EXPECT_EQ(log_->Find("codebuddy finished").size(), 1u);
}

// The text of a block counts whatever its type is, so an image with "alt" gives "alt". If no block
// has text, or one element does not decode as a block, the whole array comes back raw and no
// partial text is kept. Raw values keep their inner spacing, while null gives an empty string.
TEST(DecodeToolResultContent, StringBlocksOrRaw) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"one"},{"type":"text","text":"two"}])", "one\ntwo"},
      {R"([{"type":"image","text":"alt"}])", "alt"},
      {R"([{"type":"image"}])", R"([{"type":"image"}])"},
      {R"([{"type":"text","text":5}])", R"([{"type":"text","text":5}])"},
      {R"([1,2])", R"([1,2])"},
      {R"({ "k" : 1 })", R"({ "k" : 1 })"},
      {"42", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(DecodeToolResultContent(c.raw), c.want);
  }
}

// Event lines: the fast decoder either leaves a line to the strict one or
// reads exactly what the strict one reads, for both dialects.

std::string Describe(const StreamJsonEvent& e) {
  // Tells absent usage from usage that is present but zero: the first prints "-", the second
  // "0/0/0/0".
  auto usage = [](const std::optional<TokenUsage>& u) {
    return u ? fmt::format("{}/{}/{}/{}", u->InputTokens, u->OutputTokens, u->CacheReadTokens, u->CacheWriteTokens)
             : std::string("-");
  };
  std::string out = fmt::format("type={} session={} model={} result={} error={} usage={} request={}", e.type,
                                e.session_id, e.model, e.result, e.is_error, usage(e.usage), e.request_id);
  // The plain TokenUsage converts to an optional that holds a value, so a model's entry never
  // prints as "-".
  for (const auto& [name, t] : e.model_usage) out += " mu:" + name + "=" + usage(t);
  if (e.log) out += " log=" + e.log->first + "/" + e.log->second;
  out += fmt::format(" message={} mmodel={} musage={}", e.message_ok, e.message_model, usage(e.message_usage));
  for (const StreamJsonBlock& b : e.blocks) {
    out += fmt::format(" [{}|{}|{}|{}|{}|{}|{}]", b.type, b.text, b.id, b.name, b.tool_use_id, base::WriteJSON(b.input),
                       b.output);
  }
  out += fmt::format(" req={} {}", e.request_ok, base::WriteJSON(e.request_input));
  return out;
}

// The fast decoder may refuse a line, but what it accepts must match the strict record. The table
// also pins which ordinary lines it has to accept, because refusing everything would be correct
// and pointless.
TEST(StreamJsonEvents, TheFastDecoderLeavesALineOrReadsItAsTheStrictOneDoes) {
  // kTakes and kLeaves demand that the fast decoder accept or refuse the line. kEither leaves that
  // open, for example where the answer differs between the dialects, and then only the equality of
  // the records counts.
  enum Fast { kTakes, kLeaves, kEither };
  struct Case {
    std::string line;
    Fast fast;
  };
  // The raw string literal keeps \t and \n as JSON escapes, so the line stays valid and the
  // decoder has to unescape them all through a string of more than 2048 characters.
  std::string long_result;
  while (long_result.size() < 2048) long_result += R"(ok  \tgateway/internal/runmanager\t0.412s\n)";
  // 600 nested arrays exceed the fast decoder's limit of 512. The value of "x" is at depth 1, so
  // the 513th array is at depth 513 and is refused.
  std::string deep = R"({"type":"system","x":)" + std::string(600, '[') + std::string(600, ']') + "}";
  const std::vector<Case> cases = {
      // Ordinary lines.
      {R"({"type":"system","subtype":"init","session_id":"s1","model":"m","tools":["Bash",{"a":[1,2.5,-3e2]}],"cwd":"/w"})",
       kTakes},
      {R"({"type":"assistant","message":{"id":"msg_01","model":"claude-sonnet-4","role":"assistant","content":[{"type":"text","text":"Let me look."}],"usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":5000,"cache_creation_input_tokens":0,"cache_creation":{"ephemeral_5m_input_tokens":0},"service_tier":"standard"}},"session_id":"0b7c"})",
       kTakes},
      {R"({"type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"n":1,"neg":-0,"f":1.5e3,"g":-0.0,"big":18446744073709551615,"arr":[1,"x",true,false,null,{"k":2}],"s":"a\u00e9\n\/\u003c"}}]}})",
       kTakes},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","text":"hmm"},{"type":"thinking","thinking":"other key"},{"type":"tool_use","id":"t2","name":"X","input":"not an object"},{"type":"image"}]}})",
       kTakes},
      {R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"line\none \"quoted\""}]}})",
       kTakes},
      {R"({"type":"user","message":{"content":[{"tool_use_id":"t1","content":[ {"type":"text", "text":"one"} , {"type":"image","text":"two"},{"type":"text"} ] ,"type":"tool_result"}]}})",
       kTakes},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":{ "a" : [1, {"b":null}] } },{"type":"tool_result","content":[{"type":"image"}]},{"type":"tool_result","content":42 },{"type":"tool_result","content":true}]}})",
       kTakes},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")" +
           long_result + R"("}]},"session_id":"s"})",
       kTakes},
      {R"({"type":"result","subtype":"success","result":"done","is_error":false,"duration_ms":1234.5,"num_turns":3,"session_id":"s2","model":"m","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4},"modelUsage":{"b":{"inputTokens":5,"outputTokens":6,"costUSD":0.1},"a":{"inputTokens":7}}})",
       kTakes},
      {R"({"type":"result","result":"boom","is_error":true,"num_turns":-2,"log":{"level":"info","message":"m"}})",
       kTakes},
      {R"({"t\u0079pe":"system","session_id":"escaped key"})", kTakes},
      {R"({"type":"assistant"})", kTakes},
      {R"({"type":"user","message":{"content":[]},"unknown":{"nested":[{"deep":[[]]}]}})", kTakes},
      {" \t{ \"type\" : \"system\" , \"session_id\" : \"spaced\" }", kTakes},
      // Left to the strict decoder.
      {R"({"Type":"system","session_id":"x"})", kLeaves},
      {R"({"type":"system","SESSION_ID":"x"})", kLeaves},
      {R"({"type":"system","session_id":"a","session_id":"b"})", kLeaves},
      {R"({"type":"system","session_id":5})", kLeaves},
      {R"({"type":"system","session_id":null})", kLeaves},
      {R"({"type":"system","num_turns":1.0})", kLeaves},
      {R"({"type":"system","num_turns":9223372036854775808})", kLeaves},
      {R"({"type":"system","is_error":"yes"})", kLeaves},
      {R"({"type":"log","log":{"level":"info","message":"x"}})", kLeaves},
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"a":1}}})",
       kLeaves},
      {R"({"type":"other"})", kLeaves},
      {R"({"message":{"content":[{"type":"text","text":"hi"}]},"type":"assistant"})", kLeaves},
      {R"({"type":"assistant","message":"not an object"})", kLeaves},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":5}]}})", kLeaves},
      {R"({"type":"assistant","message":{"content":[null]}})", kLeaves},
      {R"({"type":"assistant","message":{"content":[{"type":"text","TEXT":"x"}]}})", kLeaves},
      // A block of the wrong kind in a tool result: the raw dialect never reads it.
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":5}]}]}})",
       kEither},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"n","input":{"huge":123456789012345678901234567890}}]}})",
       kEither},
      {R"({"type":"result","modelUsage":{"a":{"inputTokens":1},"a":{"inputTokens":2}}})", kLeaves},
      {R"({"type":"result","usage":{"input_tokens":"1"}})", kLeaves},
      {R"({"type":"system","\u017Fession_id":"long s"})", kLeaves},
      {R"({"type":"system","session_id":"a","\u212Ay":"kelvin"})", kEither},
      {R"({"type":"system","x":tru})", kLeaves},
      {R"({"type":"system","x":nul})", kLeaves},
      {R"({"type":"system","x":01})", kLeaves},
      {R"({"type":"system","x":1.})", kLeaves},
      {R"({"type":"system","x":-})", kLeaves},
      {R"({"type":"system","x":[1,2}})", kLeaves},
      {R"({"type":"system","x":{"a" 1}})", kLeaves},
      {R"({"type":"system"} x)", kLeaves},
      {R"({"type":"system"}{})", kLeaves},
      {R"({"type":"system")", kLeaves},
      {R"({})", kLeaves},
      {R"([])", kLeaves},
      {R"("system")", kLeaves},
      {deep, kLeaves},
      // Strings the strict reading repairs or refuses.
      {R"({"type":"system","session_id":"\ud800"})", kEither},
      {R"({"type":"system","session_id":"\ud83d\ude00"})", kEither},
      {"{\"type\":\"system\",\"session_id\":\"\xff\xfe\"}", kLeaves},
      {"{\"type\":\"system\",\"session_id\":\"a\tb\"}", kEither},
      {R"({"type":"system","session_id":"\x"})", kLeaves},
      {R"({"type":"system","x":1e400})", kEither},
  };
  // One decoder serves all lines, as it does in a run, so a refused or broken line must not affect
  // the lines after it.
  StreamJsonFastDecoder decoder;
  for (bool raw_tool_result : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} raw_tool_result={}", c.line.substr(0, 160), raw_tool_result));
      const std::string_view trimmed = base::TrimSpace(c.line);
      // Both decoders expect a trimmed line, and the fast one may read kFastJsonPadding bytes past
      // its end. The view below covers only the trimmed part of this buffer, so the added spaces
      // are readable but not part of the line.
      std::string padded(trimmed);
      padded.append(kFastJsonPadding, ' ');
      const std::string_view line(padded.data(), trimmed.size());
      StreamJsonEvent strict, fast;
      // The strict verdict is used only for lines the fast decoder took; for a refused line the
      // test does not say whether the strict one accepts it.
      const bool strict_ok = DecodeStreamJsonEvent(line, raw_tool_result, strict);
      const bool took = decoder.Decode(line, raw_tool_result, fast);
      if (c.fast != kEither) {
        // The expectation holds for both dialects; lines whose outcome depends on the dialect
        // belong under kEither.
        EXPECT_EQ(took, c.fast == kTakes);
      }
      if (took) {
        EXPECT_TRUE(strict_ok);
        // Compared as text first, so that a failure prints the two records field by field.
        EXPECT_EQ(Describe(fast), Describe(strict));
        // Needed besides the text, because Describe joins values with separators that may also
        // occur inside them, so two different records could print alike.
        EXPECT_TRUE(fast == strict);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::agent
