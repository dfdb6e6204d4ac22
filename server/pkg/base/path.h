// Slash-separated paths by their text alone.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// The shortest path lexically equal to `p`: repeated slashes and "."
// elements go, ".." takes the name before it with it (at the root it is
// dropped), only the root keeps a trailing slash, and an empty result is
// ".". The file system is not consulted.
[[nodiscard]] std::string CleanPath(std::string_view p);

}  // namespace corvane::base
