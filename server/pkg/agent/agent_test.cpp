/*
 * Checks the driver factory, the version probe and the helpers the drivers share, from flag
 * filtering and environment to the standard-error tail and the JSON record reader. Table tests
 * loop over cases and name the failing one with SCOPED_TRACE. The version tests run small shell
 * scripts written into a TempDir, while the logging tests give a Logger a CaptureSink and read the
 * records back. Error texts are compared in full, so rewording a message in the package means
 * changing it here too.
 */
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/driver.h"
#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// Passes without the agent programs installed, since creating a driver starts nothing. The empty
// Config also takes `New` through the branch that fills in a logger.
TEST(New, KnowsThirteenAgentTypes) {
  for (const char* type : {"claude", "codebuddy", "codex", "opencode", "hermes", "kimi", "kiro", "copilot", "cursor",
                           "gemini", "pi", "openclaw", "antigravity"}) {
    SCOPED_TRACE(type);
    auto b = New(type, Config{});
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_NE(*b, nullptr);
  }
}

TEST(New, RefusesAnyOtherStringWithTheSupportedList) {
  // Spelled out instead of being built from the driver table, so the message cannot change
  // unnoticed.
  const std::string list =
      " (supported: claude, codebuddy, codex, copilot, opencode, openclaw, hermes, gemini, pi, cursor, kimi, kiro, "
      "antigravity)";
  // A capital letter, a space on either side and the empty string all have to miss, which pins
  // exact matching. The last case checks that a quote and a newline arrive escaped in the message.
  struct Case {
    std::string type;
    std::string quoted;
  } cases[] = {
      {"Claude", R"("Claude")"}, {" claude", R"(" claude")"}, {"claude ", R"("claude ")"}, {"", R"("")"},
      {"a\"b\n", R"("a\"b\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto b = New(c.type, Config{});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), "unknown agent type: " + c.quoted + list);
    EXPECT_EQ(b.error().code(), base::ErrorCode::kInvalidArgument);
  }
}

TEST(RunContext, DeadlineOnlyForAPositiveTimeout) {
  auto parent = base::Context::Background();
  // The largest duration is expected to act like zero and negative ones: no deadline at all, but a
  // context that can still be cancelled.
  for (base::Duration t : {base::Duration(0), base::Duration(-5s), base::Duration::max()}) {
    SCOPED_TRACE(t.count());
    auto [ctx, cancel] = RunContext(parent, t);
    EXPECT_FALSE(ctx.Deadline().has_value());
    EXPECT_FALSE(ctx.Done());
    cancel();
    EXPECT_TRUE(ctx.Done());
    // Ending by cancel must not look like a timeout, otherwise the two outcomes of a run could not
    // be told apart.
    EXPECT_FALSE(DeadlinePassed(ctx));
  }
  auto [ctx, cancel] = RunContext(parent, 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The wait may last far longer than the 30 ms deadline, which leaves room for a slow machine
  // without slowing a normal run.
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_TRUE(DeadlinePassed(ctx));
  cancel();

  // A deadline of the caller's context counts as a deadline too.
  auto [outer, cancel_outer] = base::WithTimeout(parent, 20ms);
  // A timeout of zero adds no deadline, so the one that passes here is the 20 ms of `outer`, seen
  // through `inner`.
  auto [inner, cancel_inner] = RunContext(outer, 0s);
  EXPECT_TRUE(inner.WaitFor(2s));
  EXPECT_TRUE(DeadlinePassed(inner));
  cancel_inner();
  cancel_outer();
}

TEST(ExtractVersionLine, FirstLineWithThreeNumbersElseEverything) {
  // The first line with a three-part number wins and is trimmed, so "v2.0.1-beta" beats the later
  // "1.0.0". "claude 1.2 (old)" has only two parts, so the whole trimmed text comes back. The
  // number needs no space around it, as "x10.20.30y and more" shows.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Tool\ntool 1.2.3 (build 7)\n", "tool 1.2.3 (build 7)"},
      {"dev build\n", "dev build"},
      {"  \n  v2.0.1-beta  \n1.0.0\n", "v2.0.1-beta"},
      {"claude 1.2 (old)\n\n", "claude 1.2 (old)"},
      {"codex-cli 0.46.0", "codex-cli 0.46.0"},
      {"", ""},
      {"\r\n  \t", ""},
      {"x10.20.30y and more", "x10.20.30y and more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractVersionLine(c.text), c.want);
  }
}

TEST(DetectVersion, RunsTheProgramWithVersionFlag) {
  TempDir dir;
  // The `--version|` case prints a bar after every argument, so a second argument would show up in
  // the result. In the failure case the script prints a good version and then exits with 2: the
  // status outweighs the output. The "noise" goes to standard error and must not appear in the
  // version.
  struct Case {
    std::string name, body, want, error;
  } cases[] = {
      {"two lines", "printf 'Tool\\ntool 1.2.3 (build 7)\\n'", "tool 1.2.3 (build 7)", ""},
      {"no number", "echo dev build; echo noise >&2", "dev build", ""},
      {"sees only --version", "printf '%s|' \"$@\"", "--version|", ""},
      {"failure", "echo 1.2.3; exit 2", "", "exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = dir.Script(c.name == "failure" ? "bad" : "tool", c.body + "\n");
    auto v = DetectVersion(base::Context::Background(), prog);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().text(), "detect version for " + prog + ": " + c.error);
    }
  }
  // The directory passed as search path holds no such program yet. The message still speaks of
  // $PATH, although the search path replaced it. Once the script `found` is written there, the
  // same kind of lookup succeeds.
  auto missing = DetectVersion(base::Context::Background(), "nothere", dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            R"(detect version for nothere: exec: "nothere": executable file not found in $PATH)");
  dir.Script("found", "echo found 3.4.5\n");
  auto found = DetectVersion(base::Context::Background(), "found", dir.path());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, "found 3.4.5");
}

