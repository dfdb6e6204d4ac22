// The Pi driver: its streaming sanitiser as a table of delta sequences, its
// arguments and session files, and a run of the fake as pi.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/oneshot.h"
#include "server/pkg/agent/oneshot_testutil.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::Drained;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each row lists what comes out of a fresh buffer, one string for each call that gave text. Take
// "ok cal" then "l:read{...} done": the first delta gives "ok " and holds "cal", which could still
// grow into "call:". The second completes the markup, nested braces included, so it goes and "
// done" comes out.
TEST(PiTextBuffer, DeltaSequences) {
  const std::string q = "<|\"|>";  // the string-token delimiter
  struct Case {
    std::string name;
    std::vector<std::string> deltas;
    std::vector<std::string> released;  // per delta that released something, then the flush
  } cases[] = {
      {"plain text passes at once", {"Hello", ", world"}, {"Hello", ", world"}},
      {"a closing token at the end is held, then removed", {"Hello <turn|>"}, {"Hello "}},
      {"a token the pattern does not match is held, then kept", {"Hi <|x|>"}, {"Hi ", "<|x|>"}},
      {"a held beginning of call: that becomes markup is dropped with it",
       {"ok cal", "l:read{\"a\":{\"b\":1}} done"},
       {"ok ", " done"}},
      {"a prefix followed by a space holds the rest to the end",
       {"ok cal", "l: more", " text"},
       {"ok ", "call: more text"}},
      {"held letters that do not become the prefix go out", {"ok cal", "m down"}, {"ok ", "calm down"}},
      {"a quoted brace does not end the markup", {"a call:x{" + q + "}" + q + "}<tool_call|>b"}, {"a b"}},
      {"markup cut inside the quoted string", {"a call:x{" + q + "}", "}", q + "} b"}, {"a ", " b"}},
      {"a delimiter cut between deltas", {"a response:y{<|", "\"|>}<|\"", "|>} d"}, {"a ", " d"}},
      {"an opening token before the markup goes", {"A<|tool_call>call:x{} B"}, {"A B"}},
      {"a < and a letter wait for the next byte", {"x <b", "c zzz"}, {"x ", "<bc zzz"}},
      {"call: inside a word holds from there", {"I recall: yes", " and more"}, {"I re", "call: yes and more"}},
      {"a name without a brace is prose", {"see call:now and then"}, {"see ", "call:now and then"}},
      {"response: at the end of a delta", {"one response", ":z{}two"}, {"one ", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer carries held text from one delta to the next, so a shared one would leak a case's
    // remainder into the next case.
    PiTextBuffer buf;
    std::vector<std::string> got;
    for (const std::string& d : c.deltas) {
      std::string out = buf.Drain(d);
      if (!out.empty()) got.push_back(std::move(out));
    }
    // The flush decides what held text was: an unfinished "call:" comes out as prose, while the
    // closing token after "Hello " is dropped and adds no entry.
    std::string rest = buf.Flush();
    if (!rest.empty()) got.push_back(std::move(rest));
    EXPECT_THAT(got, ElementsAreArray(c.released));
    EXPECT_TRUE(buf.pending().empty());
  }
}

TEST(PiTextBuffer, TheStepAgreesWithTheIncrementalBuffer) {
  // The one-step scan from the start gives what the buffer gives delta by
  // delta, however the text is cut.
  const std::string text = "Sure. <|channel>x call:run{\"q\":\"<|\"|>}<|\"|>\"}<tool_call|> next recall: held";
  // The cut runs up to and including the size, so the first and the last round feed one empty
  // delta. substr(size()) is valid and gives an empty string.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    PiTextBuffer buf;
    std::string released = buf.Drain(text.substr(0, cut));
    released += buf.Drain(text.substr(cut));
    PiDrained step = DrainPiSanitizedText(text);
    EXPECT_EQ(released, step.released);
    // Nothing is flushed here, so the held text must agree too. The sample ends in "recall: held"
    // on purpose: "call: held" is still waiting when the text runs out.
    EXPECT_EQ(buf.pending(), step.pending);
  }
}

// The first slash parts provider from model, so "openrouter/meta/llama" keeps "meta/llama" whole.
// Blanks around either half are trimmed, and an empty half leaves out its flag.
TEST(PiArgs, ModelSplitAndRefusedFlags) {
  struct Case {
    std::string model;
    std::vector<std::string> model_args;
  } cases[] = {
      {"", {}},
      {" sonnet ", {"--model", "sonnet"}},
      {"anthropic / claude", {"--provider", "anthropic", "--model", "claude"}},
      {"openrouter/meta/llama", {"--provider", "openrouter", "--model", "meta/llama"}},
      {"/alone", {"--model", "alone"}},
      {"prov/", {"--provider", "prov"}},
  };
  const base::Logger quiet(std::make_shared<base::CaptureSink>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ExecOptions o;
    o.Model = c.model;
    // The order is part of the expectation: fixed flags, then the model's flags, then the prompt
    // as the last argument.
    std::vector<std::string> want = {"-p", "--mode", "json", "--session", "/s.jsonl"};
    want.insert(want.end(), c.model_args.begin(), c.model_args.end());
    want.emplace_back("hi");
    EXPECT_EQ(BuildPiArgs("hi", "/s.jsonl", quiet, o), want);
  }
  ExecOptions o;
  o.SystemPrompt = "be brief";
  // A refused flag takes its value along: "--mode" goes with "text", "--print" goes alone and
  // "--session=/x" goes as one piece. "--thinking" and "--verbose" survive in their order.
  o.CustomArgs = {"--mode", "text", "--print", "--thinking", "--session=/x", "--verbose"};
  EXPECT_THAT(BuildPiArgs("hi", "/s", quiet, o),
              ElementsAre("-p", "--mode", "json", "--session", "/s", "--append-system-prompt", "be brief", "--thinking",
                          "--verbose", "hi"));
  // Taken for an option or a file to attach: the prompt goes to stdin.
  EXPECT_THAT(BuildPiArgs("@notes.md read it", "/s", quiet, ExecOptions{}),
              ElementsAre("-p", "--mode", "json", "--session", "/s"));
}

TEST(PiSessionPath, NineDigitsOfNanosecondsInUTC) {
  using namespace std::chrono;
  // The cast to the system clock's own duration keeps all nine digits only where that clock counts
  // in nanoseconds. With microsecond ticks the name would end in 123456000.
  const sys_time<nanoseconds> t = sys_days{2025y / 3 / 14} + 9h + 15min + 2s + 123456789ns;
  EXPECT_EQ(NewPiSessionPath("/home/u", time_point_cast<system_clock::duration>(t)),
            "/home/u/.vantrel/pi-sessions/20250314T091502.123456789.jsonl");
  // Five nanoseconds past midnight checks the zero padding, both of the time of day and of the
  // fraction.
  const sys_time<nanoseconds> whole = sys_days{2025y / 12 / 1} + 5ns;
  EXPECT_EQ(NewPiSessionPath("/h", time_point_cast<system_clock::duration>(whole)),
            "/h/.vantrel/pi-sessions/20251201T000000.000000005.jsonl");
}

class PiDriver : public testing::OneShotFake {
 protected:
  const testing::OneShotDriver& pi_ = Of("pi");
};

// The text "cal" arrives before the tool events but is reported after them, because it is held as
// a possible "call:" until the stream ends. The channel token, the x and "call:read{}" are one
// piece of markup cut across two deltas. The line that is not JSON is skipped without failing the
// run.
TEST_F(PiDriver, EventsBecomeMessagesOutputAndUsage) {
  dir_.File("output", R"({"type":"agent_start"}
{"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hmm"}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hello <|channel>x"}}
{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"call:read{}<tool_call|> world cal"}}
{"type":"tool_execution_start","toolCallId":"c1","toolName":"read","args":{"path":"a"}}
{"type":"tool_execution_end","toolCallId":"c1","result":"file body","isError":false}
{"type":"tool_execution_end","toolCallId":"c2","result":{"content":[1,2]}}
not json
{"type":"turn_end","message":{"role":"assistant","model":"m1","usage":{"input":10,"output":5,"cacheRead":2,"cacheWrite":1,"totalTokens":18}}}
{"type":"turn_end","message":{"role":"assistant","usage":{"input":1,"output":1}}}
{"type":"turn_end","message":{"role":"assistant","model":"m1","usage":{"input":"x"}}}
)");
  ExecOptions opts;
  // The second turn_end names no model, so its counts are booked under this one.
  opts.Model = "fallback";
  Drained r = Run(pi_, "hi", opts);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Status, "completed");
  EXPECT_THAT(
      testing::Summary(r.messages),
      ElementsAre("status running ", "thinking hmm", "text Hello ", "text  world ", R"(tool-use read c1 {"path":"a"})",
                  "tool-result c1 file body", R"(tool-result c2 {"content":[1,2]})", "text cal"));
  EXPECT_EQ(r.result->Output, "Hello  world cal");
  // The size is checked before the lookups because operator[] on a map inserts a missing key. The
  // turn whose input count is a string adds nothing, so m1 keeps the numbers of its first turn.
  EXPECT_EQ(r.result->Usage.size(), 2u);
  EXPECT_EQ(r.result->Usage["m1"], (TokenUsage{10, 5, 2, 1}));
  EXPECT_EQ(r.result->Usage["fallback"], (TokenUsage{1, 1, 0, 0}));
}

