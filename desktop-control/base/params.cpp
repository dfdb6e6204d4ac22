/*
 * Reads typed values out of JSON parameters and turns numbers into int64 without silent loss. The
 * keyed readers all start at member, which makes null, missing and non-object cases look alike,
 * and then check the type. Numbers pass through fromIntegerTypes or fromDouble, which clamp to the
 * int64 range and record in `exact` whether they had to. parseDecimalInt64 stands apart and works
 * on plain text.
 */
#include "desktop-control/base/params.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace ostrevel::base {

namespace {

// 2^63 is exact as a double, while the int64 maximum, 2^63 - 1, is not and would round up to it.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The range tests come before the cast, which is undefined for a value that does not fit. -2^63
// itself fits and stays exact. NaN would pass both tests, so callers must rule it out first.
Integer fromDouble(double d) {
  if (d >= kTwoTo63) return {std::numeric_limits<std::int64_t>::max(), false};
  if (d < -kTwoTo63) return {std::numeric_limits<std::int64_t>::min(), false};
  return {static_cast<std::int64_t>(d), true};
}

std::optional<Integer> fromIntegerTypes(const json& v) {
  // The unsigned test must come first: the library's is_number_integer is true for unsigned values
  // as well, and reading a large one as int64 would wrap it.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Integer{std::numeric_limits<std::int64_t>::max(), false};
    return Integer{static_cast<std::int64_t>(u), true};
  }
  if (v.is_number_integer()) return Integer{v.get<std::int64_t>(), true};
  return std::nullopt;
}

}  // namespace

const json* member(const json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> readString(const json* obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> readBool(const json* obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> readNumber(const json* obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::vector<std::string>> readStringArray(const json* obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : *v) {
    // One item of another type discards the whole array, not just that item.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

const json* readObject(const json* obj, std::string_view key) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const json* readArray(const json* obj, std::string_view key) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

std::optional<Integer> asInteger(const json& v) {
  if (auto i = fromIntegerTypes(v)) return i;
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  // Infinity is refused here, since it would pass the trunc comparison: trunc leaves it unchanged.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return fromDouble(d);
}

std::optional<Integer> asTruncatedInteger(const json& v) {
  if (auto i = fromIntegerTypes(v)) return i;
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  // Infinity may go on, unlike in asInteger: fromDouble clamps it to the nearest limit and marks
  // it inexact.
  if (std::isnan(d)) return std::nullopt;
  return fromDouble(std::trunc(d));
}

std::optional<Integer> readInteger(const json* obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  return asInteger(*v);
}

std::optional<std::int64_t> readInt64(const json* obj, std::string_view key) {
  auto i = readInteger(obj, key);
  // A clamped value is dropped here; a caller that wants the clamp uses readInteger.
  if (!i || !i->exact) return std::nullopt;
  return i->value;
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Also catches a second sign, as in "+-1", since one sign at most has been removed.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the int64 minimum fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // With digits alone left, what can still fail is a magnitude beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace ostrevel::base
