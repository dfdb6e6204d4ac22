// UTF-8 checks and repair for the text that arrives on standard input.
#pragma once

#include <string>
#include <string_view>

namespace ostrevel::base {

[[nodiscard]] bool isValidUtf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal
// subpart (the Unicode recommendation, which is also what the platform's
// string decoding does): "\xE2\x82" becomes one U+FFFD, "\xFF\xFF" two.
[[nodiscard]] std::string repairUtf8(std::string_view bytes);

}  // namespace ostrevel::base
