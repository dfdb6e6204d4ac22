// OpenClaw, Cursor, Copilot, Gemini and Antigravity against the fake
// one-shot program: what is particular to each.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/catalogue.h"
#include "server/pkg/agent/oneshot.h"
#include "server/pkg/agent/oneshot_testutil.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::Drained;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// For the tests that call the argument builders directly, without a fixture and its log. The sink
// captures what is logged about refused flags, and no test here looks at it.
const base::Logger& quiet() {
  static const base::Logger l(std::make_shared<base::CaptureSink>());
  return l;
}

// A run's result against the outcome a case wants.
void expectOutcome(const Result& r, const std::string& status, const std::string& error, const std::string& output,
                   const std::string& session, const std::map<std::string, TokenUsage>& usage) {
  // EXPECT rather than ASSERT, so one failing case shows each field that differs and the table
  // loop goes on.
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Error, error);
  EXPECT_EQ(r.Output, output);
  EXPECT_EQ(r.SessionID, session);
  // A TokenUsage in the tables lists input, output, cache read and cache write, in that order.
  EXPECT_EQ(r.Usage, usage);
}

// Empty texts are kept, because an error event without a text still sends a message and the Cursor
// table expects to see it.
std::vector<std::string> errorTexts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms) {
    if (m.Type == kMessageError) out.push_back(m.Content);
  }
  return out;
}

// ---------------------------------------------------------------------------
// OpenClaw.

class OpenclawDriver : public testing::OneShotFake {
 protected:
  const testing::OneShotDriver& d_ = Of("openclaw");
};

// The version is the d.d.d found anywhere in the output, with or without a "v" and on any line, so
// a warning printed ahead of it does no harm. 2026.5.10 passes against 2026.5.5 because 10 is
// compared with 5 as a number; as text it would sort lower.
TEST_F(OpenclawDriver, TheVersionIsCheckedOnEveryRun) {
  struct Case {
    std::string output;
    std::string error;  // "" passes
  } cases[] = {
      {"OpenClaw 2026.5.5", ""},
      {"openclaw v2026.5.10 (build 7)", ""},
      {"warning: old config\n2027.1.0", ""},
      {"OpenClaw 2026.5.4",
       "openclaw 2026.5.4 is below the minimum supported version 2026.5.5. Run `openclaw update` "
       "to upgrade and try again."},
      {"  no version here \n", R"(could not parse openclaw version from output: "no version here")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    dir_.File("version", c.output + "\n");
    dir_.File("output", testing::TextLine("openclaw", "ok") + "\n");
    // The fake leaves this file when it is run for real. One left by an earlier passing case would
    // break the "no run" check of a failing case.
    std::filesystem::remove(dir_.At("argv"));
    auto s = Make(d_)->Execute(base::Context::Background(), "hi", ExecOptions{});
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      // Drained to the end before the next case rewrites the files that the program reads.
      Drained r = testing::Drain(*s);
      ASSERT_TRUE(r.result);
      EXPECT_EQ(r.result->Status, "completed");
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_FALSE(std::filesystem::exists(dir_.At("argv")));  // no run
    }
  }
  // One call per case, the failing ones included: the answer is not kept from one run to the next.
  EXPECT_EQ(dir_.Lines("version-calls").size(), std::size(cases));

  // The check reads standard error too; a check that fails is its error.
  dir_.File("version", "");
  dir_.File("version-stderr", "OpenClaw 2026.6.0\n");
  auto on_stderr = Make(d_)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_TRUE(on_stderr.has_value()) << on_stderr.error().text();
  EXPECT_TRUE(testing::Drain(*on_stderr).result.has_value());
  // The good version is still on standard error, so this shows that a non-zero exit fails the
  // check whatever was printed.
  dir_.File("version-exit", "4");
  auto failing = Make(d_)->Execute(base::Context::Background(), "hi", ExecOptions{});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().text(), "openclaw --version failed: exit status 4");
}

// The check runs inside Execute, before the run context exists, so without a bound of its own a
// hanging program would block the caller and not just the run.
TEST_F(OpenclawDriver, AVersionCheckThatHangsIsBoundByTheTimeout) {
  testing::AdoptOrphans();
  dir_.File("version-hang", "");
  ExecOptions opts;
  opts.Timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto s = Make(d_)->Execute(base::Context::Background(), "hi", opts);
  // Far above the 300 ms limit to leave room for a slow machine, yet short enough to tell a
  // bounded check from one that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text(), StartsWith("openclaw --version failed: "));
  // The text carries the cause, so a timeout can be told from a program that failed by itself.
  EXPECT_THAT(s.error().text(), HasSubstr("deadline"));
  EXPECT_FALSE(std::filesystem::exists(dir_.At("argv")));
}