TEST(DetectVersion, KilledWhenTheContextEnds) {
  TempDir dir;
  // An ignored signal stays ignored across exec, so `sleep` does not react to TERM and has to be
  // killed, which is what the expected "signal: killed" shows. The exec also makes `sleep` the
  // child itself, leaving no grandchild behind to hold the pipe open.
  const std::string prog = dir.Script("hang", "trap '' TERM\nexec sleep 30\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto v = DetectVersion(ctx, prog);
  // Far below the 30 s of the sleep, so passing means that the context ended the program.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "detect version for " + prog + ": signal: killed");
  cancel();
}

TEST(FilterCustomArgs, DropsRefusedFlagsAndTheirValues) {
  // A refused flag that takes a value also swallows the next argument, even one that looks like a
  // flag: `--output-format --model x` leaves only `x`. With `=` the value is part of the argument
  // and nothing more is dropped. `-p` takes no value here, so `hello` stays. Quotes come off
  // before the comparison, so `'--effort=high'` is refused too.
  struct Case {
    std::vector<std::string> in, want;
    std::vector<std::string> warned;
  } cases[] = {
      {{"--output-format", "json", "--model", "x"}, {"--model", "x"}, {"--output-format"}},
      {{"--output-format=json", "--model", "x"}, {"--model", "x"}, {"--output-format"}},
      {{"-p", "hello"}, {"hello"}, {"-p"}},
      {{"--permission-mode"}, {}, {"--permission-mode"}},
      {{"--output-format", "--model", "x"}, {"x"}, {"--output-format"}},
      {{"'--effort=high'", "--verbose"}, {"--verbose"}, {"--effort"}},
      {{"--append-system-prompt='be brief'"}, {"--append-system-prompt=be brief"}, {}},
      {{"\"quoted\"", "'x\"", "'", "--a='", "--b='x\""}, {"quoted", "'x\"", "'", "--a='", "--b='x\""}, {}},
      {{"--model", "--model"}, {"--model", "--model"}, {}},
      {{"=x", "-=y"}, {"=x", "-=y"}, {}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto sink = std::make_shared<base::CaptureSink>();
    auto got = FilterCustomArgs(c.in, kClaudeBlockedArgs, base::Logger(sink));
    EXPECT_EQ(got, c.want);
    // One warning is expected per refused flag, not per dropped argument, and it carries the bare
    // name: `--output-format=json` is reported as `--output-format`.
    std::vector<std::string> warned;
    for (const auto& r : sink->Find("custom_args: blocked protocol-critical flag, skipping")) {
      EXPECT_EQ(r.level, base::Level::kWarn);
      warned.push_back(base::AttrText(r, "flag"));
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(FilterCustomArgs, EachDriverHasItsOwnTable) {
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger log(sink);
  // `--listen` takes its value `x` along, while `-p`, refused in the Claude table, passes here.
  EXPECT_THAT(FilterCustomArgs({"--listen", "x", "-p", "y"}, kCodexBlockedArgs, log), ElementsAre("-p", "y"));
  EXPECT_THAT(FilterCustomArgs({"--trust-tools", "a", "-a", "k"}, kKiroBlockedArgs, log), ElementsAre("k"));
  // The same `-p` does take a value in this table, so `x` goes with it; `--yolo` takes none and
  // `z` stays.
  EXPECT_THAT(FilterCustomArgs({"-p", "x", "--yolo", "z"}, kGeminiBlockedArgs, log), ElementsAre("z"));
  EXPECT_THAT(FilterCustomArgs({"-c", "--log-file", "f", "keep"}, kAntigravityBlockedArgs, log), ElementsAre("keep"));
  EXPECT_THAT(FilterCustomArgs({"--dir=/x", "--dangerously-skip-permissions", "ok"}, kOpencodeBlockedArgs, log),
              ElementsAre("ok"));
}

TEST(UnshellQuoteArg, RemovesOneLevelOfMatchingQuotes) {
  // Quotes are removed around the whole argument or around the value after `=`, the latter only if
  // the argument starts with a dash: `--f='v w'` changes, `x='y'` does not. The two ends must
  // match and be separate characters, so a lone quote stays. Only one level goes: `'"x"'` keeps
  // its inner pair.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"'a b'", "a b"},         {"\"a b\"", "a b"},     {"''", ""},
      {"'\"x\"'", "\"x\""},     {"'x\"", "'x\""},       {"'", "'"},
      {"--f='v w'", "--f=v w"}, {"--f=\"v\"", "--f=v"}, {"--f='", "--f='"},
      {"--f='v\"", "--f='v\""}, {"--f=v", "--f=v"},     {"'--f=v'", "--f=v"},
      {"-='x'", "-=x"},         {"x='y'", "x='y'"},     {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnshellQuoteArg(c.in), c.want);
  }
}

TEST(MergeEnv, DropsTheAgentsOwnMarkersAndAppendsExtras) {
  // Similar names mark the borders of the filter: `CLAUDECODE_X` goes but `CLAUDECODEX` stays, and
  // `CLAUDE_CODE_OTHER` stays beside its dropped neighbours. An entry without `=` is matched by
  // its whole text, so a bare `CLAUDECODE` goes and `NOEQUALS` stays.
  const std::vector<std::string> base = {"PATH=/bin",
                                         "CLAUDECODE=1",
                                         "CLAUDECODE_X=2",
                                         "CLAUDE_CODE_ENTRYPOINT=cli",
                                         "CLAUDE_CODE_EXECPATH=/x",
                                         "CLAUDE_CODE_SESSION_ID=s",
                                         "CLAUDE_CODE_SSE_PORT=9",
                                         "CLAUDECODEX=keep",
                                         "CLAUDE_CODE_OTHER=keep",
                                         "NOEQUALS",
                                         "CLAUDECODE"};
  // Extras are not filtered, so a marker set on purpose gets through. They are appended without
  // removing an earlier entry of the same name, which is why `PATH` appears twice in the result.
  auto got = MergeEnv(base, {{"CLAUDECODE", "mine"}, {"PATH", "/usr/bin"}});
  EXPECT_THAT(got, ElementsAre("PATH=/bin", "CLAUDECODEX=keep", "CLAUDE_CODE_OTHER=keep", "NOEQUALS", "CLAUDECODE=mine",
                               "PATH=/usr/bin"));
}

TEST(BuildEnv, StartsFromTheGatewaysEnvironment) {
  auto env = BuildEnv({{"EXTRA_ONE", "1"}});
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "EXTRA_ONE=1");
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_THAT(env, ::testing::Contains(std::string("PATH=") + path));
}

TEST(WriteMcpConfigToTemp, PrivateFileWithTheTextUnchanged) {
  // Neither valid JSON nor valid UTF-8, so any parsing or re-encoding on the way to the file would
  // fail or change the bytes.
  const std::string raw = "{not json <&> \xff";
  auto path = WriteMcpConfigToTemp(raw);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  const std::filesystem::path p(*path);
  EXPECT_EQ(p.parent_path(), std::filesystem::temp_directory_path());
  const std::string name = p.filename().string();
  // The prefix has 12 characters and the suffix 5, so a name longer than 17 must have something
  // between them.
  EXPECT_TRUE(name.starts_with("vantrel-mcp-") && name.ends_with(".json") && name.size() > 17) << name;
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Readable and writable by the owner alone, with no bits for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, raw);
  // A second call must get a path of its own, so that runs at the same time do not overwrite each
  // other's configuration.
  auto other = WriteMcpConfigToTemp("{}");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *path);
  std::filesystem::remove(*path);
  std::filesystem::remove(*other);
}

TEST(LogWriter, OneDebugRecordPerNonBlankChunk) {
  auto sink = std::make_shared<base::CaptureSink>();
  auto w = NewLogWriter(base::Logger(sink), "[claude:stderr] ");
  // The unit is the chunk, not the line: outer blanks are trimmed, the inner newline stays, and no
  // record is made for a chunk of blanks. Three writes therefore give two records.
  EXPECT_TRUE(w->Write("  first line\nsecond line\n"));
  EXPECT_TRUE(w->Write(" \n\t "));
  EXPECT_TRUE(w->Write("part"));
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, base::Level::kDebug);
  EXPECT_EQ(records[0].msg, "[claude:stderr] first line\nsecond line");
  EXPECT_TRUE(records[0].attrs.empty());
  EXPECT_EQ(records[1].msg, "[claude:stderr] part");
}

