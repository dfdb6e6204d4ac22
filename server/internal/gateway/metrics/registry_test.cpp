/*
 * Pins down the text exposition and the registry behind it by comparing whole strings, so the
 * order of families and series, the escaping and the line ends all count. A case that needs a
 * registry builds its own, updates it through the references the New* functions return, and reads
 * it back with WriteText or Value. WithLabelValues makes a missing series while Value does not,
 * and several cases depend on that difference. Misuse ends the process, so those cases run as
 * death tests.
 */
#include "server/internal/gateway/metrics/registry.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::metrics {
namespace {

TEST(FormatValue, ShortestDigitsInTheGeneralLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of each layout switch: 0.0001 (exponent -4) and 999999 (exponent 5)
  // stay plain, while 0.00001 (-5) and 1e6 (6) take the exponent form. 0.30000000000000004 needs
  // all its digits, because 0.3 reads back as a different double.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {3, "3"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.5, "100.5"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatValue(c.v), c.want);
  }
}

TEST(Escape, LabelValueAndHelp) {
  // The tab must come through raw, since only backslash, double quote and line feed are escaped.
  EXPECT_EQ(EscapeLabelValue(R"(a\b"c)"
                             "\nd\te"),
            R"(a\\b\"c\nd)"
            "\te");
  // HELP keeps double quotes as they are.
  EXPECT_EQ(EscapeHelp("say \"hi\"\\now\nnext"), R"(say "hi"\\now\nnext)");
}

TEST(Registry, ExpositionOrderAndFormat) {
  Registry r;
  // Registered out of name order, labels out of name order.
  auto& z = r.NewCounterVec("z_total", "Zed.", {"status", "source"});
  auto& g = r.NewGauge("a_gauge", "Multi\nline \\ help.");
  r.NewGaugeVec("m_empty", "Never used.", {"x"});
  auto& c = r.NewCounter("b_total", "");

  // Values follow the declared order, status then source, although the exposition writes source
  // first.
  z.WithLabelValues({"ok", "ws"}).Inc();
  z.WithLabelValues({"failed", "ws"}).Add(2.5);
  z.WithLabelValues({"ok", "lark"}).Inc();
  z.WithLabelValues({"Ok", "lark"}).Inc();  // upper case sorts first
  z.WithLabelValues({"", "ws"}).Inc();
  g.Set(-3);
  c.Add(1e6);

  // m_empty has no series and so leaves no line at all, while the empty help of b_total still
  // keeps the space after the name. Series compare by source first and status second: lark before
  // ws, then "" before "failed" before "ok".
  EXPECT_EQ(r.WriteText(),
            "# HELP a_gauge Multi\\nline \\\\ help.\n"
            "# TYPE a_gauge gauge\n"
            "a_gauge -3\n"
            "# HELP b_total \n"
            "# TYPE b_total counter\n"
            "b_total 1e+06\n"
            "# HELP z_total Zed.\n"
            "# TYPE z_total counter\n"
            "z_total{source=\"lark\",status=\"Ok\"} 1\n"
            "z_total{source=\"lark\",status=\"ok\"} 1\n"
            "z_total{source=\"ws\",status=\"\"} 1\n"
            "z_total{source=\"ws\",status=\"failed\"} 2.5\n"
            "z_total{source=\"ws\",status=\"ok\"} 1\n");
}

TEST(Registry, OddLabelValuesAreEscapedAndSortedByBytes) {
  Registry r;
  auto& v = r.NewGaugeVec("odd", "Odd values.", {"v"});
  v.WithLabelValues({"line\nfeed"}).Set(1);
  v.WithLabelValues({R"(back\slash)"}).Set(2);
  v.WithLabelValues({R"(say "x")"}).Set(3);
  v.WithLabelValues({"caf\xc3\xa9"}).Set(4);  // UTF-8 stays as it is
  // The literal is split because a hex escape takes every hex digit that follows, and the b of
  // "byte" is one.
  v.WithLabelValues({"bad\xff"
                     "byte"})
      .Set(5);                            // repaired, not refused
  v.WithLabelValues({"a=b,c}{"}).Set(6);  // nothing else is special

  // The order comes from the values, not from the order of the calls: "back" sorts before "bad" at
  // its third byte, c against d.
  EXPECT_EQ(r.WriteText(),
            "# HELP odd Odd values.\n"
            "# TYPE odd gauge\n"
            "odd{v=\"a=b,c}{\"} 6\n"
            "odd{v=\"back\\\\slash\"} 2\n"
            "odd{v=\"bad\xef\xbf\xbd"
            "byte\"} 5\n"
            "odd{v=\"caf\xc3\xa9\"} 4\n"
            "odd{v=\"line\\nfeed\"} 1\n"
            "odd{v=\"say \\\"x\\\"\"} 3\n");
  // The repaired value is the same series as its repaired spelling.
  EXPECT_EQ(v.Value({"bad\xef\xbf\xbd"
                     "byte"}),
            5);
}