TEST_F(OpenclawDriver, Arguments) {
  struct Case {
    std::string name;
    ExecOptions opts;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", {}, {"agent", "--local", "--json", "--session-id", "S", "--message", "hi"}},
      {"gateway mode, timeout cut to seconds, model, system prompt",
       [] {
         ExecOptions o;
         o.OpenclawMode = "gateway";
         // 90.5 s is cut to whole seconds and not rounded, which gives "90".
         o.Timeout = 90500ms;
         o.Model = "ops";
         // There is no flag for the system prompt: it goes in front of the message, with a blank
         // line between the two.
         o.SystemPrompt = "be brief";
         return o;
       }(),
       {"agent", "--json", "--session-id", "S", "--timeout", "90", "--agent", "ops", "--message", "be brief\n\nhi"}},
      {"a timeout under a second",
       [] {
         ExecOptions o;
         // Cut to whole seconds this is 0, and the flag is still passed. Only the case without a
         // timeout has no "--timeout" at all.
         o.Timeout = 400ms;
         // The mode is matched exactly, so the capital letter leaves the run in local mode and
         // "--local" stays.
         o.OpenclawMode = "Gateway";
         return o;
       }(),
       {"agent", "--local", "--json", "--session-id", "S", "--timeout", "0", "--message", "hi"}},
      {"a custom --agent= wins over Model; refused flags go",
       [] {
         ExecOptions o;
         o.Model = "ops";
         // "--json" is refused alone and "--model" together with its value "x". "--agent=dev"
         // keeps the Model from adding "--agent ops", and "--thinking high" passes through.
         o.CustomArgs = {"--agent=dev", "--json", "--model", "x", "--thinking", "high"};
         return o;
       }(),
       {"agent", "--local", "--json", "--session-id", "S", "--agent=dev", "--thinking", "high", "--message", "hi"}},
      {"a custom --agent with its value wins too",
       [] {
         ExecOptions o;
         o.Model = "ops";
         // The two-argument form has to be recognised as well, or the command line would name two
         // agents.
         o.CustomArgs = {"--agent", "dev"};
         return o;
       }(),
       {"agent", "--local", "--json", "--session-id", "S", "--agent", "dev", "--message", "hi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildOpenclawArgs("hi", "S", quiet(), c.opts), c.want);
  }
  // The session it passes is its own when none is resumed; the result names
  // only what the output names.
  dir_.File("output", testing::TextLine("openclaw", "ok") + "\n");
  Drained r = Run(d_, "hi");
  ASSERT_TRUE(r.result);
  const std::vector<std::string> argv = Argv();
  // Stops the test before argv[4] is read from a list that is too short.
  ASSERT_GE(argv.size(), 5u);
  // Index 4 is the value after "agent", "--local", "--json" and "--session-id".
  EXPECT_THAT(argv[4], ::testing::MatchesRegex("vantrel-[0-9]{19}"));
  EXPECT_EQ(r.result->SessionID, "");
}

// Versions are compared part by part as numbers, so neither the count of digits nor leading zeros
// mislead the comparison.
TEST(OpenclawVersion, ComparesNumbers) {
  EXPECT_GT(CompareOpenclawVersion("2026.5.10", "2026.5.5"), 0);
  EXPECT_LT(CompareOpenclawVersion("2026.5.4", "2026.5.5"), 0);
  EXPECT_EQ(CompareOpenclawVersion("2026.05.5", "2026.5.5"), 0);
  // The first part has more digits than a 64-bit integer can hold; a comparison that parsed it
  // into one would overflow or fail.
  EXPECT_GT(CompareOpenclawVersion("10000000000000000000000.0.0", "2026.5.5"), 0);
}

// The driver accepts a single JSON document, also after log lines, a stream of one-line events,
// both together, or plain text. In a mixed output the texts of the events and of the document are
// joined, while the document's token counts take the place of the sums: the steps' 100 + 50 and 10
// + 5 give way to 9 and 1.
TEST_F(OpenclawDriver, OutputShapes) {
  struct Case {
    std::string name;
    std::string output;
    // The case with exit 2 expects the driver's own text. The skeleton reports an exit status only
    // while the run still counts as completed, and by then the driver has marked it failed.
    int exit = 0;
    std::string status;
    // In the last case three failures follow each other: "quota", one without any text, and
    // "Abort". The error keeps the latest, while each one is still logged.
    std::string error;
    std::string out;
    // The id can come from the document's agentMeta or from an event. "e-1" stands because the
    // document after it names none.
    std::string session;
    // In the first case 7, 3, 2.9 and "9" become {7, 3, 2, 0}: the zero under "output" passes on
    // to "output_tokens", the fraction is cut, and a string does not count as a number. The model
    // name " gpt-x " is trimmed before it becomes the key.
    std::map<std::string, TokenUsage> usage;
    std::vector<std::string> messages;
  } cases[] = {
      {"one pretty-printed document",
       R"({
  "payloads": [{"text": "Hello"}, {"text": ""}, {"text": " there"}],
  "meta": {"durationMs": 1200, "agentMeta": {"sessionId": "oc-1", "model": " gpt-x ",
           "usage": {"inputTokens": 7, "output": 0, "output_tokens": 3, "cache_read": 2.9, "cacheWrite": "9"}}}
})",
       0,
       "completed",
       "",
       "Hello there",
       "oc-1",
       {{"gpt-x", {7, 3, 2, 0}}},
       {"text Hello", "text  there"}},
      {"log lines, then the document from its own line",
       "starting up\nloading {plugins}\n{\"payloads\":[{\"text\":\"done\"}],\n\"meta\":{}}\n",
       0,
       "completed",
       "",
       "done",
       "",
       {},
       {"text done"}},
      {"events, then a one-line document whose counts replace the sums",
       R"({"type":"step_start","sessionId":"e-1"}
{"type":"text","text":"Part one. "}
{"type":"tool_use","tool":"bash","callId":"t1","input":{"cmd":"ls"}}
{"type":"tool_result","tool":"bash","callId":"t1","text":"a.txt"}
{"type":"step_finish","usage":{"input":100,"output":10}}
{"type":"step_finish","usage":{"input":50,"output":5}}
{"type":"lifecycle","phase":"done"}
not an event
{"payloads":[{"text":"Part two."}],"meta":{"durationMs":5,"agentMeta":{"model":"m2","usage":{"input":9,"output":1}}}}
)",
       0,
       "completed",
       "",
       "Part one. Part two.",
       "e-1",
       {{"m2", {9, 1, 0, 0}}},
       {"status running ", R"(tool-use bash t1 {"cmd":"ls"})", "tool-result t1 a.txt", "text Part one. ",
        "text Part two."}},
      {"events whose sums stand when the document has none",
       R"({"type":"step_finish","usage":{"input":100,"output":10}}
{"type":"step_finish","usage":{"input":50,"output":5}}
{"type":"text","text":"x"}
)",
       0,
       "completed",
       "",
       "x",
       "",
       {{"fallback", {150, 15, 0, 0}}},
       {"text x"}},
      {"plain text lines", "  first line  \n\nsecond\n", 0, "completed", "", "first line\nsecond", "", {}, {}},
      {"nothing parseable, and the exit failure is not reported",
       "   \n",
       2,
       "failed",
       "openclaw returned no parseable output",
       "",
       "",
       {},
       {}},
      {"the last failure's text wins",
       R"({"type":"error","error":{"data":{"message":"quota"}}}
{"type":"error","error":{},"text":"","message":""}
{"type":"lifecycle","phase":"cancelled","error":{"name":"Abort"}}
)",
       0,
       "failed",
       "Abort",
       "",
       "",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks after the loop read this log, so they see only what the last case wrote. The case
    // with the three failures must therefore stay last in the table.
    log_->Clear();
    dir_.File("output", c.output);
    // Written for each case, zero included, so that the exit 2 of one case does not carry over to
    // the next.
    dir_.File("exit", std::to_string(c.exit));
    ExecOptions opts;
    // Names the usage entry when the output names no model: the events-only case expects 150 and
    // 15 under "fallback".
    opts.Model = "fallback";
    Drained r = Run(d_, "hi", opts);
    ASSERT_TRUE(r.result);
    expectOutcome(*r.result, c.status, c.error, c.out, c.session, c.usage);
    std::vector<std::string> messages;
    for (const std::string& m : testing::Summary(r.messages)) {
      // Error messages are left out of the comparison; the failures' texts are checked through the
      // result and the log instead.
      if (!m.starts_with("error")) messages.push_back(m);
    }
    // Both sides are sorted, so the check covers which messages came and how many, but not their
    // order.
    std::sort(messages.begin(), messages.end());
    std::vector<std::string> want = c.messages;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(messages, want);
  }
  // The failures' texts and their logs.
  auto warned = log_->Find("openclaw error event");
  // Two and not three: the cancelled lifecycle event is logged under its own text, checked below.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(base::AttrText(warned[0], "error"), "quota");
  EXPECT_EQ(base::AttrText(warned[1], "error"), "unknown openclaw error");
  auto lifecycle = log_->Find("openclaw lifecycle failure");
  ASSERT_EQ(lifecycle.size(), 1u);
  EXPECT_EQ(base::AttrText(lifecycle[0], "phase"), "cancelled");
}

