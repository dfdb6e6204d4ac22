/*
 * Compares Quote's exact output for plain text, control characters, malformed UTF-8 and runes on
 * both sides of the printable line. Most expected values are raw literals, so their backslashes
 * are the ones Quote must write.
 */
#include "server/pkg/base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

// The string with a NUL is given its length, since a plain literal would stop at that byte. The
// literal after "abc\xff" is split because the hex escape would otherwise take in the letters
// "def" as further digits.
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
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xe4\xbd", R"("\xe4\xbd")"},                  // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\u263a \u4f60\u597d \U0001F600 caf\u00e9", "\"\u263a \u4f60\u597d \U0001F600 caf\u00e9\""},
      {"\uFFFD", "\"\uFFFD\""},                                   // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},                                  // C1 control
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
    // Streams the expected text, which stays readable where the input holds raw control bytes.
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

}  // namespace
}  // namespace corvane::base
