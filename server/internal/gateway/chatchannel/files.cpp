/*
 * Reads and replaces whole files with plain POSIX calls, retrying interrupted ones and closing the
 * descriptor on each way out.
 */
#include "server/internal/gateway/chatchannel/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace corvane::chatchannel {

using base::Fail;

base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing path counts as no file; a refused permission, say, is an error, so it is not
    // mistaken for absent state.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail("open {}: {}", path, ErrnoText(errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is saved first.
      const int err = errno;
      ::close(fd);
      return Fail("read {}: {}", path, ErrnoText(err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

base::Result<> ReplaceFile(const std::string& path, std::string_view data, std::string_view what) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("write {} tmp: open {}: {}", what, tmp, ErrnoText(errno));
  // write may take fewer bytes than offered, so the rest is offered again. Empty data skips the
  // loop and yields an empty file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail("write {} tmp: write {}: {}", what, tmp, ErrnoText(err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so this is checked before the rename
  // replaces the old file.
  if (::close(fd) != 0) return Fail("write {} tmp: close {}: {}", what, tmp, ErrnoText(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail("rename {} tmp: rename {} {}: {}", what, tmp, path, ErrnoText(errno));
  }
  return {};
}

}  // namespace corvane::chatchannel