TEST(Registry, ValueLookupMakesNoSeries) {
  Registry r;
  auto& v = r.NewCounterVec("c_total", "C.", {"a", "b"});
  auto& g = r.NewGauge("g", "G.");
  g.Set(7);
  v.WithLabelValues({"x", "y"}).Add(3);

  EXPECT_EQ(r.Value("g"), 7);
  EXPECT_EQ(r.Value("c_total", {"x", "y"}), 3);
  // Position decides which label a value belongs to, so the swapped pair names another series.
  EXPECT_EQ(r.Value("c_total", {"y", "x"}), std::nullopt);
  EXPECT_EQ(r.Value("c_total", {"x"}), std::nullopt);  // wrong arity is a miss, not an abort
  EXPECT_EQ(r.Value("g", {"x"}), std::nullopt);
  EXPECT_EQ(r.Value("nope"), std::nullopt);
  // The misses above must not have added to the one series made by WithLabelValues.
  EXPECT_EQ(v.Size(), 1u);

  // The reset drops the series but keeps the vector itself, so v stays usable; a reference to one
  // of its series would not.
  r.ResetForTest();
  EXPECT_EQ(r.Value("g"), 0);
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(r.WriteText(), "# HELP g G.\n# TYPE g gauge\ng 0\n");
}

TEST(Registry, CounterNeverDecreases) {
  Counter c;
  c.Add(2);
  c.Add(-1);
  // NaN fails the v >= 0 test; if it were added, the total would stay NaN for good.
  c.Add(std::nan(""));
  EXPECT_EQ(c.Value(), 2);
}

TEST(Registry, ConcurrentUpdatesAreNotLost) {
  Registry r;
  auto& v = r.NewCounterVec("hits_total", "Hits.", {"k"});
  auto& g = r.NewGauge("level", "Level.");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // All threads ask for these two series, so they also race to make them; the second look
        // under the exclusive lock must leave one counter for each.
        v.WithLabelValues({i % 2 == 0 ? "even" : "odd"}).Inc();
        // The temporary string lives until the end of the statement, long enough for the view of
        // it to be turned into a key.
        v.WithLabelValues({"t" + std::to_string(t)}).Inc();
        g.Inc();
        g.Dec();
        if (i % 500 == 0) (void)r.WriteText();  // a scrape during updates
      }
    });
  }
  for (auto& th : threads) th.join();
  // Half of the 8 * 5000 increments go to each parity, 20000 apiece. The counts are whole numbers
  // a double holds exactly, so equality is fair.
  EXPECT_EQ(v.Value({"even"}), kThreads * kPerThread / 2);
  EXPECT_EQ(v.Value({"odd"}), kThreads * kPerThread / 2);
  EXPECT_EQ(v.Value({"t3"}), kPerThread);
  // Two parity series plus t0 to t7 make 10.
  EXPECT_EQ(v.Size(), 2u + kThreads);
  EXPECT_EQ(g.Value(), 0);
}

TEST(RegistryDeathTest, MisuseAborts) {
  // In this style the child runs the test binary afresh instead of going on from a bare fork,
  // which is the sounder choice where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Registry r;
        r.NewCounter("dup_total", "");
        r.NewGauge("dup_total", "");
      },
      "duplicate metrics collector registration attempted: dup_total");
  EXPECT_DEATH(
      {
        Registry r;
        r.NewCounter("bad-name", "");
      },
      "invalid metric name");
  // The repeated label is refused at registration, before a series is asked for.
  EXPECT_DEATH(
      {
        Registry r;
        r.NewCounterVec("x_total", "", {"a", "a"});
      },
      "duplicate label name");
  // A vector aborts on the wrong number of values, unlike Registry::Value, which returns nullopt.
  EXPECT_DEATH(
      {
        Registry r;
        r.NewCounterVec("x_total", "", {"a", "b"}).WithLabelValues({"only"}).Inc();
      },
      "inconsistent label cardinality for x_total: expected 2 label values but got 1");
}

}  // namespace
}  // namespace corvane::metrics