// ---------------------------------------------------------------------------
// Cursor.

class CursorDriver : public testing::OneShotFake {
 protected:
  const testing::OneShotDriver& d_ = Of("cursor");
};

// The first line carries a "STDOUT:" marker, which has to be stripped before the JSON can be
// parsed.
TEST_F(CursorDriver, TheResultEndsTheRunAndTheProgram) {
  testing::AdoptOrphans();
  dir_.File("output", R"(STDOUT: {"type":"system","subtype":"init","session_id":" c-1 "}
{"type":"assistant","message":{"content":[{"type":"text","text":"Hi "},{"type":"thinking","text":"hmm"},{"type":"tool_use","id":"t1","name":"ls","input":{"d":"."}}]}}
{"type":"result","subtype":"success","result":"ignored","session_id":"c-2"}
)");
  dir_.File("sleep", "30");
  // Would make the run "failed" if the exit status were looked at; a run that ended itself skips
  // that rule.
  dir_.File("exit", "9");
  const auto start = std::chrono::steady_clock::now();
  Drained r = Run(d_, "hi");
  // Well before the program's 30 s: ended at its result, not its exit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Status, "completed");
  EXPECT_EQ(r.result->Error, "");
  // Only the "text" part counts. The thinking goes out as a message, and the result's own text is
  // used only when no text came before it.
  EXPECT_EQ(r.result->Output, "Hi ");
  // The id in the result replaces the one from the init event.
  EXPECT_EQ(r.result->SessionID, "c-2");
  EXPECT_THAT(testing::Summary(r.messages),
              ElementsAre("status running ", "text Hi ", "thinking hmm", R"(tool-use ls t1 {"d":"."})"));
  // Checks the program's process group as well, since a result that arrives early proves nothing
  // about the processes left behind.
  EXPECT_TRUE(testing::GroupEnds(StartedPid(d_)));
}

