/*
 * Formats and parses values in the text forms of Go: durations, quoted strings, signal names, exit
 * statuses and floating-point numbers. The functions keep no state between calls. Durations are
 * written backwards into a fixed buffer and read back by consuming the input from the front, one
 * number and unit at a time. Both quoting routines rest on DecodeUTF8Rune, whose width tells them
 * how many bytes to consume, and the duration parser quotes the offending input in its errors.
 */
#include "server/pkg/base/gotext.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

namespace corvane::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the fraction of v / 10^prec (".125") in front of `w` inside `buf`,
// leaving out trailing zeros and the point itself when the fraction is zero.
// Returns v / 10^prec.
uint64_t PutFrac(char* buf, std::size_t& w, uint64_t v, int prec) {
  // Turns true at the first nonzero digit from the right, which drops trailing zeros: 1200 with
  // prec 3 skips two zeros, writes ".2" and returns 1. With prec 0 nothing is written and v comes
  // back unchanged.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// Writes right to left like PutFrac, so w ends on the first digit. Zero needs its own case because
// the loop would write nothing.
void PutInt(char* buf, std::size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The quoting of Go's time package: printable ASCII as is (with '"' and '\\'
// escaped), every other byte of the text as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // The width covers the whole rune, so each of its bytes is escaped: a micro sign becomes
      // \xc2\xb5. A malformed byte has width 1, so the loop still advances.
      std::size_t width = c < 0x80 ? 1 : DecodeUTF8Rune(s.substr(i)).width;
      for (std::size_t j = 0; j < width; ++j) {
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 0xF];
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error(ErrorCode::kInvalidArgument, "time: invalid duration " + TimeQuote(orig));
}

// One more than the largest int64. Magnitudes are held unsigned up to this value so that the
// minimum duration can be parsed before its sign is applied.
constexpr uint64_t kMinAbs = uint64_t{1} << 63;  // magnitude of the minimum duration

// Consumes the leading [0-9]*; false on overflow beyond 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Tested before multiplying, so x * 10 plus a digit cannot wrap a uint64; the second test
    // catches the last few values, such as 9223372036854775809.
    if (x > kMinAbs / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMinAbs) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading [0-9]* of a fraction; past the precision of uint64 it
// only skips digits.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Excess digits are still consumed, so that the unit is found after them, but x and scale stay
    // in step: the fraction is x / scale, and "125" gives 125 and 1000.
    if (overflow) continue;
    if (x > (kMinAbs - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMinAbs) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, which the caller must check before dividing by it. Microseconds
// may be spelled with the micro sign or the Greek letter mu, which look alike but are different
// runes.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

// Writes exactly `digits` hex digits from the highest down, zero-padded: 0xAD with 4 gives "00ad".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

struct RuneRange {
  char32_t lo, hi;
};

// Runes outside the printable classes (L, M, N, P, S and U+0020), apart from
// controls, private use, noncharacters and whole unassigned areas, which
// IsPrintRune handles by rule.
constexpr RuneRange kNotPrint[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xDFFF}, {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF},
};

}  // namespace

// Fills the buffer from its end, so the unit is written before its number and the sign last. For
// 5400 seconds it writes "s", then 0, leaves 90 minutes, writes "m" and 30, then "h" and 1, giving
// "1h30m0s".
std::string FormatDuration(Duration d) {
  // Largest text: "-2562047h47m16.854775808s".
  std::array<char, 32> arr{};
  char* buf = arr.data();
  std::size_t w = arr.size();

  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negated as unsigned, because the magnitude of the minimum int64 does not fit in an int64.
  if (neg) u = 0 - u;

  if (u < 1000000000) {
    // Below one second the unit shrinks: "1.2ms", "800ns".
    int prec = 0;
    buf[--w] = 's';
    // Zero has a fixed text; the branch below would give "0ns".
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in reverse order because the buffer is filled backwards.
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFrac(buf, w, u, prec);
    PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = PutFrac(buf, w, u, 9);
    PutInt(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

// Adds up number and unit pairs as an unsigned magnitude and applies the sign at the end. "1.5h"
// gives v = 1, f = 5 and scale = 10, so 3.6e12 plus 1.8e12 nanoseconds. Units may come in any
// order and may repeat.
Result<Duration> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  // Sum of the pairs read so far, in nanoseconds and without sign.
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));

  while (!s.empty()) {
    uint64_t v = 0, f = 0;  // digits before and after the point
    double scale = 1;       // value = v + f/scale

    if (!(s[0] == '.' || ('0' <= s[0] && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    std::size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
    // A shorter remainder means digits were consumed. Either side of the point may be empty, as in
    // "1.s" or ".5s", but not both.
    bool pre = before != s.size();

    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));  // ".s", "-.s"

    std::size_t i = 0;
    // The unit runs up to the next digit or point, so in "1h30m" it is "h"; a space or a sign
    // would become part of the unit and make it unknown.
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || ('0' <= c && c <= '9')) break;
    }
    if (i == 0) {
      return Fail(ErrorCode::kInvalidArgument, "time: missing unit in duration {}", TimeQuote(orig));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Fail(ErrorCode::kInvalidArgument, "time: unknown unit {} in duration {}", TimeQuote(u),
                  TimeQuote(orig));
    }
    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > kMinAbs / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond; the
      // product stays below one unit (at most 3.6e12).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMinAbs) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kMinAbs) return Fail(InvalidDuration(orig));
  }
  // The magnitude 1<<63 is allowed only here: 0 - d keeps the same bits, which read as the minimum
  // int64. The positive side stops one lower.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMinAbs - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

