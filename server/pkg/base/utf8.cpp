/*
 * Turns UTF-8 bytes into runes and back, and builds checking, repair, trimming, splitting and
 * cutting on top of that. DecodeUTF8Rune holds the rules for what is well formed, and the other
 * functions ask it instead of judging sequences themselves. A bad byte comes back as U+FFFD with
 * width 1, so a loop that advances by the width steps past it and still ends. Nothing is kept
 * between calls, and a returned view points into the caller's text or storage.
 */
#include "server/pkg/base/utf8.h"

#include <cstdint>
#include <string>

namespace corvane::base {

namespace {

constexpr std::string_view kRuneErrorUTF8 = "\xEF\xBF\xBD";

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether the byte at s[i] starts no valid sequence; `size` is the width of
// what starts there.
bool IsInvalidAt(std::string_view s, std::size_t i, std::size_t& size) {
  // The size is written in both cases, 1 for a bad byte and the full width otherwise, so callers
  // can step by it either way.
  const DecodedRune r = DecodeUTF8Rune(s.substr(i));
  size = r.width;
  return r.Invalid();
}

// Both ends are inclusive.
struct RuneRange {
  char32_t lo, hi;
};

// Runes outside the printable classes (L, M, N, P, S and U+0020), apart from
// controls, private use, noncharacters and whole unassigned areas, which
// IsPrintRune handles by rule.
constexpr RuneRange kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xDFFF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF},
};

}  // namespace

// The value picks the shortest form; the lead byte takes the top bits and each later byte the next
// six. U+20AC gives E2 82 AC.
void AppendUTF8(std::string& out, char32_t r) {
  auto v = static_cast<uint32_t>(r);
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | (v >> 6));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | (v >> 12));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (v >> 18));
    out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

// The lead byte fixes the length and the limits of the second byte, where overlong forms,
// surrogates and values above U+10FFFF show themselves; later bytes need only be continuations.
// For E2 82 AC, r goes 0x2, 0x82, 0x20AC.
DecodedRune DecodeUTF8Rune(std::string_view s) {
  constexpr DecodedRune kError{0xFFFD, 1};
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Reached by stray continuation bytes, by 0xC0 and 0xC1, which could only start overlong
    // forms, and by 0xF5 and above, which would exceed U+10FFFF.
    return kError;
  }
  if (s.size() < n) return kError;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return kError;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

DecodedRune DecodeLastUTF8Rune(std::string_view s) {
  if (s.empty()) return {U'\uFFFD', 0};
  const std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  std::size_t start = s.size() - 1;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune r = DecodeUTF8Rune(s.substr(start));
  // The sequence found must reach the end of s. In E4 BD A0 80 the rune at 0 has width 3, not 4,
  // so the final 0x80 counts as one bad byte.
  if (start + r.width != s.size()) return {U'\uFFFD', 1};
  return r;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r > 0x10FFFF) return false;
  // The mask looks at the low 16 bits only, so one test serves every plane: 0xFFFE, 0x1FFFF and so
  // on.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // noncharacters ending in FFFE/FFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // noncharacters
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;                  // private use planes
  if (r >= 0x2FA20 && r <= 0x2FFFF) return false;  // unassigned end of plane 2
  if (r >= 0x323B0 && r <= 0xDFFFF) return false;  // unassigned planes 3 (tail) to 13
  if (r >= 0xE01F0) return false;                  // after the variation selectors
  // The early exit is right only while the table stays in ascending order; 0x41 leaves at the
  // first entry because it lies below 0xA0.
  for (const RuneRange& g : kNotPrint) {
    if (r < g.lo) break;
    if (r <= g.hi) return false;
  }
  return true;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) break;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune r = DecodeUTF8Rune(s);
    // U+FFFD is not white space, so a bad byte ends the trimming.
    if (!IsSpaceRune(r.rune) || r.width == 0) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) break;
      s.remove_suffix(1);
      continue;
    }
    DecodedRune r = DecodeLastUTF8Rune(s);
    if (!IsSpaceRune(r.rune) || r.width == 0) break;
    s.remove_suffix(r.width);
  }
  return s;
}

// A field opens at the first non-space and closes at the next space. In "a", U+3000, "b" the space
// at 1 closes the field [0, 1), i moves on by 3, and the field opened at 4 is added after the
// loop.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;  // of the field being read
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t width = 1;
    bool space = false;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      DecodedRune r = DecodeUTF8Rune(s.substr(i));
      width = r.width;
      space = IsSpaceRune(r.rune) && !r.Invalid();
    }
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 0;
    if (IsInvalidAt(s, i, size)) return false;
    i += size;
  }
  return true;
}

// The storage is written only when a repair is needed. The result then points into it, so it must
// stay alive and unchanged while the view is in use.
std::string_view ValidUTF8View(std::string_view s, std::string& storage) {
  if (IsValidUTF8(s)) return s;
  storage = ToValidUTF8(s);
  return storage;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 1;
    // ASCII skips the decoder and keeps size at 1. Otherwise IsInvalidAt sets it, to 1 for a bad
    // byte, so the bytes after that one are judged afresh.
    if (static_cast<unsigned char>(s[i]) >= 0x80 && IsInvalidAt(s, i, size)) {
      out += kRuneErrorUTF8;
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  // Only a valid sequence that starts within the last three bytes before the
  // cut can straddle it; stray bytes count as units of their own.
  for (std::size_t p = cut; p > 0 && p + 3 > cut;) {
    --p;
    if (IsCont(static_cast<unsigned char>(s[p]))) continue;
    const DecodedRune r = DecodeUTF8Rune(s.substr(p));
    // With 61 E2 82 AC and max_bytes 3, the sequence at 1 would end at 4, so the cut moves back to
    // 1.
    if (!r.Invalid() && p + r.width > cut) cut = p;
    break;
  }
  return s.substr(0, cut);
}

std::string_view TailUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t start = s.size() - max_bytes;
  for (std::size_t p = start; p > 0 && p + 3 > start;) {
    --p;
    if (IsCont(static_cast<unsigned char>(s[p]))) continue;
    const DecodedRune r = DecodeUTF8Rune(s.substr(p));
    // The start moves forwards, never back, to stay within max_bytes. With 61 E2 82 AC and a limit
    // of 2 it goes from 2 to 4, and the result is empty.
    if (!r.Invalid() && p + r.width > start) start = p + r.width;
    break;
  }
  return s.substr(start);
}

}  // namespace corvane::base