TEST_F(CursorDriver, Events) {
  struct Case {
    std::string name;
    std::string output;
    // Only a result event with is_error makes the run "failed" here; error events and system
    // errors leave it "completed".
    std::string status;
    // The second error event in the table has no text and does not wipe out "slow down" from the
    // first.
    std::string error;
    // Text events win over the result's text: "a" stands against "fallback", while "r" is used
    // because nothing came before it.
    std::string out;
    // Counts at the top level of the result come first, so 3 beats the 100 in its usage object.
    // Next comes that object, even with only a zero in it: the steps' 5, 1 and 2 are dropped and
    // an empty entry remains. The sums of the steps stand only when no result brings counts.
    std::map<std::string, TokenUsage> usage;
    // What was sent as messages, which can differ from the run's error: "auth" is sent although
    // the error stays empty.
    std::vector<std::string> errors;
  } cases[] = {
      {"a failed result with no texts", R"({"type":"result","is_error":true,"result":""})", "failed", "", "", {}, {}},
      {"an error event sets the error, not the status",
       "{\"type\":\"error\",\"detail\":\"slow down\"}\n{\"type\":\"error\"}\n"
       R"({"type":"text","part":{"text":"a"}})"
       "\n"
       R"({"type":"result","result":"fallback"})",
       "completed",
       "slow down",
       "a",
       {},
       {"slow down", ""}},
      {"result usage over step usage, even all zero",
       "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":5,\"output\":1,\"cache\":{\"read\":2}}}}\n"
       R"({"type":"result","result":"r","usage":{"inputTokens":0}})",
       "completed",
       "",
       "r",
       {{"m", {}}},
       {}},
      {"top-level counts over the usage object",
       R"({"type":"result","model":"x","inputTokens":3,"usage":{"input_tokens":100}})",
       "completed",
       "",
       "",
       {{"x", {3, 0, 0, 0}}},
       {}},
      {"the usage object's aliases",
       R"({"type":"result","usage":{"inputTokens":4,"output_tokens":2,"cacheReadInputTokens":1,"cache_creation_input_tokens":6}})",
       "completed",
       "",
       "",
       {{"m", {4, 2, 1, 6}}},
       {}},
      {"step usage without a result; a step without tokens makes an entry",
       "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":5,\"output\":1,\"cache\":{\"read\":2}}}}\n"
       "{\"type\":\"step_finish\",\"model\":\"y\",\"part\":{}}\n{\"type\":\"step_finish\"}",
       "completed",
       "",
       "",
       {{"m", {5, 1, 2, 0}}, {"y", {}}},
       {}},
      {"a system error sends its text",
       R"(stderr={"type":"system","subtype":"error","error":"auth"})",
       "completed",
       "",
       "",
       {},
       {"auth"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.File("output", c.output + "\n");
    ExecOptions opts;
    // The spaces are deliberate: the argument is passed on untouched as " m ", while the usage
    // entry is filed under the trimmed "m".
    opts.Model = " m ";
    Drained r = Run(d_, "hi", opts);
    ASSERT_TRUE(r.result);
    expectOutcome(*r.result, c.status, c.error, c.out, "", c.usage);
    EXPECT_EQ(errorTexts(r.messages), c.errors);
    EXPECT_THAT(Argv(), ElementsAre("-p", "hi", "--output-format", "stream-json", "--yolo", "--model", " m "));
  }
}

// The marker is matched in any letter case and may be followed by ":", "=", or just spaces.
TEST(CursorStreamLine, MarkersAreStripped) {
  EXPECT_EQ(NormalizeCursorStreamLine("  stdout: {\"a\":1} "), "{\"a\":1}");
  EXPECT_EQ(NormalizeCursorStreamLine("StdErr={}"), "{}");
  EXPECT_EQ(NormalizeCursorStreamLine("STDOUT  {}"), "{}");
  EXPECT_EQ(NormalizeCursorStreamLine("stdout"), "");
  // No separator is required after the marker, so what follows it directly stays as part of the
  // line.
  EXPECT_EQ(NormalizeCursorStreamLine("stdoutx {}"), "x {}");
  // Only a marker at the front of the line is removed; the same word inside the JSON is left
  // alone.
  EXPECT_EQ(NormalizeCursorStreamLine("{\"stdout\":1}"), "{\"stdout\":1}");
}

TEST(CursorArgs, WorkspaceResumeAndRefusedFlags) {
  ExecOptions o;
  o.Cwd = "/w";
  o.ResumeSessionID = "c-1";
  // "-p" is refused without taking the next argument along, so "kept" survives, whereas
  // "--output-format" goes together with its value "text". "--force" is not refused.
  o.CustomArgs = {"-p", "kept", "--output-format", "text", "--yolo", "--force"};
  EXPECT_THAT(BuildCursorArgs("hi", quiet(), o),
              ElementsAre("-p", "hi", "--output-format", "stream-json", "--yolo", "--workspace", "/w", "--resume",
                          "c-1", "kept", "--force"));
}

// ---------------------------------------------------------------------------
// Copilot.

class CopilotDriver : public testing::OneShotFake {
 protected:
  const testing::OneShotDriver& d_ = Of("copilot");
};

TEST(CopilotExitCode, IsAddedOnce) {
  EXPECT_EQ(WithCopilotExitCode("", 1), "copilot exited with code 1");
  // A text of white space only counts as empty, so no stray "; " is put in front.
  EXPECT_EQ(WithCopilotExitCode("  \n", 2), "copilot exited with code 2");
  EXPECT_EQ(WithCopilotExitCode(" quota ", 1), "quota; copilot exited with code 1");
  // The same code is already in the text, so it comes back unchanged; the next check shows that a
  // different code is still added.
  EXPECT_EQ(WithCopilotExitCode("quota; copilot exited with code 1", 1), "quota; copilot exited with code 1");
  EXPECT_EQ(WithCopilotExitCode("quota; copilot exited with code 1", 3),
            "quota; copilot exited with code 1; copilot exited with code 3");
}

TEST_F(CopilotDriver, EventsMergesAndExitCodes) {
  struct Case {
    std::string name;
    std::string output;
    std::string status;
    // With two results of exit code 1 after "quota exceeded", the code's text is added by the
    // first and found in place by the second.
    std::string error;
    // "Hel" and "lo" add up to the final "Hello", which takes their place instead of doubling
    // them. "draft" differs from "final", so both stay. Its own two line breaks already make the
    // blank line between them, and no more are added.
    std::string out;
    // "cp-2" from the result replaces "cp-1" from the session start.
    std::string session;
    // Output tokens go to the model known at that moment: 4 to "gpt-5" from the session start,
    // then 2 to "claude", which the finished tool call named. A message with 0 tokens adds
    // nothing.
    std::map<std::string, TokenUsage> usage;
    // Texts are sent from the deltas only. "Silent" arrives without any, so it is in the output
    // but not among the messages. A failed tool sends its error's text or, without one, its
    // content; a "success" that is not a boolean sends nothing.
    std::vector<std::string> messages;
  } cases[] = {
      {"the final message replaces its deltas; a second turn after a blank line",
       R"({"type":"session.start","data":{"sessionId":"cp-1","selectedModel":"gpt-5"}}
{"type":"assistant.turn_start","data":{}}
{"type":"assistant.message_delta","data":{"deltaContent":"Hel"}}
{"type":"assistant.message_delta","data":{"deltaContent":"lo"}}
{"type":"assistant.message","data":{"content":"Hello","outputTokens":4,"reasoningText":"why","toolRequests":[{"toolCallId":"t1","name":"bash","arguments":{"c":"ls"}}]}}
{"type":"tool.execution_complete","data":{"toolCallId":"t1","model":"claude","success":false,"error":{"message":"denied"}}}
{"type":"assistant.message_delta","data":{"deltaContent":"Again"}}
{"type":"assistant.message","data":{"content":"Again","outputTokens":2}}
{"type":"assistant.message","data":{"content":"Silent","outputTokens":0}}
{"type":"result","sessionId":"cp-2","exitCode":0}
)",
       "completed",
       "",
       "Hello\n\nAgain\n\nSilent",
       "cp-2",
       {{"gpt-5", {0, 4, 0, 0}}, {"claude", {0, 2, 0, 0}}},
       {"status running ", "text Hel", "text lo", "thinking why", R"(tool-use bash t1 {"c":"ls"})",
        "tool-result t1 Error: denied", "text Again"}},
      {"a message unlike its deltas keeps them",
       "{\"type\":\"assistant.message_delta\",\"data\":{\"deltaContent\":\"draft\\n\\n\"}}\n"
       R"({"type":"assistant.message","data":{"content":"final"}})",
       "completed",
       "",
       "draft\n\nfinal",
       "",
       {},
       {"text draft\n\n"}},
      {"a session error, then exit codes: the code's text once",
       R"({"type":"session.warning","data":{"message":"slow"}}
{"type":"session.error","data":{"errorType":"quota","message":"quota exceeded"}}
{"type":"result","exitCode":1}
{"type":"result","exitCode":1}
)",
       "failed",
       "quota exceeded; copilot exited with code 1",
       "",
       "",
       {},
       {"log warn slow", "log error quota exceeded"}},
      {"an exit code alone; tools' outputs",
       R"({"type":"tool.execution_complete","data":{"toolCallId":"a","success":true,"result":{"content":"ok"}}}
{"type":"tool.execution_complete","data":{"toolCallId":"b","success":false,"result":{"content":"partial"}}}
{"type":"tool.execution_complete","data":{"toolCallId":"c","success":"yes"}}
not json
{"type":"result","exitCode":2}
)",
       "failed",
       "copilot exited with code 2",
       "",
       "",
       {},
       {"tool-result a ok", "tool-result b partial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.File("output", c.output + "\n");
    Drained r = Run(d_, "hi");
    ASSERT_TRUE(r.result);
    expectOutcome(*r.result, c.status, c.error, c.out, c.session, c.usage);
    // Unlike the OpenClaw table, this compares the order of the messages too.
    EXPECT_THAT(testing::Summary(r.messages), ::testing::ElementsAreArray(c.messages));
  }
  // The line "not json" in the last case is the one that cannot be parsed; the run goes on after
  // it and still reads the exit code.
  auto parse = log_->Find("copilot event parse failed");
  // The process-wide logger gets it, not the driver's.
  EXPECT_TRUE(parse.empty());
}

// Two sources of an error text are tried, one from an event and one from the exit status. The tail
// is added after the status rules, so it follows either of them.
TEST_F(CopilotDriver, TheStderrTailEndsEveryErrorText) {
  dir_.File("stderr", "fatal: no token\n");
  dir_.File("output", R"({"type":"session.error","data":{"message":"auth"}})"
                      "\n");
  Drained r = Run(d_, "hi");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Error, "auth; copilot stderr: fatal: no token");
  dir_.File("output", "");
  // There is no result event this time, so the text is the skeleton's "exited with error" and not
  // the driver's "exited with code". The standard error file is still in place from the first run.
  dir_.File("exit", "1");
  r = Run(d_, "hi");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Error, "copilot exited with error: exit status 1; copilot stderr: fatal: no token");
}

