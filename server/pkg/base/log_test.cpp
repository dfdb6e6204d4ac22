/*
 * Pins the log line format exactly, then checks that sinks and loggers deliver records whole, in
 * order and filtered by level. The format tests build Records by hand without a time, while the
 * later ones send real Logger calls into a pipe or a CaptureSink and examine what arrives. The
 * time zone and the process-wide logger are shared by the whole process, so tests that change them
 * put the old state back through TearDown or the end of a scope.
 */
#include "server/pkg/base/log.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

Record MakeRecord(Level level, std::string msg, std::vector<Attr> attrs) {
  Record r;  // default time: no time field, so lines compare exactly
  r.level = level;
  r.msg = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

// Comparing whole lines pins field order, spacing and quoting together. The cases also exercise
// the Attr constructors: -7 is stored as signed, 7u as unsigned, and 10min becomes nanoseconds
// before it prints as 10m0s.
TEST(FormatRecord, Table) {
  struct Case {
    std::string name;
    Record record;
    std::string want;
  } cases[] = {
      {"plain values",
       MakeRecord(Level::kInfo, "gateway starting",
                  {{"version", "0.1.0"},
                   {"n", 42},
                   {"neg", -7},
                   {"u", 7u},
                   {"f", 1.5},
                   {"big", 1e6},
                   {"ok", true},
                   {"off", false}}),
       R"(level=INFO msg="gateway starting" version=0.1.0 n=42 neg=-7 u=7 f=1.5 big=1e+06 ok=true off=false)"},
      {"values needing quotes",
       MakeRecord(Level::kInfo, "m",
                  {{"blank", "a b"},
                   {"quote", "say \"hi\""},
                   {"eq", "k=v"},
                   {"empty", ""},
                   {"nl", "a\nb"},
                   {"tab", "a\tb"},
                   {"nbsp", "a\u00a0b"},
                   {"bad", "\xff"},
                   {"repl", "\uFFFD"}}),
       "level=INFO msg=m blank=\"a b\" quote=\"say \\\"hi\\\"\" eq=\"k=v\" empty=\"\" nl=\"a\\nb\" tab=\"a\\tb\" "
       "nbsp=\"a\\u00a0b\" bad=\"\\xff\" repl=\"\uFFFD\""},
      {"values left bare",
       MakeRecord(Level::kInfo, "m",
                  {{"path", "/tmp/a-b_c.txt"},
                   {"url", "ws://h:1/p?q"},
                   {"bs", "a\\b"},
                   {"han", "\u4f60\u597d"},
                   {"emoji", "\U0001F600"}}),
       "level=INFO msg=m path=/tmp/a-b_c.txt url=ws://h:1/p?q bs=a\\b han=\u4f60\u597d emoji=\U0001F600"},
      {"quoted message and key", MakeRecord(Level::kWarn, "", {{"my key", "v"}, {"k=", 1}}),
       R"(level=WARN msg="" "my key"=v "k="=1)"},
      {"durations",
       MakeRecord(Level::kInfo, "wsclient: reconnecting",
                  {{"backoff", 1500ms}, {"delay", 10min}, {"tiny", 1us}, {"zero", 0s}}),
       "level=INFO msg=\"wsclient: reconnecting\" backoff=1.5s delay=10m0s tiny=1\u00b5s zero=0s"},
      {"lists",
       MakeRecord(Level::kInfo, "m",
                  {{"one", std::vector<std::string>{"claude"}},
                   {"types", std::vector<std::string>{"claude", "codex"}},
                   {"none", std::vector<std::string>{}},
                   {"eq", std::vector<std::string>{"a=b"}}}),
       R"(level=INFO msg=m one=[claude] types="[claude codex]" none=[] eq="[a=b]")"},
      {"error text",
       MakeRecord(Level::kError, "runmanager: send result failed",
                  {{"run_id", "r-1"}, {"err", Error("write channel full")}}),
       R"(level=ERROR msg="runmanager: send result failed" run_id=r-1 err="write channel full")"},
      {"debug", MakeRecord(Level::kDebug, "gateway: discovery tick", {}),
       R"(level=DEBUG msg="gateway: discovery tick")"},
  };
  // The list cases show that quoting is decided on the joined text: [] is not empty text and stays
  // bare, while [a=b] is quoted for its equals sign.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRecord(c.record), c.want) << c.name;
  }
}

