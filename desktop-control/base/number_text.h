// The one way Ostrevel writes a double into a message.
#pragma once

#include <string>

namespace ostrevel::base {

// The shortest decimal text that reads back as the same double. Whole
// values keep one decimal place ("100.0", "100000.0", "0.0", "-0.0");
// magnitudes from 1e16 up and below 1e-4 take the exponent form ("1e+16",
// "1.5e-05"). Non-finite values are "inf", "-inf" and "nan".
[[nodiscard]] std::string formatDouble(double value);

}  // namespace ostrevel::base
