/*
 * Checks the formatters against fixed texts, the parser by round trips and exact error messages,
 * and the local-time conversion under two time zones. The cases are tables run in a loop, apart
 * from the last test, which changes the process's TZ variable and puts it back at the end.
 */
#include "server/pkg/base/timestamp.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(TimestampTest, FormatsNanosecondsWithoutTrailingZerosAndTheOffset) {
  struct Case {
    Timestamp t;
    const char* nano;
    const char* millis;
  };
  // Nanos count forward from the second, also before the epoch: {-1, 999999999} is one nanosecond
  // before 1970. In the third row, 22:13:20 UTC less 5:30 is 16:43:20.
  const Case cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {{0, 120000000, 8 * 3600}, "1970-01-01T08:00:00.12+08:00", "1970-01-01T08:00:00.120+08:00"},
      {{1700000000, 1, -(5 * 3600 + 30 * 60)}, "2023-11-14T16:43:20.000000001-05:30", "2023-11-14T16:43:20.000-05:30"},
      {{-1, 999999999, 0}, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
      {{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {{0, 0, 59}, "1970-01-01T00:00:59Z", "1970-01-01T00:00:59.000Z"},  // seconds of an offset are not shown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
  }
}

TEST(TimestampTest, ParsesWhatItWritesAndKeepsTheOffset) {
  // Each text is already in the form the formatter writes, with no trailing zeros and "Z" for a
  // zero offset; otherwise the comparison would fail.
  for (const char* text : {"2023-11-14T17:13:20.000000001-05:30", "1970-01-01T08:00:00.12+08:00",
                           "2024-02-29T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().text();
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto t = ParseRFC3339("2024-01-01T08:00:00+08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix_seconds, 1704067200);
  EXPECT_EQ(t->offset_seconds, 8 * 3600);
  // "+00:00" is accepted but comes back as "Z", so it cannot join the loop above.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2024-01-01T00:00:00+00:00")), "2024-01-01T00:00:00Z");
}

TEST(TimestampTest, RefusesWhatIsNotRFC3339) {
  // The quoted remainder starts at the byte that failed, so the second case includes the blank,
  // and a missing zone leaves an empty one.
  const std::pair<const char*, const char*> cases[] = {
      {"yesterday", R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"2024-01-01 00:00:00Z",
       R"(parsing time "2024-01-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00",
       R"(parsing time "2024-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00Zjunk",
       R"(parsing time "2024-01-01T00:00:00Zjunk" as "2006-01-02T15:04:05Z07:00": extra text: "junk")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01t00:00:00z", nullptr},
  };
  for (const auto& [text, want] : cases) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().code(), ErrorCode::kInvalidArgument);
    // A null `want` checks the error code alone.
    if (want != nullptr) {
      EXPECT_EQ(t.error().text(), want);
    }
  }
}

TEST(TimestampTest, LocalTakesTheZoneInForceAtTheInstant) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; `old` is later only compared
  // with null, to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "XST-8", 1);
  ::tzset();
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)) + std::chrono::nanoseconds(5000);
  // POSIX zone strings count west as positive, so "XST-8" is eight hours east of UTC. A failed
  // EXPECT lets the test go on to restore TZ, which an ASSERT would skip.
  EXPECT_EQ(FormatRFC3339Nano(Timestamp::Local(at)), "2024-01-01T08:00:00.000005+08:00");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatRFC3339Nano(Timestamp::Local(at)), "2024-01-01T00:00:00.000005Z");
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace corvane::base