TEST(FormatRecord, LevelTexts) {
  EXPECT_EQ(LevelText(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelText(Level::kInfo), "INFO");
  EXPECT_EQ(LevelText(Level::kWarn), "WARN");
  EXPECT_EQ(LevelText(Level::kError), "ERROR");
  EXPECT_EQ(LevelText(static_cast<Level>(2)), "INFO");  // between levels: the one below
  // No level lies above kError (8), so 12 stays ERROR. Level has int as its fixed underlying type,
  // which makes casting such in-between values well defined.
  EXPECT_EQ(LevelText(static_cast<Level>(12)), "ERROR");
}

// Switches the process time zone for one test.
class TimeZoneTest : public ::testing::Test {
 protected:
  // The 1 makes setenv overwrite an existing value. tzset makes the C library read TZ again;
  // without it a conversion could go on using the previous zone.
  void SetTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ and an empty one can mean different zones, so a variable that was absent is
  // removed again, not set to an empty string.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Runs when the fixture is constructed, before the test body can call SetTZ. The value is copied
  // into a string because a later setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved_ = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

TEST_F(TimeZoneTest, TimeIsLocalRFC3339WithMilliseconds) {
  using namespace std::chrono;
  Record r = MakeRecord(Level::kInfo, "m", {});
  // 2026-12-18T23:57:04.123999Z: milliseconds are cut, not rounded.
  r.time = sys_days{year{2026} / 12 / 18} + 23h + 57min + 4s + 123999us;
  // POSIX zone strings count hours west of Greenwich as positive, so "IST-5:30" is five and a half
  // hours ahead of UTC: 23:57:04 becomes 05:27:04 on the next day. "BRT3" is three hours behind
  // and gives 20:57:04.
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "time=2026-12-18T23:57:04.123Z level=INFO msg=m"},
      {"IST-5:30", "time=2026-12-19T05:27:04.123+05:30 level=INFO msg=m"},
      {"BRT3", "time=2026-12-18T20:57:04.123-03:00 level=INFO msg=m"},
  };
  for (const Case& c : cases) {
    SetTZ(c.tz);
    EXPECT_EQ(FormatRecord(r), c.want) << c.tz;
  }
  SetTZ("UTC0");
  // Five milliseconds must be padded to three digits, .005, and the zero time fields to two.
  r.time = sys_days{year{2027} / 1 / 1} + 5ms;
  EXPECT_EQ(FormatRecord(r), "time=2027-01-01T00:00:00.005Z level=INFO msg=m");
}

// "time=2006-01-02T15:04:05.000" then "Z" or "+07:00", then " ".
bool HasTimeField(std::string_view line) {
  // In this pattern a 'd' stands for any digit, and every other character must match itself.
  const std::string_view shape = "time=dddd-dd-ddTdd:dd:dd.ddd";
  // The two extra characters are the shortest possible ending, "Z ". The test also keeps line[i]
  // in range in the loop below.
  if (line.size() < shape.size() + 2) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  std::string_view zone = line.substr(shape.size());
  if (zone.starts_with("Z ")) return true;
  // The size is tested first because zone[6] is read at the end: "+07:00 " has seven characters.
  return zone.size() > 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(static_cast<unsigned char>(zone[1])) &&
         std::isdigit(static_cast<unsigned char>(zone[2])) && zone[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(zone[4])) && std::isdigit(static_cast<unsigned char>(zone[5])) &&
         zone[6] == ' ';
}

