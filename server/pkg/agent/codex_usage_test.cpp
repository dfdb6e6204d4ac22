// Token usage read back from Codex's session files.
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "server/pkg/agent/codex.h"
#include "server/pkg/agent/testutil.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Clock = std::chrono::system_clock;

// Checks the session-file reader against files built on the spot under a temporary root.
// TokenCount makes one count line, the fixture's Write stores lines in a year/month/day directory,
// and SetMtime moves a file's age across the start time. The tests then call the directory scan,
// the single-file parser or the root lookup, and compare counts and model with hand-worked values.
std::string TokenCount(int64_t input, int64_t output, const std::string& model = "",
                       const std::string& which = "total_token_usage") {
  std::string info = R"({")" + which + R"(":{"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":)" +
                     std::to_string(output) + "}";
  if (!model.empty()) info += R"(,"model":")" + model + R"(")";
  info += "}";
  return R"({"timestamp":"t","type":"event_msg","payload":{"type":"token_count","info":)" + info + "}}";
}

class CodexSessionFiles : public ::testing::Test {
 protected:
  // The day directory of `t` under the root, made on demand.
  std::string Day(Clock::time_point t) {
    // Local time, as in the scanner, so that both arrive at the same directory name in any time
    // zone.
    const std::time_t tt = Clock::to_time_t(t);
    std::tm local{};
    localtime_r(&tt, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "/%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    const std::string dir = root_ + buf;
    std::filesystem::create_directories(dir);
    return dir;
  }
  std::string Write(const std::string& name, const std::vector<std::string>& lines,
                    Clock::time_point day = Clock::now()) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    const std::string path = Day(day) + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before a scan opens it. Writing the same name again replaces the content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // It returns void because ASSERT_EQ needs that; a failure leaves this helper but does not by
  // itself stop the calling test.
  static void SetMtime(const std::string& path, Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Access and modification time get the same value, split into whole seconds and the remaining
    // nanoseconds, which lets a test move a file by as little as 1ns.
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Members are initialised in declaration order: root_ takes its path from dir_, so dir_ must
  // stay above it.
  TempDir dir_;
  std::string root_ = dir_.At("sessions");
  Clock::time_point start_ = Clock::now() - 1h;
};

TEST_F(CodexSessionFiles, TheLastFileInNameOrderWinsWithItsModel) {
  (void)Write("rollout-a.jsonl", {R"({"type":"turn_context","payload":{"model":"gpt-5"}})", TokenCount(10, 1)});
  // This file names no model, so an empty model in the result shows that nothing carried over from
  // rollout-a. The .txt file sorts last with the largest counts and would win if the extension
  // were not checked.
  const std::string b = Write("rollout-b.jsonl", {TokenCount(20, 2)});
  (void)Write("rollout-c.txt", {TokenCount(99, 9)});
  auto u = ScanCodexSessionDir(root_, start_, "");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->usage, (TokenUsage{20, 2, 0, 0}));
  EXPECT_EQ(u->model, "");  // the winner's own, even empty

  // A file not modified since the start is not read.
  SetMtime(b, start_ - 1ns);
  // With rollout-b one nanosecond too old, rollout-a is the only candidate left.
  u = ScanCodexSessionDir(root_, start_, "");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->usage, (TokenUsage{10, 1, 0, 0}));
  EXPECT_EQ(u->model, "gpt-5");
}

// Two runs that overlap write their own files on the same day: each run
// reads the file named after its own thread, whichever sorts last.
TEST_F(CodexSessionFiles, AFileNamedAfterTheRunsThreadIsTheOnlyOneRead) {
  (void)Write("rollout-2026-01-01T10-00-00-thr-aaa.jsonl", {TokenCount(10, 1, "m-a")});
  (void)Write("rollout-2026-01-01T10-00-01-thr-bbb.jsonl", {TokenCount(20, 2, "m-b")});
  // This name sorts before thr-bbb, so getting 10 and 1 proves that the thread match outranks name
  // order.
  auto a = ScanCodexSessionDir(root_, start_, "thr-aaa");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->usage, (TokenUsage{10, 1, 0, 0}));
  EXPECT_EQ(a->model, "m-a");
  auto b = ScanCodexSessionDir(root_, start_, "thr-bbb");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->usage, (TokenUsage{20, 2, 0, 0}));
  // No file of the day carries the id: the last suitable file, as before.
  auto other = ScanCodexSessionDir(root_, start_, "thr-ccc");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->usage, (TokenUsage{20, 2, 0, 0}));
  // The run's own file, when it holds nothing yet, gives nothing rather
  // than another run's counts.
  (void)Write("rollout-2026-01-01T09-00-00-thr-ddd.jsonl", {R"({"type":"session_meta","payload":{}})"});
  // The file carries the id but no count line. Narrowing leaves it as the sole candidate, so the
  // other two files' counts must not show up.
  EXPECT_FALSE(ScanCodexSessionDir(root_, start_, "thr-ddd").has_value());
}

