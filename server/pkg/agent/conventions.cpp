// The pieces every driver shares: refused flags, environment, MCP file,
// standard-error log and tail, message offer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "server/pkg/agent/agent.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

// Prepares what a driver hands to an agent program and handles what comes back on its standard
// error. resolveProgram checks the executable, filterCustomArgs removes arguments listed in a
// BlockedArgs table, buildEnv feeds this process's environment through mergeEnv, and
// writeMcpConfigToTemp stores a configuration as a file. A stderrTail passes output on to an inner
// writer, such as a logWriter, and keeps the end of it, which withAgentStderr can add to a
// message.
extern char** environ;

namespace corvane::agent {

// The kind decides how much filterCustomArgs drops: blockedStandalone removes the argument alone,
// blockedWithValue also the one after it. The same flag can differ between programs, as -p does
// here and in copilotBlockedArgs; a wrong kind would swallow an unrelated argument or leave a
// stray value behind.
const BlockedArgs claudeBlockedArgs = {
    {"-p", blockedStandalone},          {"--output-format", blockedWithValue}, {"--input-format", blockedWithValue},
    {"--permission-mode", blockedWithValue}, {"--mcp-config", blockedWithValue},   {"--effort", blockedWithValue},
};
// This copies the table above during start-up, so it must stay below it in the same file, where
// initialisation follows the order of definition.
const BlockedArgs codebuddyBlockedArgs = claudeBlockedArgs;
const BlockedArgs codexBlockedArgs = {{"--listen", blockedWithValue}};
const BlockedArgs opencodeBlockedArgs = {
    {"--dangerously-skip-permissions", blockedStandalone},
    {"--format", blockedWithValue},
    {"--dir", blockedWithValue},
    {"--variant", blockedWithValue},
};
// The lookup compares whole text, so a bare word such as acp can be blocked just like a dashed
// flag.
const BlockedArgs hermesBlockedArgs = {{"acp", blockedStandalone}};
const BlockedArgs kimiBlockedArgs = {{"acp", blockedStandalone}};
const BlockedArgs kiroBlockedArgs = {
    {"acp", blockedStandalone},
    {"-a", blockedStandalone},
    {"--trust-all-tools", blockedStandalone},
    {"--trust-tools", blockedWithValue},
};
const BlockedArgs copilotBlockedArgs = {
    {"-p", blockedWithValue},           {"--output-format", blockedWithValue}, {"--resume", blockedWithValue},
    {"--allow-all", blockedStandalone}, {"--allow-all-tools", blockedStandalone}, {"--allow-all-paths", blockedStandalone},
    {"--allow-all-urls", blockedStandalone}, {"--yolo", blockedStandalone},   {"--no-ask-user", blockedStandalone},
    {"--acp", blockedStandalone},
};
const BlockedArgs cursorBlockedArgs = {
    {"-p", blockedStandalone},
    {"--yolo", blockedStandalone},
    {"--output-format", blockedWithValue},
};
const BlockedArgs geminiBlockedArgs = {
    {"-p", blockedWithValue},
    {"-o", blockedWithValue},
    {"--yolo", blockedStandalone},
};
const BlockedArgs piBlockedArgs = {
    {"-p", blockedStandalone},
    {"--print", blockedStandalone},
    {"--mode", blockedWithValue},
    {"--session", blockedWithValue},
};
const BlockedArgs openclawBlockedArgs = {
    {"--local", blockedStandalone},       {"--json", blockedStandalone},   {"--session-id", blockedWithValue},
    {"--message", blockedWithValue},      {"--model", blockedWithValue},   {"--system-prompt", blockedWithValue},
};
const BlockedArgs antigravityBlockedArgs = {
    {"-p", blockedWithValue},
    {"--print", blockedWithValue},
    {"--prompt", blockedWithValue},
    {"--conversation", blockedWithValue},
    {"--model", blockedWithValue},
    {"--print-timeout", blockedWithValue},
    {"--log-file", blockedWithValue},
    {"-i", blockedStandalone},
    {"--prompt-interactive", blockedStandalone},
    {"-c", blockedStandalone},
    {"--continue", blockedStandalone},
    {"--dangerously-skip-permissions", blockedStandalone},
};

namespace {

bool isQuote(char c) { return c == '\'' || c == '"'; }

// The length check keeps a lone quote from pairing with itself, which would make the size() - 2 in
// the callers wrap around.
bool quotedPair(std::string_view s) { return s.size() >= 2 && isQuote(s.front()) && s.front() == s.back(); }

// The flag part of an argument: the text before the first "=" when that
// stands at position 1 or later, else the whole argument.
std::string_view flagPart(std::string_view arg) {
  // "--dir=/x" gives "--dir", while "=x" has no name before the sign and stays whole.
  std::size_t eq = arg.find('=');
  return eq != std::string_view::npos && eq >= 1 ? arg.substr(0, eq) : arg;
}

// Only CLAUDECODE and its underscore prefix match as a family; the CLAUDE_CODE_ names are matched
// one by one, so others with that prefix pass through.
bool filteredEnvKey(std::string_view key) {
  return key == "CLAUDECODE" || key.starts_with("CLAUDECODE_") || key == "CLAUDE_CODE_ENTRYPOINT" ||
         key == "CLAUDE_CODE_EXECPATH" || key == "CLAUDE_CODE_SESSION_ID" || key == "CLAUDE_CODE_SSE_PORT";
}

}  // namespace

// LookPath serves only as a check: the name is returned as configured, not the path that was
// found. The error keeps the cause wrapped.
base::Result<std::string> resolveProgram(const Config& cfg, std::string_view default_program,
                                         std::string_view label) {
  std::string program = cfg.ExecutablePath.empty() ? std::string(default_program) : cfg.ExecutablePath;
  if (auto found = LookPath(program); !found) {
    const base::Error& cause = found.error();
    return base::Fail(base::Error::Wrapped(
        fmt::format("{} executable not found at {}: {}", label, base::Quote(program), cause.text()), cause));
  }
  return program;
}

// Removes one layer of matching quotes and leaves anything inside untouched: --model="x" becomes
// --model=x, and 'a b' becomes a b. For a dashed argument with "=", only the value is examined.
std::string unshellQuoteArg(std::string_view arg) {
  std::size_t eq = arg.find('=');
  if (!arg.empty() && arg.front() == '-' && eq != std::string_view::npos && eq >= 1) {
    std::string_view value = arg.substr(eq + 1);
    if (quotedPair(value)) {
      std::string out(arg.substr(0, eq + 1));
      out.append(value.substr(1, value.size() - 2));
      return out;
    }
    return std::string(arg);
  }
  if (quotedPair(arg)) return std::string(arg.substr(1, arg.size() - 2));
  return std::string(arg);
}

std::vector<std::string> filterCustomArgs(const std::vector<std::string>& args, const BlockedArgs& table,
                                          const base::Logger& logger) {
  if (args.empty()) return args;
  std::vector<std::string> out;
  out.reserve(args.size());
  bool skip_value = false;
  for (const std::string& raw : args) {
    // The argument after a blocked flag goes unexamined, even if it looks like a flag itself.
    if (skip_value) {
      skip_value = false;
      continue;
    }
    // Unquoting comes before the lookup, so that a flag wrapped in quotes is still recognised.
    std::string arg = unshellQuoteArg(raw);
    // flag is a view into arg, so arg may be moved away only on the path that no longer needs
    // flag.
    std::string_view flag = flagPart(arg);
    auto it = table.find(flag);
    if (it == table.end()) {
      out.push_back(std::move(arg));
      continue;
    }
    logger.Warn("custom_args: blocked protocol-critical flag, skipping", {{"flag", flag}});
    // Equal sizes mean there was no "=value" part. "--listen x" therefore loses both arguments,
    // while "--listen=x" loses one and the next argument is kept.
    skip_value = it->second == blockedWithValue && flag.size() == arg.size();
  }
  return out;
}

// The filter applies to base only, so extra can still set a filtered name. Entries are appended,
// not replaced: a key in both appears twice, with the one from extra later.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const std::string& kv : base) {
    // Without "=" find returns npos, and the whole entry is taken as the key.
    std::string_view key = std::string_view(kv).substr(0, kv.find('='));
    if (!filteredEnvKey(key)) out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  return mergeEnv(own, extra);
}