TEST(CopilotArgs, FixedFlagsAndRefusals) {
  ExecOptions o;
  o.Model = "gpt-5";
  o.ResumeSessionID = "cp-1";
  // Here "-p" and "--resume" are refused together with their values, unlike Cursor's "-p", which
  // leaves the next argument standing. Only "--log-level debug" gets through.
  o.CustomArgs = {"--allow-all-tools", "--resume", "x", "-p", "eaten", "--log-level", "debug"};
  EXPECT_THAT(BuildCopilotArgs("hi", quiet(), o),
              ElementsAre("-p", "hi", "--output-format", "json", "--allow-all", "--no-ask-user", "--model", "gpt-5",
                          "--resume", "cp-1", "--log-level", "debug"));
}

// ---------------------------------------------------------------------------
// Gemini.

class GeminiDriver : public testing::OneShotFake {
 protected:
  const testing::OneShotDriver& d_ = Of("gemini");
};

TEST_F(GeminiDriver, Events) {
  struct Case {
    std::string name;
    std::string output;
    // A result with status "error" fails the run even though the program exits 0, and a later
    // "success" does not turn it back.
    std::string status;
    // The error object of the result comes first. Without one, the last error event speaks:
    // "Response was blocked", not "first". Error events with no failed result after them leave the
    // text empty.
    std::string error;
    // The assistant's pieces are joined without a separator, "Hel" and "lo" to "Hello"; the
    // message with the user's role is not part of the answer.
    std::string out;
    // The latest init decides, even when it has no id, which is why the second case ends with an
    // empty one.
    std::string session;
    // Counts add up per model over several results: 10 and 5 give "pro" 15, and its 4 cached
    // tokens are the cache reads. The overall total of 99 is not used.
    std::map<std::string, TokenUsage> usage;
  } cases[] = {
      {"halves of a sentence, tools and stats of two models",
       R"({"type":"init","session_id":"g-1","model":"pro"}
{"type":"message","role":"user","content":"hi"}
{"type":"message","role":"assistant","content":"Hel","delta":true}
{"type":"tool_use","tool_name":"ls","tool_id":"t1","parameters":"not an object"}
{"type":"tool_result","tool_id":"t1","status":"success","output":"a.txt"}
{"type":"message","role":"assistant","content":"lo"}
{"type":"result","status":"success","stats":{"total_tokens":99,"models":{"pro":{"input_tokens":10,"output_tokens":2,"cached":4},"flash":{"input_tokens":1}}}}
{"type":"result","stats":{"models":{"pro":{"input_tokens":5}}}}
)",
       "completed",
       "",
       "Hello",
       "g-1",
       {{"pro", {15, 2, 4, 0}}, {"flash", {1, 0, 0, 0}}}},
      {"a later init without an id clears it",
       R"({"type":"init","session_id":"g-1"}
{"type":"init"}
)",
       "completed",
       "",
       "",
       "",
       {}},
      {"a failed result with its error and stats",
       R"({"type":"result","status":"error","error":{"type":"quota","message":"Quota exceeded"},"stats":{"models":{"pro":{"input_tokens":3}}}}
{"type":"result","status":"success"}
)",
       "failed",
       "Quota exceeded",
       "",
       "",
       {{"pro", {3, 0, 0, 0}}}},
      // The program's way of saying a blocked, cut-off or empty answer: it
      // exits 0, and the run failed all the same.
      {"an error result without an error object fails with the last error event",
       R"({"type":"error","severity":"error","message":"first"}
{"type":"error","severity":"error","message":"Response was blocked"}
{"type":"result","status":"error"}
)",
       "failed",
       "Response was blocked",
       "",
       "",
       {}},
      {"error events alone change nothing",
       R"({"type":"error","message":"transient"})"
       "\n",
       "completed",
       "",
       "",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.File("output", c.output);
    Drained r = Run(d_, "hi");
    ASSERT_TRUE(r.result);
    expectOutcome(*r.result, c.status, c.error, c.out, c.session, c.usage);
  }
}

