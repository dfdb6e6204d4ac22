// Durations as text: "10m0s", "1.5s", "800ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/pkg/base/error.h"

namespace corvane::base {

using Duration = std::chrono::nanoseconds;

// "1h2m3.5s", "10m0s", "1.5s", "800ms", "1µs", "0s": hours, minutes and
// seconds from the first non-zero unit on, a second or more always ending in
// seconds; below one second a single unit (ms, µs, ns). Fractions without
// trailing zeros.
[[nodiscard]] std::string FormatDuration(Duration d);
template <class Rep, class Period>
[[nodiscard]] std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}

// Parses "300ms", "1h2m", "-1.5s", "1.5h", "0": an optional sign, then one or
// more numbers (fractions allowed), each followed by a unit (ns, us, µs, μs,
// ms, s, m, h); the sum must fit int64 nanoseconds. Errors (kInvalidArgument):
// `time: invalid duration "x"`, `time: missing unit in duration "1"`, `time:
// unknown unit "d" in duration "1d"`. Inside those quotes printable ASCII
// stands as it is ('"' and '\' escaped) and every other byte is written as
// \xNN ("1\xc2\xb5"), which differs from Quote for non-ASCII text.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

}  // namespace corvane::base