// On success the file stays on disk and the caller gets its path, so removing it is up to the
// caller. After a failed write or close it is removed here.
base::Result<std::string> writeMcpConfigToTemp(std::string_view raw) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // One trailing slash is cut to avoid a double one in the path; a plain "/" is kept.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  constexpr std::string_view kSuffix = ".json";
  // mkostemps replaces the six X in place, so path must be writable, and the suffix length passed
  // below must match what follows them.
  std::string path = dir + "/vantrel-mcp-XXXXXX" + std::string(kSuffix);
  // mkostemps creates the file 0600; close-on-exec keeps it out of children
  // that other runs start meanwhile.
  int fd = ::mkostemps(path.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail("create mcp config temp file: createtemp {}/vantrel-mcp-*.json: {}", dir, ErrnoText(errno));
  }
  std::size_t off = 0;
  // write may take only part of the data, so the loop goes on from off. Empty input skips it and
  // leaves an empty file.
  while (off < raw.size()) {
    ssize_t n = ::write(fd, raw.data() + off, raw.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail("write mcp config temp file: write {}: {}", path, ErrnoText(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some write errors surface only at close, so a failure here also means the file cannot be
  // relied on.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::Fail("close mcp config temp file: close {}: {}", path, ErrnoText(e));
  }
  return path;
}

// Each chunk becomes one debug entry, however many lines it holds; a chunk of white space logs
// nothing. It reports success in either case.
base::Result<> logWriter::Write(std::string_view data) {
  std::string_view text = base::TrimSpace(data);
  if (!text.empty()) logger_.Debug(prefix_ + std::string(text));
  return {};
}

std::shared_ptr<logWriter> newLogWriter(base::Logger logger, std::string prefix) {
  return std::make_shared<logWriter>(std::move(logger), std::move(prefix));
}

base::Result<> stderrTail::Write(std::string_view data) {
  // The inner writer runs before the lock is taken, since mu_ is here for buf_. If it fails, its
  // error is returned and the chunk does not enter the tail.
  if (inner_) {
    if (auto r = inner_->Write(data); !r) return r;
  }
  std::lock_guard lock(mu_);
  // Cut on a character boundary, judged where the bytes before the cut are
  // still known: a tail that starts inside a character is not valid text.
  if (data.size() >= max_) {
    // A chunk this large fills the tail by itself, so the older content is dropped.
    buf_.assign(base::TailUTF8(data, max_));
  } else {
    buf_.append(data);
    // With max_ 4, "abc" followed by "def" makes six bytes; the first two go and "cdef" remains.
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - base::TailUTF8(buf_, max_).size());
  }
  return {};
}

// Works on a copy and leaves buf_ as it is, so it can be called while output is still arriving,
// and more than once.
std::string stderrTail::Tail() const {
  std::lock_guard lock(mu_);
  // The program may write any bytes; broken ones become U+FFFD so that the
  // text stays encodable.
  std::string valid = base::IsValidUTF8(buf_) ? buf_ : base::ToValidUTF8(buf_);
  return std::string(base::TrimSpace(valid));
}

// inner may be null; the tail is then kept without passing anything on.
std::shared_ptr<stderrTail> newStderrTail(std::shared_ptr<Writer> inner, std::size_t max) {
  return std::make_shared<stderrTail>(std::move(inner), max);
}

// An empty tail leaves the text unchanged. Otherwise "exit 1" with label "codex" and tail "boom"
// gives "exit 1; codex stderr: boom".
std::string withAgentStderr(std::string_view text, std::string_view label, std::string_view tail) {
  if (tail.empty()) return std::string(text);
  return fmt::format("{}; {} stderr: {}", text, label, tail);
}

// The outcome is dropped on purpose: the caller does not learn whether the queue took the message,
// so this suits only messages a run can do without.
void trySend(MessageQueue& messages, Message m) { (void)messages.TrySend(std::move(m)); }

}  // namespace corvane::agent
