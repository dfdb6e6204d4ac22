// Double-quoted text with escapes, as the gateway's messages quote names,
// paths and values.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// `s` in double quotes: \a \b \f \n \r \t \v \\ \" escaped; other ASCII
// controls and DEL as \x1b; other runes that are not printable (IsPrintRune)
// as \u00ad or \U000e0001; each byte that is not valid UTF-8 as \xff; every
// other rune as it is.
[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace corvane::base
