/*
 * Pins down the behaviour of the base helpers: UTF-8 repair, grapheme and normalization functions,
 * parameter readers, JSON and number text, base64 and error codes. Several tests run through a
 * table of inputs and expected results, with the input put in the trace so that a failure names
 * its row. The tests share no changing state and can run in any order. Many rows sit right at a
 * limit, so a changed comparison in the helpers shows up here.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "desktop-control/base/base64.h"
#include "desktop-control/base/json_out.h"
#include "desktop-control/base/number_text.h"
#include "desktop-control/base/params.h"
#include "desktop-control/base/sidecar_error.h"
#include "desktop-control/base/unicode.h"
#include "desktop-control/base/utf8.h"

namespace ostrevel::base {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFFFD = "\xEF\xBF\xBD";

// The number of replacement characters matters, not just their presence: a broken sequence gives
// one for each maximal subpart. A truncated but so far well-formed prefix such as E2 82 counts
// once, while bytes that can start or continue nothing count singly.
TEST(Utf8, RepairReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  // Where a letter that is also a hex digit follows an escape, the literal is split, since "\x82A"
  // would be read as one longer escape.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x91\x8D", "caf\xC3\xA9 \xF0\x9F\x91\x8D"},
      {"zz\xFF", "zz" + kFFFD},
      {"\xFF\xFF", kFFFD + kFFFD},
      {"\xE2\x82", kFFFD},  // a truncated three-byte sequence is one subpart
      {"\xE2\x82"
       "A",
       kFFFD + "A"},
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong lead, then a lone continuation
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // a surrogate is not UTF-8
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"a\xF0\x9F\x91", "a" + kFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(repairUtf8(c.in), c.out);
    // Whatever came in, the repaired text must itself pass the validator.
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.in)));
  }
}

// Covers sequences in which several code points form one user-visible character, so a count of
// bytes or code points would fail these rows.
TEST(Unicode, CountsAndCutsExtendedGraphemeClusters) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81", 1},                         // e + combining acute
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},  // one flag, two regional indicators
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                                          // thumbs up with a skin tone
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // a ZWJ family
      {"\r\n", 1},
      {"a\r\nb", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(graphemeCount(c.text), c.count);
  }
  // Three clusters of 1, 3 and 1 bytes, with boundaries at 0, 1, 4 and 5. The literal is split so
  // that the "b" does not join the hex escape.
  const std::string text =
      "ae\xCC\x81"
      "b";
  EXPECT_EQ(graphemePrefixBytes(text, 0), 0u);
  EXPECT_EQ(graphemePrefixBytes(text, 2), 4u);  // the accent stays with its letter
  // Asking for more clusters than the text has gives its whole length, not an error.
  EXPECT_EQ(graphemePrefixBytes(text, 9), text.size());
}

// Composed and decomposed spellings must count as the same text, while case still matters. The
// search must also match whole clusters: a hit that starts or ends inside one is no hit, and an
// empty needle is never found, not even in an empty text.
TEST(Unicode, CanonicalEquivalenceOnGraphemeBoundaries) {
  const std::string composed = "Caf\xC3\xA9", decomposed = "Cafe\xCC\x81";
  EXPECT_TRUE(canonicallyEqual(composed, decomposed));
  EXPECT_FALSE(canonicallyEqual("caf\xC3\xA9", composed));  // case counts
  EXPECT_FALSE(canonicallyEqual("a", "b"));

  struct Case {
    std::string haystack, needle;
    bool found;
  };
  const Case cases[] = {
      {composed, decomposed, true},     {decomposed, composed, true}, {"The " + decomposed + " menu", composed, true},
      {decomposed, "Caf", true},        {decomposed, "Cafe", false},  // would end inside the e-with-accent cluster
      {composed, "e", false},           {composed, "", false},        {"", "", false},
      {composed, "CAF\xC3\x89", false}, {"a\r\nb", "\r", false},  // CR LF is one cluster
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.haystack + " / " + c.needle);
    EXPECT_EQ(canonicallyContains(c.haystack, c.needle), c.found);
  }
}

// The readers do not convert between types: the number 7 is no string and no boolean. An empty
// string is a value, unlike null or a missing key. A null object pointer and a JSON array in place
// of the object are both accepted and give nothing.
TEST(Params, LenientReadersTakeOnlyTheirOwnType) {
  const json p = json::parse(R"({"s":"x","empty":"","b":true,"n":1.5,"i":7,"nul":null,"o":{},"a":[]})");
  EXPECT_EQ(readString(&p, "s"), "x");
  EXPECT_EQ(readString(&p, "empty"), "");
  EXPECT_EQ(readString(&p, "i"), std::nullopt);
  EXPECT_EQ(readString(&p, "nul"), std::nullopt);
  EXPECT_EQ(readString(nullptr, "s"), std::nullopt);
  EXPECT_EQ(readBool(&p, "b"), true);
  EXPECT_EQ(readBool(&p, "i"), std::nullopt);
  EXPECT_EQ(readNumber(&p, "i"), 7.0);
  EXPECT_EQ(readNumber(&p, "s"), std::nullopt);
  EXPECT_NE(readObject(&p, "o"), nullptr);
  EXPECT_EQ(readObject(&p, "a"), nullptr);
  EXPECT_NE(readArray(&p, "a"), nullptr);
  // An array has no named members, so the lookup must give null rather than throw.
  const json notObject = json::array();
  EXPECT_EQ(member(&notObject, "s"), nullptr);
}

// Runs each number through both conversions: asInteger refuses a fraction and asTruncatedInteger
// cuts it toward zero. Values outside int64 come back clamped with exact false. 4294968108 is 2^32
// + 812, so a pass through 32 bits would show up as 812.
TEST(Params, IntegersAreRangeCheckedNeverNarrowed) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* json;
    std::optional<Integer> integral, truncated;
  };
  const Case cases[] = {
      {"1", Integer{1, true}, Integer{1, true}},
      {"1.0", Integer{1, true}, Integer{1, true}},
      {"1.5", std::nullopt, Integer{1, true}},
      {"123.9", std::nullopt, Integer{123, true}},
      {"-2.5", std::nullopt, Integer{-2, true}},
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"9223372036854775807", Integer{kMax, true}, Integer{kMax, true}},
      {"9223372036854775808", Integer{kMax, false}, Integer{kMax, false}},  // unsigned beyond int64
      {"18446744073709551615", Integer{kMax, false}, Integer{kMax, false}},
      {"9.3e18", Integer{kMax, false}, Integer{kMax, false}},
      {"-9223372036854775808", Integer{kMin, true}, Integer{kMin, true}},
      {"-1e30", Integer{kMin, false}, Integer{kMin, false}},
      {"4294968108", Integer{4294968108LL, true}, Integer{4294968108LL, true}},
  };
  // Integer has no equality operator, so the fields are compared here; two empty optionals count
  // as equal.
  const auto same = [](const std::optional<Integer>& a, const std::optional<Integer>& b) {
    return a.has_value() == b.has_value() && (!a || (a->value == b->value && a->exact == b->exact));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json v = json::parse(c.json);
    EXPECT_TRUE(same(asInteger(v), c.integral));
    EXPECT_TRUE(same(asTruncatedInteger(v), c.truncated));
  }
  const json p = json::parse(R"({"big":1e30,"ok":42})");
  EXPECT_EQ(readInt64(&p, "ok"), 42);
  // 1e30 is a whole number but does not fit, and readInt64 gives nothing instead of the clamped
  // value.
  EXPECT_EQ(readInt64(&p, "big"), std::nullopt);
}

// Leading zeros and a plus sign are fine; spaces, fractions and a sign without digits are not. The
// last four rows stand on both sides of the int64 limits, where the minimum has a magnitude one
// larger than the maximum.
TEST(Params, DecimalTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"2", 2},
      {"+12", 12},
      {"-7", -7},
      {"-0", 0},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"x", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDecimalInt64(c.text), c.value);
  }
}

// A value that JSON cannot express must give no text at all, however deeply it is nested. 1e308 is
// large but finite, so it is still written.
TEST(JsonOut, RefusesWhatJsonCannotHold) {
  EXPECT_EQ(toCompactJson(json{{"a", 1}, {"b", {100.0, "x"}}}), R"({"a":1,"b":[100.0,"x"]})");
  EXPECT_EQ(toCompactJson(json::parse(R"({"a":[{"b":[1e308]}]})")), R"({"a":[{"b":[1e+308]}]})");
  EXPECT_EQ(toCompactJson(json{{"deep", {{"n", std::nan("")}}}}), std::nullopt);
  EXPECT_EQ(toCompactJson(json::array({1, std::numeric_limits<double>::infinity()})), std::nullopt);
  EXPECT_EQ(toCompactJson(json{{"s", "bad \xFF text"}}), std::nullopt);
}

TEST(Base64, RoundTripsAndRefusesAnythingElse) {
  // Lengths 0 to 4 reach both padding forms and the unpadded one. The last string needs its
  // explicit length, because it starts with a zero byte that would otherwise end it.
  for (std::string bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\x00\xFF\x10\x80", 4)}) {
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
  }
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
  // Bad lengths, a line break, misplaced or excess padding, and characters outside the alphabet.
  for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "Z===", "Zm9vYg=a", "%%%%", "Zm9v Yg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decodeBase64(bad), std::nullopt);
  }
}

// Known codes must survive the trip from text to case and back, and an unknown one falls back to
// INVALID_ARGUMENT.
TEST(SidecarError, CodeTextsMapToCases) {
  EXPECT_EQ(SidecarError("NOT_FOUND", "m").kind(), SidecarError::Case::notFound);
  EXPECT_EQ(SidecarError("FOCUS_DRIFTED", "m").code(), "FOCUS_DRIFTED");
  EXPECT_EQ(SidecarError("INTERNAL", "m").code(), "INTERNAL");
  EXPECT_EQ(SidecarError("INVALID_ARGUMENT", "m").kind(), SidecarError::Case::invalidArgument);
  EXPECT_EQ(SidecarError("bogus", "m").code(), "INVALID_ARGUMENT");
  EXPECT_EQ(SidecarError(SidecarError::Case::timeout, "late").message(), "late");
}

}  // namespace
}  // namespace ostrevel::base

namespace ostrevel::base {
namespace {

// The rows close to 1e16 and 1e-4 fix where the form changes: 9999999999999998 is still written
// out, 1e16 is not; 0.0001 is plain, 0.00001 takes an exponent. Negative zero keeps its sign.
TEST(NumberText, ShortestRoundTripWithOneDecimalOnWholeValues) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100, "100.0"},
      {100000, "100000.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.25e20, "1.25e+20"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatDouble(value), text) << text;
}

TEST(Unicode, ClustersUnitsCaseAndTrimming) {
  // The clusters are views into the text passed in; a string literal outlives the comparison, so
  // they stay valid.
  EXPECT_EQ(graphemeClusters("ae\u0301\r\n🇫🇷👩‍💻"),
            (std::vector<std::string_view>{"a", "e\u0301", "\r\n", "🇫🇷", "👩‍💻"}));
  EXPECT_TRUE(graphemeClusters("").empty());
  // The emoji lies above U+FFFF and so takes a surrogate pair, two units after the one for "a".
  EXPECT_EQ(utf16Units("a😀"), (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf8FromUtf16(u"e\u0301"), "e\u0301");
  EXPECT_EQ(lowerCase("ShiftRIGHT"), "shiftright");
  // Lowercasing has to reach beyond ASCII.
  EXPECT_EQ(lowerCase("ÉCOLE"), "école");
  // Trimming covers Unicode spaces and separators at both ends but leaves the two inner spaces
  // alone.
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\u00a0\u2028Hello  world\u3000\r\n\u0085"), "Hello  world");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u200bx"), "\u200bx");  // a zero-width space is no space separator
}

}  // namespace
}  // namespace ostrevel::base