// An inner writer that always fails, used to see what the tail does with the error and with the
// refused bytes.
class FailingWriter final : public Writer {
 public:
  base::Result<> Write(std::string_view) override { return base::Fail("inner refused"); }
};

TEST(StderrTail, KeepsTheLastBytesTrimmed) {
  auto sink = std::make_shared<base::CaptureSink>();
  auto tail = NewStderrTail(NewLogWriter(base::Logger(sink), "[x:stderr] "), kAgentStderrTailBytes);
  std::string all;
  // Builds a little more than needed and cuts it to exactly 10,000 bytes. The final newline gives
  // the trimming something to remove.
  for (int i = 0; all.size() < 10'000; ++i) all += "line " + std::to_string(i) + "\n";
  all.resize(10'000);
  all.back() = '\n';
  // The writes are much smaller than the tail: its last 2048 bytes begin at offset 7952 and are
  // spread over eight of them, so they have to be kept across calls.
  for (std::size_t off = 0; off < all.size(); off += 333) ASSERT_TRUE(tail->Write(all.substr(off, 333)));
  EXPECT_EQ(tail->Tail(), std::string(base::TrimSpace(all.substr(all.size() - 2048))));

  auto blank = NewStderrTail(NewLogWriter(base::Logger(sink), "[x:stderr] "), kAgentStderrTailBytes);
  // Removes the records of the first tail, which shares this sink, so that the check below sees
  // only the blank write.
  sink->Clear();
  ASSERT_TRUE(blank->Write("   \n\t\n"));
  EXPECT_EQ(blank->Tail(), "");
  EXPECT_TRUE(sink->Records().empty());

  auto refused = NewStderrTail(std::make_shared<FailingWriter>(), 16);
  auto r = refused->Write("kept?");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "inner refused");
  // Bytes the inner writer refused are not kept, and its error reaches the caller unchanged.
  EXPECT_EQ(refused->Tail(), "");
}

TEST(StderrTail, NeverStartsInsideACharacterNorKeepsBrokenBytes) {
  // "é" is two bytes; an odd cut lands on its second byte.
  std::string text = "x";
  // The text has 1 + 3000 + 1 = 3002 bytes, so the last 2048 start at offset 954, the second byte
  // of a character. Dropping that byte leaves 2047: 1023 whole characters and the "y".
  for (int i = 0; i < 1500; ++i) text += "\xc3\xa9";
  text += "y";
  // A tail without an inner writer is allowed and just collects.
  auto tail = NewStderrTail(nullptr, kAgentStderrTailBytes);
  ASSERT_TRUE(tail->Write(text));
  const std::string got = tail->Tail();
  EXPECT_TRUE(base::IsValidUTF8(got));
  EXPECT_EQ(got.size(), 2047u);
  EXPECT_TRUE(got.starts_with("\xc3\xa9"));
  EXPECT_TRUE(got.ends_with("\xc3\xa9y"));

  auto broken = NewStderrTail(nullptr, kAgentStderrTailBytes);
  ASSERT_TRUE(broken->Write("bad \xff\xfe bytes"));
  // Every broken byte becomes a U+FFFD of its own, so two bytes give two replacement characters.
  EXPECT_EQ(broken->Tail(), "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
}

TEST(WithAgentStderr, AppendsOnlyANonEmptyTail) {
  EXPECT_EQ(WithAgentStderr("claude exited with error: exit status 1", "claude", ""),
            "claude exited with error: exit status 1");
  EXPECT_EQ(WithAgentStderr("boom", "codebuddy", "it broke"), "boom; codebuddy stderr: it broke");
}

TEST(TrySend, DropsWhenFullAndNeverWaits) {
  auto s = Session::Make();
  // Nobody receives during the loop, so a send that waited for room would hang the test.
  for (int i = 0; i < 300; ++i) {
    Message m;
    m.Type = kMessageText;
    m.Content = std::to_string(i);
    TrySend(*s.Messages, std::move(m));
  }
  EXPECT_EQ(s.Messages->Size(), kMessageQueueCapacity);
  // The oldest message is still in front: when the queue is full, the new message is dropped and
  // not an old one.
  EXPECT_EQ(s.Messages->TryReceive()->Content, "0");
}

// The shared reader of the programs' JSON records: one table of members
// read into a small record, the reader's verdict, and what it filled in.
TEST(RecordReader, FillsDeclaredMembersAndRefusesOtherKinds) {
  struct Got {
    std::string type;
    int64_t turns = 0;
    bool error = false;
    bool has_usage = false;
  };
  struct Case {
    std::string json;
    bool ok;
    std::string type;
    int64_t turns;
    bool error;
  } cases[] = {
      {R"({"type":"result","num_turns":3,"is_error":true})", true, "result", 3, true},
      {R"({"TYPE":"x","Num_Turns":2})", true, "x", 2, false},                  // names match without regard to case
      {R"({"type":null,"num_turns":null,"usage":null})", true, "", 0, false},  // null is absent
      {"null", true, "", 0, false},
      {R"({"type":1})", false, "", 0, false},
      {R"({"num_turns":1.5})", false, "", 0, false},
      {R"({"num_turns":9223372036854775808})", false, "", 0, false},  // past int64
      {R"({"is_error":"yes"})", false, "", 0, false},
      {R"({"usage":[]})", false, "", 0, false},
      {R"({"duration_ms":"slow"})", false, "", 0, false},
      {"[1]", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = base::ParseJSON(c.json);
    ASSERT_TRUE(v.has_value());
    Got g;
    // The members are read one after another without a check in between, and the reader is asked
    // for its verdict once at the end. That is the way a driver can use it too.
    RecordReader r(*v);
    r.String("type", g.type);
    r.Int64("num_turns", g.turns);
    r.Bool("is_error", g.error);
    // Stores nothing and checks only the kind, so `"slow"` makes the record fail.
    r.Number("duration_ms");
    g.has_usage = r.Object("usage") != nullptr;
    EXPECT_EQ(r.Ok(), c.ok);
    // After a refusal the fields may be partly filled, so they are compared only for accepted
    // records.
    if (!c.ok) continue;
    EXPECT_EQ(g.type, c.type);
    EXPECT_EQ(g.turns, c.turns);
    EXPECT_EQ(g.error, c.error);
    // No accepted case has an object as `usage`; absent and null must both read as no usage.
    EXPECT_FALSE(g.has_usage);
  }
}

TEST(RecordHelpers, NumbersAsDoublesSaturatedCountsAndMilliseconds) {
  auto v = base::ParseJSON(R"({"a":[1,{"b":-2}],"c":"3","d":1.5})");
  ASSERT_TRUE(v.has_value());
  // The conversion reaches into nested arrays and objects but changes numbers only, so the string
  // "3" stays a string.
  const base::Json doubles = NumbersAsDoubles(*v);
  EXPECT_TRUE(doubles["a"][0].is_number_float());
  EXPECT_TRUE(doubles["a"][1]["b"].is_number_float());
  EXPECT_EQ(doubles["a"][1]["b"].get<double>(), -2.0);
  EXPECT_TRUE(doubles["c"].is_string());
  EXPECT_EQ(doubles["d"].get<double>(), 1.5);

  // Adding 5 to one below the maximum would overflow, which is undefined for signed integers. The
  // sum has to stop at the limit, and likewise at the lower end.
  int64_t total = std::numeric_limits<int64_t>::max() - 1;
  AddCount(total, 5);
  EXPECT_EQ(total, std::numeric_limits<int64_t>::max());
  total = std::numeric_limits<int64_t>::min() + 1;
  AddCount(total, -5);
  EXPECT_EQ(total, std::numeric_limits<int64_t>::min());
  total = 2;
  AddCount(total, 3);
  EXPECT_EQ(total, 5);

  // Halves round away from zero: 1.5 ms gives 2 and -1.5 ms gives -2, while 1.499 ms gives 1.
  EXPECT_EQ(RoundToMillisecond(std::chrono::microseconds(1500)), std::chrono::milliseconds(2));
  EXPECT_EQ(RoundToMillisecond(std::chrono::microseconds(1499)), std::chrono::milliseconds(1));
  EXPECT_EQ(RoundToMillisecond(std::chrono::microseconds(-1500)), std::chrono::milliseconds(-2));
}

}  // namespace
}  // namespace corvane::agent