// The first error event fixes the result's text, even when that text is empty, while later ones
// still become messages. Failed retries set the error without sending an error message, and a
// missing "success" counts as failure.
TEST_F(PiDriver, TheFirstErrorFailsTheRun) {
  struct Case {
    std::string name;
    std::string output;
    std::string error;
    std::vector<std::string> errors;  // the error messages' texts
  } cases[] = {
      {"an object message is its JSON",
       R"({"type":"error","message":{"code":"x"}})"
       "\n"
       R"({"type":"error","message":"second"})",
       R"({"code":"x"})",
       {R"({"code":"x"})", "second"}},
      {"an empty first error fails with no text",
       R"({"type":"error"})"
       "\n"
       R"({"type":"error","message":"later"})",
       "",
       {"", "later"}},
      {"retries that ended without success",
       R"({"type":"auto_retry_end","success":false})",
       "pi exhausted automatic retries",
       {}},
      {"retries naming their last error",
       R"({"type":"auto_retry_end","finalError":"rate limited"})",
       "rate limited",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.File("output", c.output + "\n");
    Drained r = Run(pi_, "hi");
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->Status, "failed");
    EXPECT_EQ(r.result->Error, c.error);
    std::vector<std::string> errors;
    for (const Message& m : r.messages) {
      // Other messages, such as the running status, are passed over.
      if (m.Type == kMessageError) errors.push_back(m.Content);
    }
    EXPECT_EQ(errors, c.errors);
  }
  // The counterpart of the retry cases: retries that ended in success leave the run completed.
  dir_.File("output", R"({"type":"auto_retry_end","success":true})"
                      "\n");
  Drained ok = Run(pi_, "hi");
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(ok.result->Status, "completed");
}

