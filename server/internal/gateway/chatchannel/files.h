// The chat channels' data directory: creating it, reading its files and
// replacing a state file in one move.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/base/error.h"
#include "server/pkg/base/fs.h"

namespace corvane::chatchannel {

// Creates `dir` and any missing parents with mode 0755; an existing
// directory is fine. Error: "mkdir <path>: <reason>" for the first
// directory that could not be made (or that exists as something else).
inline base::Result<> MkdirAll(const std::string& dir) { return base::MkdirAll(dir, 0755); }

// The whole file, or nullopt when it does not exist. Error: "open <path>:
// <reason>" or "read <path>: <reason>".
[[nodiscard]] base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Writes `data` to `path` + ".tmp" (mode 0644, replacing such a file), then
// renames it over `path`, so a reader sees the old or the new content,
// never a part. `what` names the file in the errors: "write <what> tmp:
// open <tmp>: <reason>", "rename <what> tmp: rename <tmp> <path>: <reason>".
// After a failed rename the temporary file is left for the next write.
[[nodiscard]] base::Result<> ReplaceFile(const std::string& path, std::string_view data, std::string_view what);

using base::ErrnoText;

}  // namespace corvane::chatchannel
