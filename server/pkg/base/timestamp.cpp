/*
 * Turns instants with a UTC offset into RFC 3339 text and back. Both formatters write the civil
 * date and time through one helper and the offset through another, and differ only in the
 * fraction. The parser walks the text from left to right, checks the ranges of the date and time
 * fields once the shape has matched, and folds them into seconds since the epoch. Writing adds the
 * offset to the seconds and reading subtracts it, so an offset of whole minutes survives the round
 * trip.
 */
#include "server/pkg/base/timestamp.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace corvane::base {

namespace {

// Only quoted in error messages; the parser has its field positions written out.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
constexpr int64_t kSecondsPerDay = 86400;

// Rounds down where plain division rounds toward zero, so a time before 1970 falls on the earlier
// day: floorDiv(-1, 86400) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// `v` in `width` decimal digits with leading zeros, for 0 <= v < 10^width.
void appendDigits(std::string& out, int64_t v, int width) {
  // Bounds `width` to 8; the callers pass 2, 3 or 4.
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void appendCivil(std::string& out, const Timestamp& t) {
  // Shifting by the offset first lets the rest compute as if in UTC.
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  // In 0..86399 because `days` was rounded down: local -1 gives day -1 and second 86399, which is
  // 23:59:59.
  const int64_t sod = local - days * kSecondsPerDay;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  // Every log line has a time: digits by hand, fmt only for a year that
  // four digits cannot hold.
  if (year >= 0 && year <= 9999) {
    appendDigits(out, year, 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
  }
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, sod / 3600, 2);
  out += ':';
  appendDigits(out, sod / 60 % 60, 2);
  out += ':';
  appendDigits(out, sod % 60, 2);
}

void appendOffset(std::string& out, int32_t offset_seconds) {
  int32_t minutes = offset_seconds / 60;  // seconds of the offset are not shown
  if (minutes == 0) {
    out += 'Z';
    return;
  }
  // The sign is written before the value is made positive: -19800 seconds are -330 minutes, shown
  // as "-05:30".
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", minutes / 60, minutes % 60);
}

// A fixed-width decimal field at `pos`; -1 when a byte is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // A field cut short by the end of the text fails like one with a wrong byte.
  if (pos + n > s.size()) return -1;
  // Nine digits, the longest field read, still fit an int.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Timestamp Timestamp::Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  Timestamp out;
  out.unix_seconds = floorDiv(ns, 1'000'000'000);
  // Not negative even before the epoch: -1 ns becomes second -1 and nanos 999999999.
  out.nanos = static_cast<int32_t>(ns - out.unix_seconds * 1'000'000'000);
  const auto secs = static_cast<std::time_t>(out.unix_seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Only the offset is kept; the formatters work out the date themselves.
  out.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return out;
}

std::string FormatRFC3339Nano(const Timestamp& t) {
  std::string out;
  appendCivil(out, t);
  if (t.nanos != 0) {
    // Padding to nine digits comes before trimming, so 5000 ns gives "000005000" and then
    // "000005".
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  appendOffset(out, t.offset_seconds);
  return out;
}

std::string FormatRFC3339Millis(const Timestamp& t) {
  std::string out;
  appendCivil(out, t);
  const int32_t millis = t.nanos / 1'000'000;
  // appendDigits can write neither a sign nor a fourth digit, so nanos outside their range go
  // through fmt.
  if (millis >= 0 && millis < 1000) {
    out += '.';
    appendDigits(out, millis, 3);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:03d}", millis);
  }
  appendOffset(out, t.offset_seconds);
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto cannot = [&](std::size_t pos, std::string_view elem) {
    // substr throws for a start past the end, hence the clamp.
    return Fail(ErrorCode::kInvalidArgument, "parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", text,
                kLayout, text.substr(std::min(pos, text.size())), elem);
  };
  auto range = [&](std::string_view what) {
    return Fail(ErrorCode::kInvalidArgument, "parsing time \"{}\": {} out of range", text, what);
  };
  // Each element: position, width, layout element, separator after it.
  const int year = digits(text, 0, 4);
  if (year < 0) return cannot(0, "2006");
  // The year has matched, so the text has at least four bytes and substr cannot throw; at the very
  // end it yields an empty piece, which fails the comparison. The later separators rely on the
  // field before them in the same way.
  if (text.substr(4, 1) != "-") return cannot(4, "-");
  const int month = digits(text, 5, 2);
  if (month < 0) return cannot(5, "01");
  if (text.substr(7, 1) != "-") return cannot(7, "-");
  const int day = digits(text, 8, 2);
  if (day < 0) return cannot(8, "02");
  if (text.substr(10, 1) != "T") return cannot(10, "T");
  const int hour = digits(text, 11, 2);
  if (hour < 0) return cannot(11, "15");
  if (text.substr(13, 1) != ":") return cannot(13, ":");
  const int minute = digits(text, 14, 2);
  if (minute < 0) return cannot(14, "04");
  if (text.substr(16, 1) != ":") return cannot(16, ":");
  const int second = digits(text, 17, 2);
  if (second < 0) return cannot(17, "05");
  std::size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t n = end - pos - 1;
    if (n == 0 || n > 9) return cannot(pos, "Z07:00");
    nanos = digits(text, pos + 1, n);
    // Scales the fraction to nanoseconds: ".12" reads as 12 and is multiplied by ten seven times,
    // giving 120000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    pos = end;
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = digits(text, pos + 1, 2);
    const int om = digits(text, pos + 4, 2);
    // The digit checks come first: once the minutes have matched, pos + 3 lies inside the text.
    if (oh < 0 || om < 0 || text.substr(pos + 3, 1) != ":") return cannot(pos, "Z07:00");
    if (oh > 23 || om > 59) return range("time zone offset");
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return cannot(pos, "Z07:00");
  }
  if (pos != text.size()) {
    return Fail(ErrorCode::kInvalidArgument, "parsing time \"{}\" as \"{}\": extra text: \"{}\"", text, kLayout,
                text.substr(pos));
  }
  // The month is checked before the day, since a bad month also makes `ymd` invalid and would be
  // reported as a bad day.
  if (month < 1 || month > 12) return range("month");
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (day < 1 || !ymd.ok()) return range("day");
  if (hour > 23) return range("hour");
  if (minute > 59) return range("minute");
  // A leap second written as 60 is refused.
  if (second > 59) return range("second");
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  Timestamp t;
  // For 2024-01-01T08:00:00+08:00, 19723 days give 1704067200; the 28800 seconds of the hour and
  // of the offset cancel out.
  t.unix_seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace corvane::base
