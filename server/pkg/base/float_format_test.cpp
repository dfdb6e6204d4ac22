/*
 * Pins the text of floating-point numbers in each layout with tables of values and expected
 * strings. The rows cluster around the points where fixed form gives way to exponent form, and add
 * signed zero, the extremes of double, NaN and the infinities.
 */
#include "server/pkg/base/float_format.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(FormatFloat, GeneralLayout) {
  // 999999 has exponent 5 and stays fixed, while 1e6 has 6 and switches; at the other end 0.0001
  // has -4 and stays fixed, while 0.00001 has -5 and switches.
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

TEST(FormatFloat, JSONLayouts) {
  const double inf = std::numeric_limits<double>::infinity();
  // The two JSON layouts may differ only for NaN and the infinities, so the finite rows expect the
  // same text twice. 0.000001 and 1e20 stay fixed, 9.9e-7 and 1e21 do not.
  struct Case {
    double v;
    std::string json, proto_json;
  } cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {5000, "5000", "5000"},
      {123456789, "123456789", "123456789"},
      {1.5, "1.5", "1.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.000001, "0.000001", "0.000001"},
      {9.9e-7, "9.9e-7", "9.9e-7"},
      {1e-10, "1e-10", "1e-10"},
      {1e-100, "1e-100", "1e-100"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000", "123456789012345680000"},
      {1e21, "1e+21", "1e+21"},
      {-1.5e300, "-1.5e+300", "-1.5e+300"},
      {5e-324, "5e-324", "5e-324"},
      {std::nan(""), "null", R"("NaN")"},
      {inf, "null", R"("Infinity")"},
      {-inf, "null", R"("-Infinity")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormatFloat(c.v, FloatLayout::kJSON), c.json);
    EXPECT_EQ(FormatFloat(c.v, FloatLayout::kProtoJSON), c.proto_json);
  }
}

// A float keeps its own shortest digits, not those of the double it widens
// to, and the JSON bounds are compared as floats.
TEST(AppendFloat, FloatDigits) {
  // 1e-6f widened to double is slightly below 1e-6, so a comparison in double would give "1e-6"
  // instead of "0.000001".
  struct Case {
    float v;
    std::string want;
  } cases[] = {
      {0.1f, "0.1"},       {1.1f, "1.1"},       {16777216.0f, "16777216"}, {3.4028235e38f, "3.4028235e+38"},
      {1e-6f, "0.000001"}, {9.9e-7f, "9.9e-7"}, {1e21f, "1e+21"},
  };
  for (const Case& c : cases) {
    // The prefix shows that AppendFloat adds to the string and does not replace it.
    std::string out = "x=";
    AppendFloat(out, c.v, FloatLayout::kProtoJSON);
    EXPECT_EQ(out, "x=" + c.want);
  }
}

}  // namespace
}  // namespace corvane::base
