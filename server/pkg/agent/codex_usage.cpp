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

#include "server/pkg/agent/codex.h"

namespace corvane::agent {
namespace {

using base::Json;

// Recovers a run's token usage and model from JSON-lines session files on disk.
// ScanCodexSessionUsage finds the sessions root, ScanCodexSessionDir picks files from the
// directory of the start's local day, and ParseCodexSessionFile reduces one file to its last
// usable count. Failures carry no reason: a missing root, directory, file or count comes back as
// nullopt, and a line that does not decode is skipped. Nothing is kept between calls.
constexpr std::size_t kSessionLineStart = std::size_t{256} << 10;  // 256 KiB
constexpr std::size_t kSessionLineMax = std::size_t{1} << 20;      // 1 MiB

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct sessionCounts {
  int64_t input = 0, output = 0, cached_input = 0, cache_read_input = 0, reasoning_output = 0;
};

// A member of the wrong type, such as "input_tokens":"many", makes this false; an absent one
// leaves its zero in place.
[[nodiscard]] bool decodeCounts(const Json& v, sessionCounts& c) {
  RecordReader d(v);
  d.Int64("input_tokens", c.input);
  d.Int64("output_tokens", c.output);
  d.Int64("cached_input_tokens", c.cached_input);
  d.Int64("cache_read_input_tokens", c.cache_read_input);
  d.Int64("reasoning_output_tokens", c.reasoning_output);
  return d.Ok();
}

// codexSessionTokenCount: the members of a session line that matter.
struct sessionLine {
  std::string type;
  bool has_payload = false;
  std::string payload_type;
  std::string payload_model;
  bool has_info = false;
  std::optional<sessionCounts> total, last;
  std::string info_model;
};

// One failed level rejects the whole line. By then l may be partly filled, even with an engaged
// total or last, so it must not be used after false.
[[nodiscard]] bool decodeSessionLine(const Json& v, sessionLine& l) {
  RecordReader d(v);
  d.String("type", l.type);
  if (const Json* payload = d.Object("payload")) {
    l.has_payload = true;
    RecordReader p(*payload);
    p.String("type", l.payload_type);
    p.String("model", l.payload_model);
    if (const Json* info = p.Object("info")) {
      l.has_info = true;
      RecordReader i(*info);
      if (const Json* t = i.Object("total_token_usage")) {
        if (!decodeCounts(*t, l.total.emplace())) return false;
      }
      if (const Json* t = i.Object("last_token_usage")) {
        if (!decodeCounts(*t, l.last.emplace())) return false;
      }
      i.String("model", l.info_model);
      if (!i.Ok()) return false;
    }
    if (!p.Ok()) return false;
  }
  return d.Ok();
}

// The sum is made in nanoseconds first, then cut to whatever resolution the system clock has, so
// that it compares directly with a run's start.
std::chrono::system_clock::time_point modTime(const struct stat& st) {
  const auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace

// A variable counts only if its sessions directory exists, so a CODEX_HOME without one still falls
// through to HOME. An empty result means neither has one.
std::string CodexSessionRoot() {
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

std::optional<CodexSessionUsage> ParseCodexSessionFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  LineReader lines(
      [fd](char* buf, std::size_t n) -> base::Result<std::size_t> {
        // A read interrupted by a signal is retried; otherwise it would look like a read error and
        // cut the file short.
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
    sessionLine l;
    // The word search above matches anywhere in the text, even inside a message, so the decoded
    // types still decide what the line is.
    if (!v || !decodeSessionLine(*v, l) || !l.has_payload) continue;
    // A context line sets the model but not found: a file with a model and no counts still yields
    // nullopt.
    if (l.type == "turn_context") {
      if (!l.payload_model.empty()) out.model = l.payload_model;
      continue;
    }
    if (l.payload_type != "token_count" || !l.has_info) continue;
    // The total is preferred and the last usage is only a stand-by. Each count line replaces the
    // one before; nothing is summed across lines.
    const sessionCounts* c = l.total ? &*l.total : l.last ? &*l.last : nullptr;
    if (c == nullptr) continue;
    // A zero counts like an absent member here. With input 100, cached_input 0, cache_read_input
    // 30, output 5 and reasoning 2, cached is 30, uncached input 70 and output 7.
    const int64_t cached = c->cached_input != 0 ? c->cached_input : c->cache_read_input;
    int64_t output = c->output;
    AddCount(output, c->reasoning_output);
    out.usage = TokenUsage{CodexUncachedInputTokens(c->input, cached), output, cached, 0};
    if (!l.info_model.empty()) out.model = l.info_model;
    found = true;
  }
  ::close(fd);
  if (!found) return std::nullopt;
  return out;
}

std::optional<CodexSessionUsage> ScanCodexSessionDir(const std::string& root,
                                                     std::chrono::system_clock::time_point start,
                                                     std::string_view thread_id) {
  // The day is taken in local time from the start alone, so a run that passes midnight is still
  // looked up under the day it began.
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
  // readdir gives no particular order; sorting makes "the last file wins" below repeatable.
  std::sort(names.begin(), names.end());

  // Codex names a session's file after its thread: with such a file, another
  // run's file of the same day is never taken for this run's.
  if (!thread_id.empty()) {
    std::vector<std::string> own;
    for (const std::string& n : names) {
      if (n.find(thread_id) != std::string::npos) own.push_back(n);
    }
    // The list narrows only when some name matches. After that the run's own file stands alone,
    // even if it turns out too old or without counts.
    if (!own.empty()) names = std::move(own);
  }

  std::optional<CodexSessionUsage> kept;
  for (const std::string& name : names) {
    const std::string path = day + "/" + name;
    struct stat st {};
    // A file modified exactly at the start still qualifies; only earlier ones are passed over.
    if (::stat(path.c_str(), &st) != 0 || modTime(st) < start) continue;
    // A later name replaces an earlier result whole, model included, but a file without counts
    // leaves the earlier result standing.
    if (auto u = ParseCodexSessionFile(path)) kept = std::move(u);
  }
  // Cached tokens alone do not make a result: input 30 with 30 cached leaves 0 uncached and, with
  // no output, gives nullopt.
  if (!kept || (kept->usage.InputTokens == 0 && kept->usage.OutputTokens == 0)) return std::nullopt;
  return kept;
}

std::optional<CodexSessionUsage> ScanCodexSessionUsage(std::chrono::system_clock::time_point start,
                                                       std::string_view thread_id) {
  const std::string root = CodexSessionRoot();
  if (root.empty()) return std::nullopt;
  return ScanCodexSessionDir(root, start, thread_id);
}

}  // namespace corvane::agent