TEST_F(GeminiDriver, ArgumentsAndTheTrustVariable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"absent: true", {}, "GEMINI_CLI_TRUST_WORKSPACE=true"},
      {"set: kept", {{"GEMINI_CLI_TRUST_WORKSPACE", "false"}}, "GEMINI_CLI_TRUST_WORKSPACE=false"},
      {"set empty: kept", {{"GEMINI_CLI_TRUST_WORKSPACE", ""}}, "GEMINI_CLI_TRUST_WORKSPACE="},
  };
  testing::ScopedEnv own;
  // Set in the test's own environment to show that an inherited value does not count: the first
  // case still expects "true".
  own.Set("GEMINI_CLI_TRUST_WORKSPACE", "inherited");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions o;
    o.Model = "pro";
    o.ResumeSessionID = "g-1";
    // Both spellings of "-o" are refused, the first one with its value, and so is the second
    // "--yolo"; "--sandbox" passes.
    o.CustomArgs = {"-o", "text", "--yolo", "--sandbox", "-o=json"};
    Drained r = Run(d_, "hi", o, c.env);
    ASSERT_TRUE(r.result);
    EXPECT_THAT(Argv(), ElementsAre("-p", "hi", "--yolo", "-o", "stream-json", "-m", "pro", "-r", "g-1", "--sandbox"));
    // The fake's environment is saved as entries that each end in a zero byte, so the loop cuts at
    // those and not at line breaks, which a value may contain.
    const std::string env = dir_.Read("env");
    std::vector<std::string> trust;
    std::size_t from = 0;
    for (std::size_t nul = env.find('\0'); nul != std::string::npos; nul = env.find('\0', from)) {
      std::string entry = env.substr(from, nul - from);
      if (entry.starts_with("GEMINI_CLI_TRUST_WORKSPACE=")) trust.push_back(entry);
      from = nul + 1;
    }
    // Exactly one entry is expected; a second one for the same name would leave it to the program
    // which of them counts.
    EXPECT_THAT(trust, ElementsAre(c.want));
  }
}

