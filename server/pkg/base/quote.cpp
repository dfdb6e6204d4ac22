/*
 * Builds the quoted text in one pass, copying runs of plain ASCII whole and decoding the rest one
 * rune at a time. Every turn of the loop takes at least one byte off the front of the input, so it
 * ends on malformed text too.
 */
#include "server/pkg/base/quote.h"

#include <cstdint>
#include <string>

#include "server/pkg/base/utf8.h"

namespace corvane::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the highest digit first and pads with zeros: 0xAD with 4 digits gives 00ad.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    // Printable ASCII but for the quote and the backslash stands as it is.
    std::size_t plain = 0;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    DecodedRune d = DecodeUTF8Rune(s);
    char32_t r = d.rune;
    if (d.Invalid()) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      // Only one byte goes, so decoding resumes at the next one and a truncated sequence yields an
      // escape per byte.
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    // Must precede the printable check, which would let both characters through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      AppendUTF8(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane::base
