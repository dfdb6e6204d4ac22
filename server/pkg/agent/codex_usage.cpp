// Token usage read back from the session files Codex writes, for runs whose
// conversation reported none.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "server/pkg/agent/codex.h"

namespace corvane::agent {
namespace {

using base::Json;

constexpr std::size_t kSessionLineStart = std::size_t{256} << 10;  // 256 KiB
constexpr std::size_t kSessionLineMax = std::size_t{1} << 20;      // 1 MiB

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Strict reads of the declared members of a session line: names match as
// FindMember matches them, an absent or null member leaves the zero value,
// a member of another kind makes the whole line undecodable.
struct strictReader {
  bool ok = true;

  const Json* find(const Json* obj, std::string_view key) const {
    if (obj == nullptr) return nullptr;
    const Json* m = base::FindMember(*obj, key);
    return m != nullptr && m->is_null() ? nullptr : m;
  }
  void str(const Json* obj, std::string_view key, std::string& out) {
    const Json* m = find(obj, key);
    if (m == nullptr) return;
    if (m->is_string()) out = m->get<std::string>();
    else ok = false;
  }
  void i64(const Json* obj, std::string_view key, int64_t& out) {
    const Json* m = find(obj, key);
    if (m == nullptr) return;
    if (m->is_number_integer()) {
      out = m->get<int64_t>();
    } else if (m->is_number_unsigned() &&
               m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(m->get<uint64_t>());
    } else {
      ok = false;
    }
  }
  // An object member; nullptr when absent or null.
  const Json* object(const Json* obj, std::string_view key) {
    const Json* m = find(obj, key);
    if (m == nullptr) return nullptr;
    if (!m->is_object()) {
      ok = false;
      return nullptr;
    }
    return m;
  }
};

struct sessionCounts {
  int64_t input = 0, output = 0, cached_input = 0, cache_read_input = 0, reasoning_output = 0;
};

void readCounts(strictReader& r, const Json* obj, sessionCounts& c) {
  r.i64(obj, "input_tokens", c.input);
  r.i64(obj, "output_tokens", c.output);
  r.i64(obj, "cached_input_tokens", c.cached_input);
  r.i64(obj, "cache_read_input_tokens", c.cache_read_input);
  r.i64(obj, "reasoning_output_tokens", c.reasoning_output);
}

int64_t saturatingSum(int64_t a, int64_t b) {
  int64_t s = 0;
  if (__builtin_add_overflow(a, b, &s)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return s;
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  const auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace

std::string codexSessionRoot() {
  if (const char* home = std::getenv("CODEX_HOME"); home != nullptr && *home != '\0') {
    const std::string dir = std::string(home) + "/sessions";
    if (isDir(dir)) return dir;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const std::string dir = std::string(home) + "/.codex/sessions";
    if (isDir(dir)) return dir;
  }
  return "";
}

std::optional<CodexSessionUsage> parseCodexSessionFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  LineReader lines(
      [fd](char* buf, std::size_t n) -> base::Result<std::size_t> {
        for (;;) {
          const ssize_t got = ::read(fd, buf, n);
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) return base::Fail("read: {}", ErrnoText(errno));
        }
      },
      kSessionLineStart, kSessionLineMax);
  bool found = false;
  CodexSessionUsage out;
  for (;;) {
    // A read error or an over-long line ends the reading; what came before counts.
    auto next = lines.Next();
    if (!next || !*next) break;
    const std::string_view line = **next;
    // Most lines of a session carry neither word and are never decoded.
    if (line.find("token_count") == std::string_view::npos && line.find("turn_context") == std::string_view::npos) {
      continue;
    }
    auto v = base::ParseJSON(line);
    if (!v || !(v->is_object() || v->is_null())) continue;
    strictReader r;
    std::string type, payload_type, payload_model, info_model;
    r.str(&*v, "type", type);
    const Json* payload = r.object(&*v, "payload");
    r.str(payload, "type", payload_type);
    r.str(payload, "model", payload_model);
    const Json* info = r.object(payload, "info");
    const Json* total = r.object(info, "total_token_usage");
    const Json* last = r.object(info, "last_token_usage");
    r.str(info, "model", info_model);
    sessionCounts total_counts, last_counts;
    readCounts(r, total, total_counts);
    readCounts(r, last, last_counts);
    if (!r.ok || payload == nullptr) continue;

    if (type == "turn_context") {
      if (!payload_model.empty()) out.model = payload_model;
      continue;
    }
    if (payload_type != "token_count" || info == nullptr) continue;
    const sessionCounts* c = total != nullptr ? &total_counts : last != nullptr ? &last_counts : nullptr;
    if (c == nullptr) continue;
    const int64_t cached = c->cached_input != 0 ? c->cached_input : c->cache_read_input;
    out.usage = TokenUsage{codexUncachedInputTokens(c->input, cached), saturatingSum(c->output, c->reasoning_output),
                           cached, 0};
    if (!info_model.empty()) out.model = info_model;
    found = true;
  }
  ::close(fd);
  if (!found) return std::nullopt;
  return out;
}

std::optional<CodexSessionUsage> scanCodexSessionDir(const std::string& root,
                                                     std::chrono::system_clock::time_point start,
                                                     std::string_view thread_id) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  const std::string day =
      fmt::format("{}/{:04d}/{:02d}/{:02d}", root, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);

  std::vector<std::string> names;
  DIR* d = ::opendir(day.c_str());
  if (d == nullptr) return std::nullopt;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.ends_with(".jsonl")) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  // Codex names a session's file after its thread: with such a file, another
  // run's file of the same day is never taken for this run's.
  if (!thread_id.empty()) {
    std::vector<std::string> own;
    for (const std::string& n : names) {
      if (n.find(thread_id) != std::string::npos) own.push_back(n);
    }
    if (!own.empty()) names = std::move(own);
  }

  std::optional<CodexSessionUsage> kept;
  for (const std::string& name : names) {
    const std::string path = day + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || modTime(st) < start) continue;
    if (auto u = parseCodexSessionFile(path)) kept = std::move(u);
  }
  if (!kept || (kept->usage.InputTokens == 0 && kept->usage.OutputTokens == 0)) return std::nullopt;
  return kept;
}

std::optional<CodexSessionUsage> scanCodexSessionUsage(std::chrono::system_clock::time_point start,
                                                       std::string_view thread_id) {
  const std::string root = codexSessionRoot();
  if (root.empty()) return std::nullopt;
  return scanCodexSessionDir(root, start, thread_id);
}

}  // namespace corvane::agent
