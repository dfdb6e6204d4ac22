// UTF-8 text: decoding and encoding runes, checking and repairing text,
// cutting it at rune boundaries, and the rune classes that the quoting and
// trimming rely on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// One rune and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t width;

  // A byte that is not part of a valid sequence. (A U+FFFD written in the
  // text itself decodes with width 3.)
  [[nodiscard]] constexpr bool Invalid() const { return rune == 0xFFFD && width == 1; }
};

// The rune at the front of `s`. An invalid or truncated sequence, a
// surrogate, an overlong form or a value above U+10FFFF gives U+FFFD with
// width 1; an empty `s` gives U+FFFD with width 0.
[[nodiscard]] DecodedRune DecodeUTF8Rune(std::string_view s);
// The rune at the end of `s`, with the same results for errors: U+FFFD with
// width 1 when the last bytes do not end a valid sequence.
[[nodiscard]] DecodedRune DecodeLastUTF8Rune(std::string_view s);
// Appends the UTF-8 encoding of `r` (a valid code point) to `out`.
void AppendUTF8(std::string& out, char32_t r);

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool IsValidUTF8(std::string_view s);
// `s` with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD, one replacement per byte (a run of such bytes is not collapsed
// into one), as the JSON writer and readers treat them.
[[nodiscard]] std::string ToValidUTF8(std::string_view s);
// `s` itself when it is valid UTF-8, else ToValidUTF8(s), kept in `storage`.
[[nodiscard]] std::string_view ValidUTF8View(std::string_view s, std::string& storage);
// The longest prefix of `s` of at most `max_bytes` bytes that does not end in
// the middle of a UTF-8 sequence (bytes that are not UTF-8 count as units of
// one byte).
[[nodiscard]] std::string_view CutUTF8(std::string_view s, std::size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that does not start in the
// middle of a UTF-8 sequence.
[[nodiscard]] std::string_view TailUTF8(std::string_view s, std::size_t max_bytes);

// Whether a rune is printable: letters, marks, numbers, punctuation, symbols
// and U+0020. Approximated without the Unicode tables: controls (C0, DEL,
// C1), separators other than U+0020, the common format characters (U+00AD,
// U+200B..U+200F, U+2060..U+206F, U+FEFF, the Arabic number signs, tags...),
// surrogates, private use, noncharacters and the unassigned planes are not
// printable; unassigned code points inside assigned blocks count as
// printable.
[[nodiscard]] bool IsPrintRune(char32_t r);
// The Unicode White_Space property: \t \n \v \f \r, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool IsSpaceRune(char32_t r);
// `s` without the white space (IsSpaceRune) at either end. Bytes that are not
// valid UTF-8 are not white space.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);
// The pieces of `s` between runs of white space (IsSpaceRune), none empty;
// the views point into `s`.
[[nodiscard]] std::vector<std::string_view> Fields(std::string_view s);

}  // namespace corvane::base
