/*
 * Handles UTF-8 text by user-visible characters, using ICU for boundaries, normalization and case.
 * Counting, splitting and cutting share one boundary walk, forEachBoundary, and differ in what
 * their visitor does with the offsets. Comparison and search first bring both texts to the
 * decomposed form NFD. The boundary walk and the search use the same per-thread iterator, so each
 * sets its own text on it before asking for boundaries.
 */
#include "desktop-control/base/unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace ostrevel::base {

namespace {

// One character-boundary iterator per thread: creating one loads rule data,
// and the readers run on the reader and the main thread alike.
icu::BreakIterator* characterIterator() {
  // Made on a thread's first use. A failed creation is kept as null and not tried again on that
  // thread, so callers must handle null.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode ec = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> p(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), ec));
    if (U_FAILURE(ec)) p.reset();
    return p;
  }();
  return it.get();
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Walks the grapheme boundaries of a UTF-8 text (byte offsets, 0 first):
// `visit` returns false to stop.
template <class Visit>
void forEachBoundary(std::string_view utf8, Visit visit) {
  icu::BreakIterator* it = characterIterator();
  UErrorCode ec = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, utf8.data(), static_cast<int64_t>(utf8.size()), &ec);
  if (it != nullptr && U_SUCCESS(ec)) it->setText(&text, ec);
  if (it == nullptr || U_FAILURE(ec)) {
    // Without ICU's data, fall back to code points.
    for (std::size_t i = 0; i <= utf8.size(); i++) {
      // Skips continuation bytes (10xxxxxx), so offsets fall on the starts of code points; the end
      // of the text is visited as a boundary too.
      if (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
      if (!visit(i)) break;
    }
  } else {
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) {
      if (!visit(static_cast<std::size_t>(p))) break;
    }
  }
  utext_close(&text);
}

// Declared ahead because nfd calls it before its definition.
icu::UnicodeString unicodeString(std::string_view utf8);

icu::UnicodeString nfd(std::string_view utf8) {
  icu::UnicodeString s = unicodeString(utf8);
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(ec);
  // If ICU cannot normalize, the text is compared as it stands rather than failing.
  if (U_FAILURE(ec) || n == nullptr) return s;
  icu::UnicodeString out = n->normalize(s, ec);
  return U_SUCCESS(ec) ? out : s;
}

icu::UnicodeString unicodeString(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

bool isWhitespaceOrNewline(UChar32 c) {
  // Tab and the line breaks are control or separator characters outside the space category, so
  // they are listed one by one.
  return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
         u_charType(c) == U_SPACE_SEPARATOR;
}

}  // namespace

// The results are views into `utf8`, so the caller must keep that text alive while using them.
std::vector<std::string_view> graphemeClusters(std::string_view utf8) {
  std::vector<std::string_view> out;
  std::size_t previous = 0;
  forEachBoundary(utf8, [&](std::size_t offset) {
    // The first boundary is 0 and closes no cluster; each later one ends the cluster that began at
    // the previous offset.
    if (offset > previous) out.push_back(utf8.substr(previous, offset - previous));
    previous = offset;
    return true;
  });
  return out;
}

std::u16string utf16Units(std::string_view utf8) {
  const icu::UnicodeString s = unicodeString(utf8);
  return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

std::string utf8FromUtf16(std::u16string_view units) {
  const icu::UnicodeString s(units.data(), static_cast<int32_t>(units.size()));
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string lowerCase(std::string_view utf8) {
  icu::UnicodeString s = unicodeString(utf8);
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // example, lowercase "I" differently.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0, end = length;
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A negative c marks an ill-formed sequence, which ends the trimming and stays in the result.
    if (c < 0 || !isWhitespaceOrNewline(c)) break;
    begin = next;
  }
  // Works backwards from the end and stops at `begin`, so a text of nothing but white space
  // becomes empty.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    if (c < 0 || !isWhitespaceOrNewline(c)) break;
    end = previous;
  }
  return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::size_t graphemeCount(std::string_view utf8) {
  std::size_t boundaries = 0;
  forEachBoundary(utf8, [&](std::size_t) {
    boundaries++;
    return true;
  });
  // A text with n clusters has n + 1 boundaries: "a", CR LF, "b" gives 0, 1, 3 and 4, hence 3.
  // Empty text has the boundary 0 alone and gives 0.
  return boundaries == 0 ? 0 : boundaries - 1;
}

std::size_t graphemePrefixBytes(std::string_view utf8, std::size_t n) {
  std::size_t seen = 0, at = utf8.size();
  forEachBoundary(utf8, [&](std::size_t offset) {
    // Boundary number n, counted from 0, is where the first n clusters end. If the walk finishes
    // before that, `at` keeps the full length.
    if (seen++ == n) {
      at = offset;
      return false;
    }
    return true;
  });
  return at;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // This shortcut needs both sides to be ASCII: the Kelvin sign U+212A, for one, normalizes to a
  // plain "K".
  if (isAscii(a) && isAscii(b)) return false;  // ASCII is its own normal form
  return nfd(a) == nfd(b);
}

bool canonicallyContains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  // From here on, offsets count UTF-16 units of the normalized texts, not bytes of the arguments.
  const icu::UnicodeString h = nfd(haystack), n = nfd(needle);
  if (n.isEmpty()) return false;
  icu::BreakIterator* it = characterIterator();
  if (it != nullptr) it->setText(h);
  // Moves on by one unit after a rejected hit, so that overlapping matches are tried as well.
  for (int32_t start = h.indexOf(n); start >= 0; start = h.indexOf(n, start + 1)) {
    // Both ends must be cluster boundaries. "Cafe" matches the start of a decomposed "Café" at 0,
    // but position 4 lies before the combining accent and is no boundary, so the hit is rejected.
    // Without an iterator, any match counts.
    if (it == nullptr || (it->isBoundary(start) && it->isBoundary(start + n.length()))) return true;
  }
  return false;
}

}  // namespace ostrevel::base
