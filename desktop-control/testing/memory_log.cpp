/*
 * Keeps log lines in an anonymous memory file that duplicated descriptors share.
 */
#include "desktop-control/testing/memory_log.h"

#include <sys/mman.h>
#include <unistd.h>

namespace ostrevel::testing {

MemoryLog::MemoryLog() : fd_(memfd_create("sim-log", MFD_CLOEXEC)) {}

MemoryLog::~MemoryLog() { close(fd_); }

int MemoryLog::give() const { return dup(fd_); }

std::vector<nlohmann::json> MemoryLog::entries() const {
  std::string text;
  char buf[4096];
  for (off_t off = 0;;) {
    // Duplicates share one file offset, so a plain read would move the writer's position; pread
    // leaves it alone.
    const ssize_t n = pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  std::vector<nlohmann::json> out;
  // A last line still without its line feed is left out.
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
  return out;
}

}  // namespace ostrevel::testing
