/*
 * Calls write until every byte has been taken, moving the offset forward by what each call
 * accepted; empty input succeeds without a call.
 */
#include "desktop-control/base/io.h"

#include <unistd.h>

#include <cerrno>

namespace ostrevel::base {

bool writeAll(int fd, std::string_view bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace ostrevel::base
