// Text forms that the gateway's messages share with the tools it talks to:
// durations ("10m0s", "1.5s", "800ms"), double-quoted strings with escapes
// (the "%q" of the messages) and process exit statuses ("exit status 1").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/pkg/base/error.h"

namespace corvane::base {

using Duration = std::chrono::nanoseconds;

// "1h2m3.5s", "10m0s", "1.5s", "800ms", "1µs", "0s": unit letters, leading
// zero units left out, fractions without trailing zeros.
[[nodiscard]] std::string FormatDuration(Duration d);
template <class Rep, class Period>
[[nodiscard]] std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}

// Parses "300ms", "1h2m", "-1.5s", "1.5h", "0" (units ns, us, µs, μs, ms, s,
// m, h). Errors: `time: invalid duration "x"`, `time: missing unit in duration
// "1"`, `time: unknown unit "d" in duration "1d"`.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// A double-quoted string with backslash escapes; printable characters other
// than '"' and '\\' stay as they are, bytes that are not UTF-8 become \xNN.
[[nodiscard]] std::string Quote(std::string_view s);

// The text of a wait status as returned by waitpid: "exit status 1",
// "signal: killed", "signal: segmentation fault (core dumped)".
[[nodiscard]] std::string ExitStatusText(int wait_status);
// The name of a signal as the exit-status text uses it ("killed", "terminated").
[[nodiscard]] std::string SignalName(int sig);

// A float in its default text form: the shortest text that reads back to the
// same value, exponent form for very large or small values ("1e+21", "1.5",
// "3"); "NaN", "+Inf", "-Inf".
[[nodiscard]] std::string FormatFloat(double v);

}  // namespace corvane::base
