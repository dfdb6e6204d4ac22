// The file system: the texts of errno values, and directories.
#pragma once

#include <sys/types.h>

#include <string>

#include "server/pkg/base/error.h"

namespace corvane::base {

// The system's text of an errno value with its first letter in lower case
// (unless the second is a capital too): "no such file or directory", "broken
// pipe".
[[nodiscard]] std::string ErrnoText(int err);

// Creates `dir` and any missing parents with `mode` (less the umask); an
// existing directory is fine and keeps its mode. Error: "mkdir <path>:
// <reason>" for the first directory that could not be made (or that exists
// as something else).
[[nodiscard]] Result<> MkdirAll(const std::string& dir, mode_t mode);

}  // namespace corvane::base
