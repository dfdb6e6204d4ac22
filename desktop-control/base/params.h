// Lenient readers of request parameters. A key that is missing, null or of
// the wrong JSON type gives nothing, and the caller takes its default (or
// reports the parameter missing). No reader narrows a number silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrevel::base {

using json = nlohmann::json;

// The member `key` of `obj`, or null when `obj` is null, not an object, or
// has no such member (a JSON null member counts as absent too).
[[nodiscard]] const json* member(const json* obj, std::string_view key);

[[nodiscard]] std::optional<std::string> readString(const json* obj, std::string_view key);
[[nodiscard]] std::optional<bool> readBool(const json* obj, std::string_view key);
// Any JSON number, as a double.
[[nodiscard]] std::optional<double> readNumber(const json* obj, std::string_view key);
// The member when it is an array of strings only; anything else, an array
// holding a non-string included, gives nothing.
[[nodiscard]] std::optional<std::vector<std::string>> readStringArray(const json* obj, std::string_view key);
// The member when it is an object (or an array).
[[nodiscard]] const json* readObject(const json* obj, std::string_view key);
[[nodiscard]] const json* readArray(const json* obj, std::string_view key);

// A whole number read from JSON. The parser keeps signed, unsigned and
// floating numbers apart; all three arrive here range-checked. `value` is
// clamped to the int64 range and `exact` says whether it had to be.
struct Integer {
  std::int64_t value = 0;
  bool exact = true;
};

// `v` when it is an integral number (1.0 counts as 1, 1.5 does not).
[[nodiscard]] std::optional<Integer> asInteger(const json& v);
// `v` when it is any number, cut toward zero (123.9 gives 123).
[[nodiscard]] std::optional<Integer> asTruncatedInteger(const json& v);
[[nodiscard]] std::optional<Integer> readInteger(const json* obj, std::string_view key);
// The integer when it is integral and fits int64.
[[nodiscard]] std::optional<std::int64_t> readInt64(const json* obj, std::string_view key);

// A decimal integer text: an optional "+" or "-" and one or more digits,
// nothing else, within the int64 range.
[[nodiscard]] std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

}  // namespace ostrevel::base
