/*
 * Checks the text helpers of gotext.h against tables of inputs and exact expected texts. Durations
 * are formatted, parsed and then chained, so that written text has to read back to the same count.
 * Exit statuses are tested first as hand-built integers and then as statuses collected from forked
 * children. The tests share nothing but two constants, so their order does not matter.
 */
#include "server/pkg/base/gotext.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// The ends of the nanosecond count, about 292 years either way. The magnitude of kMin, 2^63, does
// not fit int64, so negating it before formatting or parsing would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The cases sit where the unit changes: 999999999ns stays in milliseconds instead of rounding up
// to 1s, and once minutes or hours appear the smaller units are kept even at zero, as in 10m0s.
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
  // Seconds select the template overload, which casts to nanoseconds and calls the plain function.
  // For an exact Duration the plain overload wins, so the template does not call itself.
  EXPECT_EQ(FormatDuration(std::chrono::seconds(90)), "1m30s");
}

// One sign covers the whole text, so -2m3.4s is minus 123.4 seconds, and units may come in any
// order. 9007199254740993 is 2^53 + 1, which a detour through double would round to an even
// neighbour. The inputs spread over several units, such as 9223372036s854ms775us807ns, reach the
// limit by their sum.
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
      {"0.3333333333333333333h", 20min},           // more digits than a uint64 holds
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
    // ASSERT leaves the test on a refusal, so got is not dereferenced without a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// The message depends on how far the parse gets: no leading number is an invalid duration, a
// number at the end lacks a unit, and a unit runs on past a blank, so "1h 2m" names "h ". Overflow
// by a single nanosecond counts: 9223372036854ms775us808ns sums to 2^63. One input is split into
// two literals because \xff followed by ff would read as one longer hex escape.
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
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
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
    EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument) << c.in;
  }
}

// The counts cover several unit sizes: 1500 is written as 1.5µs and 3723500000000 as 1h2m3.5s. A
// fraction digit lost in either direction changes the count.
TEST(ParseDuration, ReadsBackWhatFormatDurationWrites) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{1500}, int64_t{2200000}, int64_t{3723500000000},
                    int64_t{-90000000000}, kMax, kMin}) {
    auto got = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(got->count(), n);
  }
}

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\ \"", R"("\\ \"")"},
      {"'", R"("'")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x04\x1b\x7f", R"("\x04\x1b\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xe4\xbd", R"("\xe4\xbd")"},                   // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                   // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
      {"\u263a \u4f60\u597d \U0001F600 caf\u00e9", "\"\u263a \u4f60\u597d \U0001F600 caf\u00e9\""},
      {"\uFFFD", "\"\uFFFD\""},                        // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},                       // C1 control
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},  // non-ASCII blanks
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\ufdd0\uffff", R"("\ufdd0\uffff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000E0100", "\"\U000E0100\""},  // a variation selector is a mark
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// The width separates results that share the rune U+FFFD: 0 for no input, 1 for a bad byte, 3 for
// a real encoded U+FFFD. In \xe4\x41\x41 a width of 1 leaves both letters to be decoded next.
TEST(DecodeUTF8Rune, WidthsAndErrors) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u4f60", 0x4F60, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\uFFFD", 0xFFFD, 3},
      {"\x80", 0xFFFD, 1},
      {"\xe0\x9f\xbf", 0xFFFD, 1},  // overlong
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xed\xbf\xbf", 0xFFFD, 1},  // surrogate
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe4\xbd", 0xFFFD, 1},
      {"\xe4\x41\x41", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeUTF8Rune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune)) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
  }
}

TEST(IsSpaceRune, FollowsWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'\0', U'\u200b', U'\u180e', U'\ufeff', U'\u00ad'}) {
    EXPECT_FALSE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
}

TEST(SignalName, LinuxTable) {
  struct Case {
    int sig;
    std::string want;
  } cases[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGCHLD, "child exited"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGSYS, "bad system call"},
      {0, "signal 0"},
      {32, "signal 32"},
      {64, "signal 64"},
      {-1, "signal -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(SignalName(c.sig), c.want) << c.sig;
}

// The words follow the Linux layout: the low seven bits hold the killing signal, 0x80 is the core
// flag and the next byte is the exit code. A low byte of 0x7f means stopped, with the signal in
// the next byte and a trace event above it, which is 2 in the trap case.
TEST(ExitStatusText, StatusWords) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {0, "exit status 0"},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {64, "signal: signal 64"},
      {(SIGSTOP << 8) | 0x7f, "stop signal: stopped (signal)"},
      {(SIGTRAP << 8) | 0x7f, "stop signal: trace/breakpoint trap"},
      {(2 << 16) | (SIGTRAP << 8) | 0x7f, "stop signal: trace/breakpoint trap (trap 2)"},
      {0xffff, "continued"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatusText(c.status), c.want) << c.status;
}

// The same texts from statuses that a real child produced.
TEST(ExitStatusText, RealChildren) {
  // Runs child in a forked process and returns the text of the status the parent collects. With
  // options 0, waitpid reports a child that ended, not one that merely stopped.
  auto run = [](auto child) {
    pid_t pid = fork();
    if (pid == 0) {
      child();
      // Reached if child returns. Code 100 matches no expectation below, so a signal that failed
      // to kill is noticed; _exit also skips the exit handlers and stdio buffers copied from the
      // test process.
      _exit(100);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return ExitStatusText(status);
  };
  EXPECT_EQ(run([] { _exit(3); }), "exit status 3");
  EXPECT_EQ(run([] { raise(SIGKILL); }), "signal: killed");
  EXPECT_EQ(run([] { raise(SIGTERM); }), "signal: terminated");
}

// The form depends on the decimal exponent: 999999 has 5 and stays plain, 1e6 has 6 and becomes
// 1e+06; 0.0001 has -4 and stays plain, 0.00001 has -5. The sum 0.1 + 0.2 needs 17 digits to be
// told apart from 0.3.
TEST(FormatFloat, Table) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100, "100"},
      {5000, "5000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace corvane::base