// In the first case 100 input less 30 cache reads gives 70, and 5 output plus 2 reasoning gives 7.
// In the model case "ctx" replaces "first" and stays, since TokenCount(5, 6) names no model. The
// undecodable lines all contain token_count on purpose: they get past the word search and must
// fail in decoding.
TEST_F(CodexSessionFiles, CountsOfOneFile) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // nullopt means the parser must return nothing; model is then not compared.
    std::optional<TokenUsage> want;
    std::string model;
  } cases[] = {
      {"cached counts",
       {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,)"
        R"("cached_input_tokens":0,"cache_read_input_tokens":30,"output_tokens":5,"reasoning_output_tokens":2}}}})"},
       TokenUsage{70, 7, 30, 0},
       ""},
      {"last usage only", {TokenCount(8, 3, "", "last_token_usage")}, TokenUsage{8, 3, 0, 0}, ""},
      {"neither counts object",
       {TokenCount(8, 3), R"({"type":"event_msg","payload":{"type":"token_count","info":{"model":"x"}}})"},
       TokenUsage{8, 3, 0, 0},
       ""},
      {"the last count wins, the info's model too",
       {TokenCount(1, 1, "first"), R"({"type":"turn_context","payload":{"model":"ctx"}})", TokenCount(5, 6)},
       TokenUsage{5, 6, 0, 0},
       "ctx"},
      {"undecodable lines are skipped",
       {TokenCount(4, 4),
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
        R"({"input_tokens":"many"}}}})",
        R"({"type":7,"payload":{"type":"token_count"}} token_count)", "token_count but not json"},
       TokenUsage{4, 4, 0, 0},
       ""},
      {"no payload", {R"({"type":"turn_context","model":"m"})"}, std::nullopt, ""},
      {"a line without the marker words is never decoded",
       {R"({"payload":{"type":"other"}})", "{{{"},
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    const std::string path = dir_.File("one.jsonl", text);
    auto got = ParseCodexSessionFile(path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->usage, *c.want);
      EXPECT_EQ(got->model, c.model);
    }
  }
  // A file that cannot be opened gives the same answer as one without counts.
  EXPECT_FALSE(ParseCodexSessionFile(dir_.At("missing.jsonl")).has_value());
}

TEST_F(CodexSessionFiles, ALineOverOneMebibyteEndsTheReadingButKeepsWhatCameBefore) {
  // The filler alone is 1 MiB, so with the JSON around it the line exceeds the reader's limit.
  // Reading stops there, and the 50/50 line after it must never be reached.
  const std::string huge = R"({"type":"token_count","payload":")" + std::string(std::size_t{1} << 20, 'x') + R"("})";
  (void)Write("s.jsonl", {TokenCount(3, 4), huge, TokenCount(50, 50)});
  auto u = ScanCodexSessionDir(root_, start_, "");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->usage, (TokenUsage{3, 4, 0, 0}));
}

// All 30 input tokens are cached, so uncached input and output are both 0 and the scan drops the
// result. The second check covers a root that does not exist.
TEST_F(CodexSessionFiles, OnlyInputOrOutputCountsMakeAResult) {
  (void)Write("s.jsonl", {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
                          R"({"input_tokens":30,"cached_input_tokens":30}}}})"});
  EXPECT_FALSE(ScanCodexSessionDir(root_, start_, "").has_value());
  EXPECT_FALSE(ScanCodexSessionDir(dir_.At("none"), start_, "").has_value());
}

TEST_F(CodexSessionFiles, OnlyTheStartDaysDirectoryIsListed) {
  // A run that started just before midnight of some day and ended the next.
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  // This may give a day of zero or less, for example 2 - 3 = -1; mktime below carries it into the
  // previous month. Going back three days also makes files written now newer than the start, so
  // only the directory can exclude them.
  local.tm_mday -= 3;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  // A negative value lets mktime work out whether daylight saving applies on that day, rather than
  // reuse today's setting.
  local.tm_isdst = -1;
  const auto before_midnight = Clock::from_time_t(std::mktime(&local));
  (void)Write("next-day.jsonl", {TokenCount(9, 9)}, before_midnight + 2s);
  // 23:59:59 plus 2s is 00:00:01, so the only file lies in the next day's directory, which is not
  // listed.
  EXPECT_FALSE(ScanCodexSessionDir(root_, before_midnight, "").has_value());
  (void)Write("start-day.jsonl", {TokenCount(1, 2)}, before_midnight);
  auto u = ScanCodexSessionDir(root_, before_midnight, "");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->usage, (TokenUsage{1, 2, 0, 0}));
}

TEST_F(CodexSessionFiles, TheRootIsCodexHomeWithSessionsElseTheHomeDirectorys) {
  testing::ScopedEnv env;
  env.Set("CODEX_HOME", dir_.At("codex-home"));
  env.Set("HOME", dir_.At("home"));
  // Both variables are set, but neither has a sessions directory yet.
  EXPECT_EQ(CodexSessionRoot(), "");
  std::filesystem::create_directories(dir_.At("home/.codex/sessions"));
  EXPECT_EQ(CodexSessionRoot(), dir_.At("home/.codex/sessions"));
  std::filesystem::create_directories(dir_.At("codex-home/sessions"));
  // Both directories exist now, and CODEX_HOME comes first.
  EXPECT_EQ(CodexSessionRoot(), dir_.At("codex-home/sessions"));
  env.Set("CODEX_HOME", "");
  // An empty CODEX_HOME is treated as unset, although its former directory is still there.
  EXPECT_EQ(CodexSessionRoot(), dir_.At("home/.codex/sessions"));
}

}  // namespace
}  // namespace corvane::agent