// ---------------------------------------------------------------------------
// Antigravity.

class AntigravityDriver : public testing::OneShotFake {
 protected:
  // The logs the driver made and left in the temporary directory.
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("vantrel-agy-log-")) out.push_back(e.path().string());
    }
    return out;
  }

  void SetUp() override {
    // The base fixture is set up first; the line after it then points the temporary directory at
    // one of this test's own, so that Logs() cannot pick up files from elsewhere.
    OneShotFake::SetUp();
    env_.Set("TMPDIR", tmp_.path());
  }

  const testing::OneShotDriver& d_ = Of("antigravity");
  testing::TempDir tmp_;
};

TEST_F(AntigravityDriver, AModelTheProgramDoesNotListStartsNothing) {
  // Drops a model list that an earlier test in this process may have left, which would otherwise
  // be used in place of the file written next.
  ResetCatalogueCachesForTesting();
  // The indentation, the repeated name and the blank line are there on purpose: the error text
  // below names each model once and trimmed.
  dir_.File("models", "gemini-3-pro\n  claude-sonnet \ngemini-3-pro\n\n");
  ExecOptions o;
  o.Model = "gpt-9";
  auto s = Make(d_)->Execute(base::Context::Background(), "hi", o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "antigravity model \"gpt-9\" is not available from `agy models`; pick one of: gemini-3-pro, claude-sonnet");
  EXPECT_FALSE(std::filesystem::exists(dir_.At("argv")));
  // The refusal comes before the log file is made, or that file has been removed again; in both
  // cases nothing stays behind.
  EXPECT_TRUE(Logs().empty());

  o.Model = "claude-sonnet";
  Drained r = Run(d_, "hi", o);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Status, "completed");
  // The list is the catalogue's, kept for a minute: asked once so far.
  EXPECT_EQ(dir_.Lines("models-calls").size(), 1u);
  // No list once the kept one has expired: the program judges the model itself.
  std::filesystem::remove(dir_.At("models"));
  // One second past the minute for which the list is kept, moved by the test clock so that no real
  // time has to pass.
  AdvanceCatalogueClockForTesting(std::chrono::seconds(61));
  o.Model = "gpt-9";
  r = Run(d_, "hi", o);
  ASSERT_TRUE(r.result);
  EXPECT_THAT(Argv(), ::testing::Contains("gpt-9"));
  // The second call is the one made after the expiry; it found no list, and the run was started
  // all the same.
  EXPECT_EQ(dir_.Lines("models-calls").size(), 2u);
}

