// Points in civil time with the zone offset they were written in, and their
// RFC 3339 text ("2026-12-18T23:57:04.123456789+08:00").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/pkg/base/error.h"

namespace corvane::base {

// An instant (seconds and nanoseconds since the Unix epoch, years 0 to 9999
// reachable) and the UTC offset it is shown in. The zero value stands for
// 0001-01-01T00:00:00Z, the time of a record that had none.
struct Timestamp {
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC

  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  // `t` in the local time zone, with the offset in force at that instant.
  [[nodiscard]] static Timestamp Local(std::chrono::system_clock::time_point t);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// "2006-01-02T15:04:05.999999999+07:00": the fraction without trailing
// zeros (none when zero), "Z" for a zero offset, the offset in hours and
// minutes (seconds of an offset are not shown).
[[nodiscard]] std::string FormatRFC3339Nano(const Timestamp& t);
// The same with exactly three fraction digits, truncated (log lines).
[[nodiscard]] std::string FormatRFC3339Millis(const Timestamp& t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)": upper-case "T"
// and "Z", one to nine fraction digits, fields in range (the day for its
// month and year). Errors (kInvalidArgument) name the text and what did not
// fit: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as
// "2006"`, `parsing time "2026-13-01T00:00:00Z": month out of range`.
[[nodiscard]] Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace corvane::base
