/*
 * Checks the UTF-8 functions against tables of texts that include empty input, sequences at the
 * edges of the valid ranges, overlong forms, surrogates, truncated sequences and stray bytes. The
 * table cases run under a SCOPED_TRACE, so a failure names its input. The cut and tail test works
 * out its expected results from a list of boundaries instead of storing them, which lets it try
 * every length limit on each text.
 */
#include "server/pkg/base/utf8.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/pkg/base/quote.h"

namespace corvane::base {
namespace {

// The rune at the front and the rune at the back of each text.
TEST(DecodeUTF8Rune, FrontAndBackWidthsAndErrors) {
  // Front and back differ when the text holds more than one unit: E4 BD A0 80 starts with a rune
  // of width 3 and ends with a stray byte of width 1.
  struct Case {
    std::string in;
    DecodedRune front, back;
  } cases[] = {
      {"", {0xFFFD, 0}, {0xFFFD, 0}},
      {"a", {'a', 1}, {'a', 1}},
      {"\u00e9x", {0xE9, 2}, {'x', 1}},
      {"x\u00e9", {'x', 1}, {0xE9, 2}},
      {"\u4f60", {0x4F60, 3}, {0x4F60, 3}},
      {"\U0001F600", {0x1F600, 4}, {0x1F600, 4}},
      {"\U0010FFFF", {0x10FFFF, 4}, {0x10FFFF, 4}},
      {"\uFFFD", {0xFFFD, 3}, {0xFFFD, 3}},
      {"\x80", {0xFFFD, 1}, {0xFFFD, 1}},
      {"\xe0\x9f\xbf", {0xFFFD, 1}, {0xFFFD, 1}},  // overlong
      {"\xf0\x8f\xbf\xbf", {0xFFFD, 1}, {0xFFFD, 1}},
      {"\xed\xbf\xbf", {0xFFFD, 1}, {0xFFFD, 1}},  // surrogate
      {"\xf5\x80\x80\x80", {0xFFFD, 1}, {0xFFFD, 1}},
      {"\xe4\xbd", {0xFFFD, 1}, {0xFFFD, 1}},  // truncated
      {"\xe4\x41\x41", {0xFFFD, 1}, {'A', 1}},
      {"\xe4\xbd\xa0\x80", {0x4F60, 3}, {0xFFFD, 1}},  // a stray continuation byte after a rune
      {"\x80\x80\x80\x80\x80", {0xFFFD, 1}, {0xFFFD, 1}},
  };
  // The runes are compared as uint32_t so that a failure prints them as numbers.
  auto expect = [](DecodedRune got, DecodedRune want) {
    EXPECT_EQ(static_cast<uint32_t>(got.rune), static_cast<uint32_t>(want.rune));
    EXPECT_EQ(got.width, want.width);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    expect(DecodeUTF8Rune(c.in), c.front);
    expect(DecodeLastUTF8Rune(c.in), c.back);
  }
}

TEST(IsSpaceRune, FollowsWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
  // U+200B, U+180E and U+FEFF are invisible or look blank, yet they lack the White_Space property,
  // so they must not count as space.
  for (char32_t r : {U'a', U'\0', U'\u200b', U'\u180e', U'\ufeff', U'\u00ad'}) {
    EXPECT_FALSE(IsSpaceRune(r)) << static_cast<uint32_t>(r);
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \n", "a b"},
      {"\xc2\xa0x\xc2\x85", "x"},          // NO-BREAK SPACE, NEXT LINE
      {"\xe3\x80\x80y\xe2\x80\xa8", "y"},  // IDEOGRAPHIC SPACE, LINE SEPARATOR
      {"\xff \xff", "\xff \xff"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"", ""},
      {" \t\r\n\v\f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(UTF8, Validity) {
  struct Case {
    std::string s;
    bool valid;
    std::string repaired;
  };
  // One U+FFFD as bytes; the repaired texts repeat it once for each bad byte.
  const std::string r = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {"", true, ""},
      {"abc\x7f", true, "abc\x7f"},
      {"\xe2\x82\xac \xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80", true,
       "\xe2\x82\xac \xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80"},
      {"\xf4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xc0\x80", false, r + r},                  // overlong NUL
      {"\xe0\x80\xaf", false, r + r + r},          // overlong
      {"\xf0\x8f\xbf\xbf", false, r + r + r + r},  // overlong
      {"\xed\xa0\x80", false, r + r + r},          // surrogate
      {"a\xe2\x82"
       "b",
       false, "a" + r + r + "b"},  // truncated
      {"\xff\x80", false, r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsValidUTF8(c.s), c.valid);
    EXPECT_EQ(ToValidUTF8(c.s), c.repaired);
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.s)));
  }
}

TEST(UTF8, CutAndTailAtEveryLength) {
  struct Case {
    std::string s;
    std::vector<std::size_t> boundaries;  // where a cut may fall
  };
  const std::vector<Case> cases = {
      {"a\xe2\x82\xac\xf0\x9d\x84\x9e\xc3\xa9"
       "b",
       {0, 1, 4, 8, 10, 11}},
      // Bytes that are not UTF-8 are units of their own.
      {"\x80\xe2\x82"
       "a\xe2\x82\xac",
       {0, 1, 2, 3, 4, 7}},
  };
  for (const auto& c : cases) {
    // Goes one past the length, so that limits below, equal to and above the size are all tried.
    for (std::size_t n = 0; n <= c.s.size() + 1; ++n) {
      SCOPED_TRACE(::testing::Message() << "s=" << c.s << " n=" << n);
      std::size_t cut = 0;
      // The last boundary not above n is the expected cut. In the first text n = 3 falls inside
      // the sequence from 1 to 4, so the cut is 1.
      for (std::size_t b : c.boundaries) {
        if (b <= n) cut = b;
      }
      EXPECT_EQ(CutUTF8(c.s, n), c.s.substr(0, cut));
      std::size_t start = c.s.size();
      // Walks down from the end and keeps the smallest boundary whose suffix still fits: in the
      // 11-byte text with n = 3, that is 8.
      for (auto it = c.boundaries.rbegin(); it != c.boundaries.rend(); ++it) {
        if (c.s.size() - *it <= n) start = *it;
      }
      EXPECT_EQ(TailUTF8(c.s, n), c.s.substr(start));
    }
  }
}

}  // namespace
}  // namespace corvane::base
