/*
 * Formats a double with to_chars, choosing between plain and exponent form by magnitude.
 */
#include "desktop-control/base/number_text.h"

#include <charconv>
#include <cmath>

namespace ostrevel::base {

std::string formatDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  // Zero is below 1e-4 too, so it is excluded by name to keep the plain form.
  const bool exponent = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4);
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  // to_chars writes 100 as "100", which becomes "100.0" here.
  if (!exponent && out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace ostrevel::base
