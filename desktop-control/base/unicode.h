// Text measured the way users see it (extended grapheme clusters) and
// compared under canonical equivalence, on ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevel::base {

// The number of extended grapheme clusters of the UTF-8 text.
[[nodiscard]] std::size_t graphemeCount(std::string_view utf8);

// The byte length of the first `n` grapheme clusters of `utf8` (the whole
// length when it has no more than `n`), so a cut there never splits one.
[[nodiscard]] std::size_t graphemePrefixBytes(std::string_view utf8, std::size_t n);

// The extended grapheme clusters of the UTF-8 text, in order ("\r\n" is one).
[[nodiscard]] std::vector<std::string_view> graphemeClusters(std::string_view utf8);

// The UTF-16 code units of the UTF-8 text.
[[nodiscard]] std::u16string utf16Units(std::string_view utf8);

// The UTF-8 text of UTF-16 code units (a lone surrogate becomes U+FFFD).
[[nodiscard]] std::string utf8FromUtf16(std::u16string_view units);

// The text in lower case by the root locale's full case mapping.
[[nodiscard]] std::string lowerCase(std::string_view utf8);

// The text without white space and line breaks at either end: space
// separators, tab, U+000A to U+000D, U+0085, U+2028 and U+2029.
[[nodiscard]] std::string trimWhitespaceAndNewlines(std::string_view utf8);

// Whether the two texts are canonically equivalent ("é" as one code point
// and as "e" with a combining accent); letter case counts.
[[nodiscard]] bool canonicallyEqual(std::string_view a, std::string_view b);

// Whether `needle` occurs in `haystack` under canonical equivalence, as a run
// that starts and ends on grapheme boundaries of `haystack` ("e" is not found
// in "é"). Case-sensitive; an empty needle occurs nowhere.
[[nodiscard]] bool canonicallyContains(std::string_view haystack, std::string_view needle);

}  // namespace ostrevel::base
