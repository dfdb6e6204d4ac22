// Floating-point numbers as text: always the shortest decimal digits that
// read back to the same value, laid out in one of the forms the gateway's
// readers expect.
#pragma once

#include <string>

namespace corvane::base {

enum class FloatLayout {
  // Log fields, metrics and message texts: exponent form when the decimal
  // exponent is below -4 or at least 6, with a signed exponent of at least
  // two digits ("1e+06", "1.5e-07", "1.234567e+06"), else fixed form
  // ("123456", "0.0001", "3", "-0"). "NaN", "+Inf", "-Inf".
  kGeneral,
  // A JSON number: exponent form when the magnitude is below 1e-6 or at least
  // 1e21 ("1e-7", "1e-100", "1e+21": no leading zero in the exponent), else
  // fixed form, padding the digits with zeros (1.2345678901234568e20 is
  // "123456789012345680000"; 5000.0 is "5000"). "null" for NaN and
  // infinities.
  kJSON,
  // A number of the protobuf JSON mapping: as kJSON, but NaN and infinities
  // are the strings "\"NaN\"", "\"Infinity\"" and "\"-Infinity\"".
  kProtoJSON,
};

// Appends `v` to `out` in `layout`.
void AppendFloat(std::string& out, double v, FloatLayout layout);
// The same for a 32-bit float: the shortest digits that read back to the
// same float (0.1f is "0.1"), the JSON bounds compared as floats.
void AppendFloat(std::string& out, float v, FloatLayout layout);

[[nodiscard]] std::string FormatFloat(double v, FloatLayout layout = FloatLayout::kGeneral);

}  // namespace corvane::base
