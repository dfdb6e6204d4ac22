// Text forms that the gateway's messages share with the tools it talks to:
// durations ("10m0s", "1.5s", "800ms"), double-quoted strings with escapes
// (the "%q" of the messages) and process exit statuses ("exit status 1").
#pragma once

#include <chrono>
#include <cstddef>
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
// m, h). Errors (kInvalidArgument): `time: invalid duration "x"`, `time:
// missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
// As in Go, the quoted texts escape every byte outside printable ASCII as
// \xNN ("1\xc2\xb5"), which differs from Quote for non-ASCII text.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// Go's "%q" of a string: \a \b \f \n \r \t \v \\ \" escaped; other ASCII
// controls and DEL as \x1b; other runes that are not printable (IsPrintRune)
// as \u00ad or \U000e0001; bytes outside valid UTF-8 as \xff.
[[nodiscard]] std::string Quote(std::string_view s);

// One rune decoded from the front of `s` the way Go's
// utf8.DecodeRuneInString does it: an invalid or truncated sequence, a
// surrogate, an overlong form or a value above U+10FFFF gives U+FFFD with
// width 1; an empty `s` gives U+FFFD with width 0.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
[[nodiscard]] DecodedRune DecodeUTF8Rune(std::string_view s);
// Appends the UTF-8 encoding of `r` (a valid code point) to `out`.
void AppendUTF8(std::string& out, char32_t r);

// Go's unicode.IsPrint, approximated without the Unicode tables: controls
// (C0, DEL, C1), separators other than U+0020, the common format characters
// (U+00AD, U+200B..U+200F, U+2060..U+206F, U+FEFF, the Arabic number signs,
// tags...), surrogates, private use, noncharacters and the unassigned planes
// are not printable; unassigned code points inside assigned blocks count as
// printable.
[[nodiscard]] bool IsPrintRune(char32_t r);
// Go's unicode.IsSpace (the White_Space property).
[[nodiscard]] bool IsSpaceRune(char32_t r);

// The text of a wait status as returned by waitpid, as Go's
// os.ProcessState.String writes it: "exit status 1", "signal: killed",
// "signal: segmentation fault (core dumped)", "stop signal: stopped (signal)",
// "continued".
[[nodiscard]] std::string ExitStatusText(int wait_status);
// The name of a signal as the exit-status text uses it ("killed",
// "terminated"), from the Linux table; "signal 64" for others.
[[nodiscard]] std::string SignalName(int sig);

// A float as Go's strconv.FormatFloat(v, 'g', -1, 64) (and "%v") writes it:
// the shortest text that reads back to the same value, in exponent form when
// the decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-07", "1e+21",
// "123456", "0.0001", "3"); "NaN", "+Inf", "-Inf".
[[nodiscard]] std::string FormatFloat(double v);

}  // namespace corvane::base
