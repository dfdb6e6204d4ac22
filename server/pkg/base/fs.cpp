/*
 * Gives errno values a readable text and creates directory chains. MkdirAll works from the
 * outermost missing parent inwards by calling itself, and puts the errno text into its errors.
 */
#include "server/pkg/base/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace corvane::base {
namespace {

// Both strerror_r flavours: GNU returns the text, XSI fills the buffer.
[[maybe_unused]] const char* pickStrerror(int /*rc*/, const char* buf) { return buf; }
[[maybe_unused]] const char* pickStrerror(const char* text, const char* /*buf*/) { return text; }

}  // namespace

std::string ErrnoText(int e) {
  char buf[128] = {0};
  // Overload resolution on the return type of strerror_r picks the right helper at compile time.
  std::string text = pickStrerror(strerror_r(e, buf, sizeof buf), buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Result<> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // The recursion ends at a name without a slash or directly under the root: "/a/b/" leads to
  // "/a", which has no further parent to make.
  if (auto slash = parent.rfind('/'); slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first because the stat call below may overwrite errno.
    const int err = errno;
    // Something else may have created the directory since the first stat; that counts as success.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir {}: {}", dir, ErrnoText(err));
  }
  return {};
}

}  // namespace corvane::base
