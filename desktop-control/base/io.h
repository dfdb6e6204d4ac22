// Whole writes to descriptors (pipes take short writes).
#pragma once

#include <string_view>

namespace ostrevel::base {

// Writes all of `bytes`, retrying short and interrupted writes. False when
// the descriptor refuses (the reader has gone).
bool writeAll(int fd, std::string_view bytes);

}  // namespace ostrevel::base
