/*
 * Turns a float or double into its shortest round-trip digits and lays them out for logs or JSON.
 * One template serves both widths, so a float gets float digits; it takes the scientific form from
 * to_chars, then either keeps the exponent or moves the decimal point itself.
 */
#include "server/pkg/base/float_format.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::base {
namespace {

// nan is tested before the sign because v > 0 is false for a NaN too.
void AppendNonFinite(std::string& out, bool nan, bool positive, FloatLayout layout) {
  switch (layout) {
    case FloatLayout::kGeneral: out += nan ? "NaN" : positive ? "+Inf" : "-Inf"; return;
    case FloatLayout::kJSON: out += "null"; return;
    case FloatLayout::kProtoJSON: out += nan ? "\"NaN\"" : positive ? "\"Infinity\"" : "\"-Infinity\""; return;
  }
}

template <class F>
void Append(std::string& out, F v, FloatLayout layout) {
  if (!std::isfinite(v)) {
    AppendNonFinite(out, std::isnan(v), v > 0, layout);
    return;
  }
  // The shortest digits that read back, in exponent form: "-1.2345e+08",
  // "5e-324", "0e+00".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  (void)std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (layout == FloatLayout::kGeneral) {
    if (exp < -4 || exp >= 6) {
      out += sci;
      return;
    }
  } else {
    // The bounds are cast to F so that 1e-6f counts as equal to the lower bound and stays in fixed
    // form. Zero is let through to print as "0" or "-0".
    const F abs = std::fabs(v);
    if (abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21))) {
      // "1e-07" becomes "1e-7"; positive exponents have two digits or more
      // here anyway.
      const std::size_t n = sci.size();
      // Only a two-digit negative exponent with a leading zero matches: "9.9e-07" ends in "e-07"
      // and loses the 0, while in "1e-100" the fourth character from the end is '-'.
      if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
        out.append(sci.substr(0, n - 2));
        out += sci[n - 1];
      } else {
        out += sci;
      }
      return;
    }
  }

  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  // A double needs at most 17 significant digits, so 32 is enough.
  char digit_buf[32];
  std::size_t nd_size = 0;
  for (char c : mant) {
    if (c != '.') digit_buf[nd_size++] = c;
  }
  const std::string_view digits(digit_buf, nd_size);
  const int nd = static_cast<int>(nd_size);
  const int dp = exp + 1;  // position of the decimal point within the digits
  // 1.2345678901234568e20 has 17 digits and dp 21, so four zeros follow; 1.5 has dp 1 and splits
  // into "1" and "5"; 0.000123 has dp -3 and gets three zeros after "0.".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(dp));
  }
}

}  // namespace

void AppendFloat(std::string& out, double v, FloatLayout layout) { Append(out, v, layout); }
void AppendFloat(std::string& out, float v, FloatLayout layout) { Append(out, v, layout); }

std::string FormatFloat(double v, FloatLayout layout) {
  std::string out;
  Append(out, v, layout);
  return out;
}

}  // namespace corvane::base