TEST_F(AntigravityDriver, ArgumentsAndPrintTimeout) {
  struct Case {
    // 500 ms is raised to the minimum of "1s", 90 s is written as "1m30s", and zero means no
    // limit, so the flag is left out.
    base::Duration timeout;
    std::vector<std::string> flag;
  } cases[] = {{500ms, {"--print-timeout", "1s"}}, {90s, {"--print-timeout", "1m30s"}}, {base::Duration::zero(), {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::FormatDuration(c.timeout));
    ExecOptions o;
    o.Model = "m";
    o.Timeout = c.timeout;
    o.ResumeSessionID = "conv-1";
    // The path is passed on in its shortest form: the double slash, the ".", the "b/.." and the
    // final slash go, which leaves "/work/a/c".
    o.Cwd = "/work//a/./b/../c/";
    // "--model" with its value and "--continue" are refused, while "--verbose" passes. The extra
    // arguments come before the custom ones.
    o.ExtraArgs = {"--model", "x", "--continue", "--verbose"};
    // A log file of the caller's choice is refused, because the conversation id is read back from
    // the file that the driver names.
    o.CustomArgs = {"--log-file=/elsewhere", "--sandbox"};
    std::vector<std::string> want = {"-p", "hi", "--dangerously-skip-permissions", "--model", "m"};
    // The timeout stands between the model and the log file; for the zero timeout nothing is
    // inserted.
    want.insert(want.end(), c.flag.begin(), c.flag.end());
    for (const char* a :
         {"--log-file", "/tmp/l.log", "--conversation", "conv-1", "--add-dir", "/work/a/c", "--verbose", "--sandbox"}) {
      want.emplace_back(a);
    }
    EXPECT_EQ(BuildAntigravityArgs("hi", "/tmp/l.log", quiet(), o), want);
  }
}

TEST_F(AntigravityDriver, PlainLinesConversationIdAndTheLogFileGone) {
  // The blank line at the front is dropped, and so are the carriage return and the final line
  // break. Blank lines within the answer stay, the one with two spaces unchanged.
  dir_.File("output", "\nFirst line\r\n\n  \nlast\n");
  // Two ids are written and the last one counts, with its capitals kept. The first shows that the
  // match need not begin its line.
  dir_.File("conversation",
            "x conversation=0123abcd-0000-1111-2222-333344445555\nconversation=FFFFFFFF-aaaa-bbbb-cccc-ddddeeeeffff\n");
  Drained r = Run(d_, "hi");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Status, "completed");
  EXPECT_EQ(r.result->Output, "First line\n\n  \nlast");
  // Blank lines are kept in the output but not sent as messages.
  EXPECT_THAT(testing::Summary(r.messages), ElementsAre("status running ", "text First line", "text last"));
  EXPECT_EQ(r.result->SessionID, "FFFFFFFF-aaaa-bbbb-cccc-ddddeeeeffff");
  EXPECT_TRUE(r.result->Usage.empty());
  const std::vector<std::string> argv = Argv();
  auto at = std::find(argv.begin(), argv.end(), "--log-file");
  // Guards the next check, which reads the argument after the flag.
  ASSERT_NE(at, argv.end());
  EXPECT_THAT(*(at + 1), StartsWith(tmp_.path() + "/vantrel-agy-log-"));
  // The file's name was on the command line, yet it is gone once the run is over: the clean-up
  // comes before the queues close.
  EXPECT_TRUE(Logs().empty());
}

TEST_F(AntigravityDriver, FailuresCarryTheStderrTailAndACancelStillReadsTheConversation) {
  testing::AdoptOrphans();
  dir_.File("stderr", "agy: model overloaded\n");
  dir_.File("exit", "1");
  dir_.File("output", "partial answer\n");
  Drained r = Run(d_, "hi");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Status, "failed");
  EXPECT_EQ(r.result->Error, "agy exited with error: exit status 1; agy stderr: agy: model overloaded");
  EXPECT_EQ(r.result->Output, "partial answer");

  // Without this the tail would be added to the cancellation's text too, and the exact comparison
  // below would fail.
  std::filesystem::remove(dir_.At("stderr"));
  dir_.File("exit", "0");
  // Keeps the program alive after its output, so that the cancel meets a run still in progress and
  // not one that has finished.
  dir_.File("sleep", "30");
  dir_.File("conversation", "conversation=0123abcd-0000-1111-2222-333344445555\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = Make(d_)->Execute(ctx, "hi", ExecOptions{});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->Messages->Receive().has_value());  // running
  ASSERT_TRUE(s->Messages->Receive().has_value());  // the partial answer
  // Sent only after both messages have arrived, so the partial answer has surely been read by
  // then.
  cancel();
  r = testing::Drain(*s);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Status, "aborted");
  EXPECT_EQ(r.result->Error, "execution cancelled");
  // The id is read after the wait and whatever the outcome, so a cancelled conversation can still
  // be resumed.
  EXPECT_EQ(r.result->SessionID, "0123abcd-0000-1111-2222-333344445555");
  EXPECT_TRUE(testing::GroupEnds(StartedPid(d_)));
  EXPECT_TRUE(Logs().empty());
}

}  // namespace
}  // namespace corvane::agent