// The write end of a pipe for a TextSink, and everything read from it.
class PipeFixture : public ::testing::Test {
 protected:
  // The reader drains the pipe while the test writes. A pipe holds a limited amount, so without it
  // a test that writes several megabytes would block in write before it ever got to Lines.
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof buf);
        // Zero means end of file, which comes once the write end is closed; a read error ends the
        // loop as well.
        if (n <= 0) break;
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // The writer is closed and the reader joined before the read end goes away, so the thread does
  // not read from a closed descriptor. This also covers tests that stop early without calling
  // Lines.
  void TearDown() override {
    CloseWriter();
    close(fds_[0]);
  }
  int writer() const { return fds_[1]; }
  // Closes the write end and returns all lines written.
  std::vector<std::string> Lines() {
    // After this the reader has finished, so text_ is complete and can be used without a lock. A
    // test must not log to the pipe any more once it has called Lines.
    CloseWriter();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // start moves just past each line feed: for "a\nb\n" it goes 0, 2, 4 and ends at the text's
    // size. A smaller final value means an unfinished line was left over.
    for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text_.substr(start, nl - start));
    }
    EXPECT_EQ(start, text_.size()) << "text after the last line feed";
    return lines;
  }

 private:
  // Closing has to come before joining, since the reader waits for end of file. The -1 and the
  // joinable test make a second call do nothing, which matters because both Lines and TearDown
  // call it.
  void CloseWriter() {
    if (fds_[1] >= 0) {
      close(fds_[1]);
      fds_[1] = -1;
    }
    if (reader_.joinable()) reader_.join();
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

TEST_F(PipeFixture, TextSinkWritesOneLinePerRecordAtItsLevel) {
  Logger log(std::make_shared<TextSink>(writer(), Level::kInfo));
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  EXPECT_TRUE(log.Enabled(Level::kInfo));
  log.Debug("dropped");
  log.Info("gateway starting", {{"version", "0.1.0"}});
  log.Error("wsclient: write failed", {{"err", "broken pipe"}});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) EXPECT_TRUE(HasTimeField(l)) << l;
  // The time differs from run to run, so its shape is checked separately and the exact comparison
  // starts at " level=".
  EXPECT_EQ(lines[0].substr(lines[0].find(" level=")), R"( level=INFO msg="gateway starting" version=0.1.0)");
  EXPECT_EQ(lines[1].substr(lines[1].find(" level=")),
            R"( level=ERROR msg="wsclient: write failed" err="broken pipe")");
}

// Records longer than a pipe writes atomically, from several threads: each
// must arrive as one whole line.
TEST_F(PipeFixture, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8, kRecords = 100;
  // The padding alone exceeds PIPE_BUF (4096 bytes on Linux), so each record takes the locked path
  // in TextSink::Write.
  constexpr std::size_t kPad = 6000;  // above PIPE_BUF
  auto sink = std::make_shared<TextSink>(writer(), Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sink, t] {
      // Each thread has its own Logger but all share one sink, so it is the sink's mutex that has
      // to keep the lines apart.
      Logger log = Logger(sink).With({{"thread", t}});
      // A different letter for each thread makes a fragment from another thread visible in the
      // comparison.
      std::string pad(kPad, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) log.Info("tick", {{"i", i}, {"pad", pad}});
    });
  }
  for (auto& th : threads) th.join();

  // Threads may interleave in any order, but one thread's records must arrive in sequence, as each
  // Info call returns before the next begins. A missing key starts at 0.
  std::map<int, int> next;  // per thread: the next record number expected
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& l : lines) {
    ASSERT_TRUE(HasTimeField(l)) << l.substr(0, 80);
    std::string_view rest = std::string_view(l).substr(l.find(" level="));
    const std::string_view head = " level=INFO msg=tick thread=";
    ASSERT_TRUE(rest.starts_with(head)) << rest.substr(0, 80);
    // One character is enough for the thread number because kThreads is below ten.
    int t = rest[head.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    std::string want = std::string(head) + std::to_string(t) + " i=" + std::to_string(next[t]++) +
                       " pad=" + std::string(kPad, static_cast<char>('a' + t));
    ASSERT_EQ(rest, want);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);
}

