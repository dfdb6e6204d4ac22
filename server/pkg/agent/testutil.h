// Helpers for tests that run real child processes: a temporary directory
// with executable scripts, the count of open descriptors and of child
// processes, whether a process group is gone, and draining a session with a
// time limit into a compact summary.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server/pkg/agent/session.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/testing/temp_dir.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::agent::testing {

// The tests of this package name it from here.
using base::testing::TempDir;

inline int OpenFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// Whether no process (not even a zombie) has this id.
inline bool ProcessGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether the number of open descriptors comes back to `n`. Something else
// in the process (the loader, a sanitizer) may hold one for a moment; a
// leaked one stays.
inline bool FdCountReturnsTo(int n) {
  return base::testing::Eventually([n] { return OpenFdCount() == n; }, std::chrono::milliseconds(2000));
}

// Makes this process the reaper of orphans among its descendants (the
// background process of a killed agent, the programs of a gateway that
// ended), so that GroupGone can reap them: the system's init may leave them
// zombies, which still count as members of their group.
inline void AdoptOrphans() {
#if defined(__linux__)
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

// Whether no process of group `pgid` is left. Reaps the zombies of the group
// that are children of this process, so call it once the group's leader has
// been waited for by whoever started it.
inline bool GroupGone(int pgid) {
  if (pgid <= 0) return false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
  }
  return ::kill(-pgid, 0) != 0 && errno == ESRCH;
}

// Waits for GroupGone.
inline bool GroupEnds(int pgid) {
  return base::testing::Eventually([pgid] { return GroupGone(pgid); });
}

// A /proc file's text, or "" once the process is gone. Read with read(2):
// a stream's read of a vanished process's file throws (ESRCH).
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The number of this process's children, zombies included.
inline int ChildProcessCount() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadProcFile(e.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

// Whether the number of children comes back to `n`.
inline bool ChildCountReturnsTo(int n) {
  return base::testing::Eventually([n] { return ChildProcessCount() == n; });
}

// Of lines that each hold one JSON object (a fake agent's log), the members
// named `kind`, in order.
inline std::vector<base::Json> MembersOfLines(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<base::Json> out;
  for (const std::string& line : lines) {
    auto v = base::ParseJSON(line);
    if (v && v->is_object() && v->contains(kind)) out.push_back((*v)[kind]);
  }
  return out;
}

// "type fields..." per message, for compact comparisons.
inline std::vector<std::string> Summary(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms) {
    std::string s = m.Type;
    if (m.Type == kMessageStatus) s += " " + m.Status + " " + m.SessionID;
    if (m.Type == kMessageText || m.Type == kMessageThinking) s += " " + m.Content;
    if (m.Type == kMessageLog) s += " " + m.Level + " " + m.Content;
    if (m.Type == kMessageToolUse) s += " " + m.Tool + " " + m.CallID + " " + base::WriteJSON(m.Input);
    if (m.Type == kMessageToolResult) s += " " + m.CallID + " " + m.Output;
    out.push_back(s);
  }
  return out;
}

// Sets environment variables of this process for its lifetime and restores
// them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A stand-in for an agent program's probe and listing commands: an
// executable script `name` in `dir` that answers each argument list with
// what the test set for it, and appends the argument list to a log.
//
//   FakeLister claude(dir, "claude");
//   claude.On("--version", "2.1.0 (Claude Code)\n");
//   claude.On("--help", "... --effort <level>  Effort level (low, high)\n");
//   claude.Fail("--help", 3);            // exit status
//   claude.Hang("--help");               // never ends (killed by the limit)
//   ListModels(ctx, "claude", claude.path()); claude.Calls("--help") == 1
//
// Arguments are matched as one text joined by blanks. An argument list
// without an answer prints nothing and exits 0.
class FakeLister {
 public:
  FakeLister(const TempDir& dir, const std::string& name) : dir_(dir), name_(name) {
    path_ = dir.Script(name, "d='" + dir.path() + "'; n='" + name +
                                 "'\n"
                                 "printf '%s\\n' \"$*\" >> \"$d/$n.log\"\n"
                                 "k=$(printf '%s' \"$*\" | tr ' /' '__')\n"
                                 "[ -e \"$d/$n.$k.hang\" ] && exec sleep 3600\n"
                                 "[ -e \"$d/$n.$k.out\" ] && cat \"$d/$n.$k.out\"\n"
                                 "[ -e \"$d/$n.$k.err\" ] && cat \"$d/$n.$k.err\" >&2\n"
                                 "[ -e \"$d/$n.$k.code\" ] && exit \"$(cat \"$d/$n.$k.code\")\"\n"
                                 "exit 0\n");
  }

  [[nodiscard]] const std::string& path() const { return path_; }

  // Standard output (and error) for `args`.
  void On(const std::string& args, const std::string& out, const std::string& err = "") const {
    dir_.File(file(args, "out"), out);
    if (!err.empty()) dir_.File(file(args, "err"), err);
  }
  void Fail(const std::string& args, int code) const { dir_.File(file(args, "code"), std::to_string(code)); }
  void Hang(const std::string& args) const { dir_.File(file(args, "hang"), ""); }
  // Forgets what was set for `args`.
  void Clear(const std::string& args) const {
    for (const char* what : {"out", "err", "code", "hang"}) std::filesystem::remove(dir_.At(file(args, what)));
  }

  // The argument lists it was run with, in order.
  [[nodiscard]] std::vector<std::string> Log() const { return dir_.Lines(name_ + ".log"); }
  // How often it was run with exactly `args`.
  [[nodiscard]] int Calls(const std::string& args) const {
    int n = 0;
    for (const std::string& line : Log()) n += line == args ? 1 : 0;
    return n;
  }

 private:
  [[nodiscard]] std::string file(std::string args, const char* what) const {
    for (char& c : args) {
      if (c == ' ' || c == '/') c = '_';
    }
    return name_ + "." + args + "." + what;
  }

  const TempDir& dir_;
  std::string name_;
  std::string path_;
};

struct Drained {
  std::vector<Message> messages;
  std::optional<agent::Result> result;
  bool timed_out = false;
};

// Reads Messages until closed, then the one Result, giving up after `limit`.
inline Drained Drain(const Session& s, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  Drained d;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  for (;;) {
    auto m = s.Messages->Receive(ctx);
    if (!m) {
      d.timed_out = !m.error().Is(base::ErrorCode::kClosed);
      break;
    }
    d.messages.push_back(std::move(*m));
  }
  if (!d.timed_out) {
    if (auto r = s.Result->Receive(ctx)) d.result = std::move(*r);
  }
  cancel();
  return d;
}

}  // namespace corvane::agent::testing
