// Random identifiers.
#pragma once

#include <string>

namespace corvane::base {

// A random (version 4) UUID in its 36-character lower-case text form,
// "8-4-4-4-12" hexadecimal digits. Safe from any thread.
[[nodiscard]] std::string NewUUID();

}  // namespace corvane::base