TEST(Logger, WithPutsItsAttributesFirst) {
  auto sink = std::make_shared<CaptureSink>();
  Logger base(sink, {{"component", "wsclient"}});
  Logger run = base.With({{"run_id", "r1"}, {"agent_type", "claude"}});
  run.Info("started", {{"seq", 1}});
  // Logging through base after With shows that the derived logger did not add its attributes to
  // the original.
  base.Info("plain");
  std::vector<std::string> lines;
  // Each record is taken by value so that its time can be reset to the epoch, which makes
  // FormatRecord leave the time out and the lines comparable.
  for (Record r : sink->Records()) {
    r.time = {};
    lines.push_back(FormatRecord(r));
  }
  ASSERT_EQ(lines, (std::vector<std::string>{
                       "level=INFO msg=started component=wsclient run_id=r1 agent_type=claude seq=1",
                       "level=INFO msg=plain component=wsclient",
                   }));
  ASSERT_EQ(sink->Lines().size(), 2u);
  EXPECT_TRUE(HasTimeField(sink->Lines()[0])) << sink->Lines()[0];
  // Real records carry the time of the call.
  auto before = std::chrono::system_clock::now();
  run.Warn("later");
  auto got = sink->Find("later");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].time, before);
  EXPECT_LE(got[0].time, std::chrono::system_clock::now());
}

TEST(Logger, LevelsBelowTheMinimumAreDropped) {
  auto sink = std::make_shared<CaptureSink>(Level::kWarn);
  Logger log(sink);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  // Passing a vector calls the other Log overload directly, so its own level check is covered too.
  log.Log(Level::kError, "v", std::vector<Attr>{{"k", "v"}});
  std::vector<std::string> msgs;
  for (const Record& r : sink->Records()) msgs.push_back(r.msg);
  EXPECT_EQ(msgs, (std::vector<std::string>{"w", "e", "v"}));
}

TEST(Logger, AbsentLoggerUsesTheProcessWideOne) {
  Logger absent;
  EXPECT_FALSE(absent);
  {
    ScopedCaptureLogger capture(Level::kInfo);
    EXPECT_FALSE(absent.Enabled(Level::kDebug));
    absent.Debug("dropped");
    absent.Info("runmanager: dispatch received", {{"run_id", "r1"}});
    // The result holds the capture sink itself, which is why it tests true while absent stays
    // false.
    Logger bound = absent.With({{"source", "lark"}});
    EXPECT_TRUE(bound);
    bound.Warn("w", {{"k", 1}});
    DefaultLogger().Error("direct");

    // The three are the Info, the Warn and the Error; the Debug lies below the capture's minimum.
    ASSERT_EQ(capture.sink().Records().size(), 3u);
    auto dispatch = capture.sink().Find("runmanager: dispatch received");
    ASSERT_EQ(dispatch.size(), 1u);
    EXPECT_EQ(AttrText(dispatch[0], "run_id"), "r1");
    EXPECT_EQ(AttrText(dispatch[0], "missing"), "");
    auto w = capture.sink().Find("w");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(AttrText(w[0], "source"), "lark");
    EXPECT_EQ(AttrText(w[0], "k"), "1");
    capture.sink().Clear();
    EXPECT_TRUE(capture.sink().Records().empty());
  }
  // Restored: the standard error logger at INFO.
  auto* text = dynamic_cast<TextSink*>(DefaultLogger().sink().get());
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(text->Enabled(Level::kDebug));
  EXPECT_TRUE(text->Enabled(Level::kInfo));
}

TEST(Logger, ScopedCaptureNestsAndSetDefaultOfAbsentRestoresStandardError) {
  ScopedCaptureLogger outer;
  {
    ScopedCaptureLogger inner;
    DefaultLogger().Info("inner");
    EXPECT_EQ(inner.sink().Find("inner").size(), 1u);
  }
  DefaultLogger().Debug("outer");  // the outer capture takes DEBUG by default
  EXPECT_EQ(outer.sink().Find("outer").size(), 1u);
  // A new default replaces the old one and does not pass records on, so the outer capture saw
  // nothing of the inner message.
  EXPECT_TRUE(outer.sink().Find("inner").empty());

  SetDefaultLogger(Logger());  // the outer capture puts its predecessor back on exit
  EXPECT_NE(dynamic_cast<TextSink*>(DefaultLogger().sink().get()), nullptr);
}

}  // namespace
}  // namespace corvane::base