// The leading byte carries the length and the high bits, each further byte six more bits: U+00B5
// becomes 0xC2 0xB5. The rune is not checked here; Quote passes only runes that DecodeUTF8Rune has
// accepted.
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

// Returns the first rune and its byte count. Malformed input gives U+FFFD with width 1, so a
// caller can step over one byte and go on; empty input gives width 0, so loops must test for the
// end themselves. For E2 82 AC, r goes from 2 to 0x82 to 0x20AC.
DecodedRune DecodeUTF8Rune(std::string_view s) {
  constexpr DecodedRune kError{0xFFFD, 1};
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  // Narrowed for four lead bytes, which rejects overlong forms, surrogates and values above
  // U+10FFFF without checking the finished rune.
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
    // Covers stray continuation bytes, C0 and C1, which could only start overlong forms, and F5
    // upwards.
    return kError;
  }
  // A sequence cut off by the end of the input counts as one bad byte, and the rest is decoded
  // afresh.
  if (s.size() < n) return kError;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return kError;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r > 0x10FFFF) return false;
  // The mask ignores the plane and the lowest bit, so it matches the last two code points of each
  // plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // noncharacters ending in FFFE/FFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // noncharacters
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;                  // private use planes
  if (r >= 0x2FA20 && r <= 0x2FFFF) return false;  // unassigned end of plane 2
  if (r >= 0x323B0 && r <= 0xDFFFF) return false;  // unassigned planes 3 (tail) to 13
  if (r >= 0xE01F0) return false;                  // after the variation selectors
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
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Keeps printable runes as they are and escapes the rest, so that bytes which are not valid UTF-8
// also stay visible.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeUTF8Rune(s);
    char32_t r = d.rune;
    // The width separates a malformed byte from a genuine U+FFFD, which takes three bytes and is
    // printed as it is.
    if (d.width == 1 && r == 0xFFFD) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    // Tested before IsPrintRune, which would let both characters through unescaped.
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

std::string SignalName(int sig) {
  // Go's syscall table for Linux.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(std::size(kNames));
  // The lower bound also keeps the null entry at index 0 from reaching std::string.
  if (sig > 0 && sig < kCount) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ExitStatusText(int wait_status) {
  // The bit layout of a Linux wait status, read as Go's syscall.WaitStatus
  // reads it.
  const auto w = static_cast<uint32_t>(wait_status);
  constexpr uint32_t kMask = 0x7F, kCore = 0x80, kStopped = 0x7F;
  // The first three tests exclude one another. For example, 0x8B has signal 11 in its low 7 bits
  // and the core flag set, which gives "signal: segmentation fault (core dumped)".
  const bool exited = (w & kMask) == 0;
  const bool signaled = (w & kMask) != kStopped && (w & kMask) != 0;
  const bool stopped = (w & 0xFF) == kStopped;
  // The low byte here is 0xFF, not 0x7F, so this value is neither a stop nor a signal.
  const bool continued = w == 0xFFFF;

  std::string res;
  if (exited) {
    res = "exit status " + std::to_string((w >> 8) & 0xFF);
  } else if (signaled) {
    res = "signal: " + SignalName(static_cast<int>(w & kMask));
  } else if (stopped) {
    int sig = static_cast<int>((w >> 8) & 0xFF);
    res = "stop signal: " + SignalName(sig);
    // A ptrace event is reported only with signal 5, the trace trap: 0x2057F is such a stop with
    // event 2 and ends in " (trap 2)".
    int trap_cause = static_cast<int>(w >> 16);
    if (sig == 5 && trap_cause != 0) res += " (trap " + std::to_string(trap_cause) + ")";
  } else if (continued) {
    res = "continued";
  }
  if (signaled && (w & kCore) != 0) res += " (core dumped)";
  return res;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits, in exponent form: "-1.2345e+08".
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));

  std::size_t e = sci.find('e');
  // A plus sign is skipped because from_chars does not accept one; a minus sign is left for it to
  // read.
  int exp = 0;
  (void)std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Go switches to the exponent form outside [1e-4, 1e6) when the shortest
  // digits are asked for; its exponent has at least two digits, as here.
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string_view mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  // The digits without point or sign; the layout below puts the point back at dp.
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // position of the decimal point within the digits

  std::string out = neg ? "-" : "";
  // 0.000123 has digits "123" and dp -3, so three zeros follow "0."; 100 has the single digit "1"
  // and dp 3, so two zeros are appended; 1234.5 has dp 4 and is split after "1234".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

}  // namespace corvane::base
