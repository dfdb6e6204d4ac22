// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrevel::base {

[[nodiscard]] std::string encodeBase64(std::string_view bytes);

// Strict: only the alphabet, a length divisible by 4, "=" only as the last
// one or two characters. Anything else (line breaks included) gives nothing.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace ostrevel::base
