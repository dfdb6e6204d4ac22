// The JSON text Ostrevel writes: compact, UTF-8, and only what JSON can hold.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrevel::base {

using json = nlohmann::json;

// The compact JSON text of `value` (no white space between tokens), or none
// when it cannot be written faithfully: a number that is not finite (which
// the library would write as null) or a string that is not UTF-8.
[[nodiscard]] std::optional<std::string> toCompactJson(const json& value);

}  // namespace ostrevel::base
