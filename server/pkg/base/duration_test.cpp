/*
 * Pins the text form of durations in both directions with tables: value to text, text to value,
 * and bad text to its exact error. The rows gather where the arithmetic changes course, at the
 * borders between units, at the ends of int64 and at fractions with many digits. A last test feeds
 * formatted text back to the parser, so the two must agree with each other and not just with their
 * tables.
 */
#include "server/pkg/base/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// The two limits are not symmetric: the magnitude of the minimum is 9223372036854775808, one more
// than the maximum. It therefore has to be handled as unsigned, and parsing may accept that number
// only behind a minus sign.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// 4min + 5001ms is 245001000000ns: the nine fraction digits shrink to ".001", 245 is left, and 245
// % 60 and 245 / 60 give "4m5.001s". Nothing is rounded, so 999999999ns stays in milliseconds.
TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {800ms, "800ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
  // Takes the template overload, which converts to nanoseconds first.
  EXPECT_EQ(FormatDuration(std::chrono::seconds(90)), "1m30s");
}

// In "5.6s" the 5 becomes 5000000000 in integers, and the fraction adds 6 * (1e9 / 10) =
// 600000000. Only the fraction goes through a double, which is why 9007199254740993ns survives
// intact. Units may come in any order ("10.5s4m"), and a leading sign covers the whole sum.
TEST(ParseDuration, Accepts) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"300ms", 300ms},
      {"1h2m", 1h + 2min},
      {"-1.5s", -1500ms},
      {"1.5h", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},                   // more digits than a uint64 holds
      {"9007199254740993ns", Duration(9007199254740993)},  // not exact as a double
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036s854ms775us808ns", Duration(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops at the first failure, since reading the value of a failed result is undefined.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Rejects) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1s\"", R"(time: unknown unit "s\"" in duration "1s\"")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().text(), c.want);
    // The text does not show the code, so it is compared separately.
    EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument) << c.in;
  }
}

TEST(ParseDuration, ReadsBackWhatFormatDurationWrites) {
  // Covers zero, one unit below a second each (1ns, 1.5µs, 2.2ms), all three larger units
  // (1h2m3.5s), a negative value and both limits.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{1500}, int64_t{2200000}, int64_t{3723500000000},
                    int64_t{-90000000000}, kMax, kMin}) {
    auto got = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(got->count(), n);
  }
}

}  // namespace
}  // namespace corvane::base