TEST_F(PiDriver, SessionFilesAreTheOwnersAndNeverTruncated) {
  Drained first = Run(pi_, "hi");
  Drained second = Run(pi_, "hi");
  ASSERT_TRUE(first.result && second.result);
  const std::string dir = dir_.At(".vantrel/pi-sessions");
  EXPECT_THAT(first.result->SessionID, ::testing::StartsWith(dir + "/"));
  // Two runs in a row must get different files, or the second would continue the first one's
  // session.
  EXPECT_NE(first.result->SessionID, second.result->SessionID);
  EXPECT_THAT(Argv(), ::testing::Contains(second.result->SessionID));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, so only the permissions are compared: 0700 for the
  // directory and 0600 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first.result->SessionID.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Mode 0640 differs from the 0600 of a new file, so a driver that reset the permissions on
  // resume would be noticed, as would one that emptied the file.
  const std::string existing = dir_.File("kept.jsonl", "{\"earlier\":1}\n", 0640);
  ExecOptions opts;
  opts.ResumeSessionID = existing;
  Drained resumed = Run(pi_, "hi", opts);
  ASSERT_TRUE(resumed.result);
  EXPECT_EQ(resumed.result->SessionID, existing);
  EXPECT_EQ(dir_.Read("kept.jsonl"), "{\"earlier\":1}\n");
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(PiDriver, ASessionFileThatCannotBeMadeStartsNothing) {
  // A regular file stands where the session's directory should be, so the path below it cannot be
  // created.
  dir_.File("blocker", "");
  ExecOptions opts;
  opts.ResumeSessionID = dir_.At("blocker/s.jsonl");
  auto s = Make(pi_)->Execute(base::Context::Background(), "hi", opts);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().text(), ::testing::StartsWith("pi session file: "));
  // With no argv file and no "agent command" log entry, the failure must have come before the
  // program was launched.
  EXPECT_FALSE(std::filesystem::exists(dir_.At("argv")));
  EXPECT_TRUE(log_->Find("agent command").empty());
}

}  // namespace
}  // namespace corvane::agent
