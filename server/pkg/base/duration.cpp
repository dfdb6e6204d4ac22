#include "server/pkg/base/duration.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/pkg/base/utf8.h"

namespace corvane::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the fraction of v / 10^prec (".125") in front of `w` inside `buf`,
// leaving out trailing zeros and the point itself when the fraction is zero.
// Returns v / 10^prec.
uint64_t PutFrac(char* buf, std::size_t& w, uint64_t v, int prec) {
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

// The quotes of the duration errors: printable ASCII as is (with '"' and
// '\\' escaped), every other byte of the text as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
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

constexpr uint64_t kMinAbs = uint64_t{1} << 63;  // magnitude of the minimum duration

// Consumes the leading [0-9]*; false on overflow beyond 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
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

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Largest text: "-2562047h47m16.854775808s".
  std::array<char, 32> arr{};
  char* buf = arr.data();
  std::size_t w = arr.size();

  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  if (u < 1000000000) {
    // Below one second the unit shrinks: "1.2ms", "800ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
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

Result<Duration> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));

  while (!s.empty()) {
    uint64_t v = 0, f = 0;  // digits before and after the point
    double scale = 1;       // value = v + f/scale

    if (!(s[0] == '.' || ('0' <= s[0] && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    std::size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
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
      return Fail(ErrorCode::kInvalidArgument, "time: unknown unit {} in duration {}", TimeQuote(u), TimeQuote(orig));
    }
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
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMinAbs - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace corvane::base
