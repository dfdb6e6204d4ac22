/*
 * Supplies the steps that agent drivers share around a child process. Before a start, the program
 * is looked up, custom arguments are unquoted and checked against a driver's table of blocked
 * flags, and the environment is merged. During a run, a context bounds its time, stdout is read
 * line by line with messages queued in batches, and stderr is logged while its end is kept for
 * error texts. The helpers hold no common state; only the kept stderr tail is guarded by a mutex.
 * Temp files made here are handed over by path, and deleting them is left to the caller.
 */
#include "server/pkg/agent/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <re2/re2.h>

#include "server/pkg/base/json.h"
#include "server/pkg/base/quote.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {

using enum BlockedArgMode;

// The mode tells FilterCustomArgs whether the next argument belongs to the flag. Marked wrongly, a
// flag would leave its value behind as a stray argument or swallow an unrelated one.
const BlockedArgs kClaudeBlockedArgs = {
    {"-p", kStandalone},
    {"--output-format", kWithValue},
    {"--input-format", kWithValue},
    {"--permission-mode", kWithValue},
    {"--mcp-config", kWithValue},
    {"--effort", kWithValue},
};
// A copy made during static initialization, so it must stay below kClaudeBlockedArgs in the same
// file; above it, it would copy a map not yet built.
const BlockedArgs kCodebuddyBlockedArgs = kClaudeBlockedArgs;
const BlockedArgs kCodexBlockedArgs = {{"--listen", kWithValue}};
const BlockedArgs kOpencodeBlockedArgs = {
    {"--dangerously-skip-permissions", kStandalone},
    {"--format", kWithValue},
    {"--dir", kWithValue},
    {"--variant", kWithValue},
};
// A subcommand and not a dash flag; the lookup treats it alike and drops any argument that is
// exactly "acp", unless it is skipped as a blocked flag's value.
const BlockedArgs kHermesBlockedArgs = {{"acp", kStandalone}};
const BlockedArgs kKimiBlockedArgs = {{"acp", kStandalone}};
const BlockedArgs kKiroBlockedArgs = {
    {"acp", kStandalone},
    {"-a", kStandalone},
    {"--trust-all-tools", kStandalone},
    {"--trust-tools", kWithValue},
};
const BlockedArgs kCopilotBlockedArgs = {
    {"-p", kWithValue},
    {"--output-format", kWithValue},
    {"--resume", kWithValue},
    {"--allow-all", kStandalone},
    {"--allow-all-tools", kStandalone},
    {"--allow-all-paths", kStandalone},
    {"--allow-all-urls", kStandalone},
    {"--yolo", kStandalone},
    {"--no-ask-user", kStandalone},
    {"--acp", kStandalone},
};
// `-p` stands alone here, unlike in the Copilot table: from `-p hello` only `-p` is removed and
// "hello" stays.
const BlockedArgs kCursorBlockedArgs = {
    {"-p", kStandalone},
    {"--yolo", kStandalone},
    {"--output-format", kWithValue},
};
const BlockedArgs kGeminiBlockedArgs = {
    {"-p", kWithValue},
    {"-o", kWithValue},
    {"--yolo", kStandalone},
};
const BlockedArgs kPiBlockedArgs = {
    {"-p", kStandalone},
    {"--print", kStandalone},
    {"--mode", kWithValue},
    {"--session", kWithValue},
};
const BlockedArgs kOpenclawBlockedArgs = {
    {"--local", kStandalone},  {"--json", kStandalone}, {"--session-id", kWithValue},
    {"--message", kWithValue}, {"--model", kWithValue}, {"--system-prompt", kWithValue},
};
// The lookup is by exact name, so the short and the long spelling of a flag each need an entry.
const BlockedArgs kAntigravityBlockedArgs = {
    {"-p", kWithValue},
    {"--print", kWithValue},
    {"--prompt", kWithValue},
    {"--conversation", kWithValue},
    {"--model", kWithValue},
    {"--print-timeout", kWithValue},
    {"--log-file", kWithValue},
    {"-i", kStandalone},
    {"--prompt-interactive", kStandalone},
    {"-c", kStandalone},
    {"--continue", kStandalone},
    {"--dangerously-skip-permissions", kStandalone},
};

namespace {

// Three dot-separated numbers, optionally after a "v", anywhere in a line.
const re2::RE2 versionRe(R"(v?(\d+)\.(\d+)\.(\d+))");

bool isQuote(char c) { return c == '\'' || c == '"'; }

// The size check keeps front() off an empty text and stops a single quote character from counting
// as both ends of a pair.
bool quotedPair(std::string_view s) { return s.size() >= 2 && isQuote(s.front()) && s.front() == s.back(); }

// The flag part of an argument: the text before the first "=" when that
// stands at position 1 or later, else the whole argument.
std::string_view flagPart(std::string_view arg) {
  // "--format=json" gives "--format", while "=x" stays whole. The result is a view into `arg`.
  std::size_t eq = arg.find('=');
  return eq != std::string_view::npos && eq >= 1 ? arg.substr(0, eq) : arg;
}

// Only "CLAUDECODE_" is matched as a prefix. The CLAUDE_CODE_ names are matched in full, so other
// variables that start that way are passed on.
bool filteredEnvKey(std::string_view key) {
  return key == "CLAUDECODE" || key.starts_with("CLAUDECODE_") || key == "CLAUDE_CODE_ENTRYPOINT" ||
         key == "CLAUDE_CODE_EXECPATH" || key == "CLAUDE_CODE_SESSION_ID" || key == "CLAUDE_CODE_SSE_PORT";
}

}  // namespace

// A zero or negative timeout means no deadline of its own, only cancellation.
std::pair<base::Context, base::CancelFunc> RunContext(const base::Context& parent, base::Duration timeout) {
  if (timeout > base::Duration::zero()) {
    const auto now = base::Clock::now();
    // Compared with the time left on the clock, because now + timeout would overflow for a huge
    // value; such a timeout is treated as none.
    if (timeout < base::Clock::time_point::max() - now) return base::WithDeadline(parent, now + timeout);
  }
  return base::WithCancel(parent);
}

bool DeadlinePassed(const base::Context& run_ctx) {
  auto err = run_ctx.Err();
  return err && err->Is(base::ErrorCode::kDeadlineExceeded);
}

std::optional<std::pair<std::string, std::string>> RunContextEnded(const base::Context& run_ctx, std::string_view label,
                                                                   base::Duration timeout) {
  // Asked first, since a context past its deadline is done as well and would otherwise be reported
  // as "aborted".
  if (DeadlinePassed(run_ctx)) {
    return std::pair<std::string, std::string>(
        "timeout", fmt::format("{} timed out after {}", label, base::FormatDuration(timeout)));
  }
  if (run_ctx.Done()) return std::pair<std::string, std::string>("aborted", "execution cancelled");
  return std::nullopt;
}

// Returns the whole trimmed line and not just the number: "loading\ntool v1.2.3 (abc)\n" gives
// "tool v1.2.3 (abc)". Without a match the entire text comes back trimmed.
std::string ExtractVersionLine(std::string_view text) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        base::TrimSpace(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && re2::RE2::PartialMatch(line, versionRe)) return std::string(line);
    // Tested after the match, so a last line without a newline is still examined.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(base::TrimSpace(text));
}

// A configured path that cannot be found is an error; the default program is not tried instead. On
// success the name comes back as it was given, not the location LookPath found.
base::Result<std::string> ResolveProgram(const Config& cfg, std::string_view default_program, std::string_view label) {
  std::string program = cfg.ExecutablePath.empty() ? std::string(default_program) : cfg.ExecutablePath;
  if (auto found = LookPath(program); !found) {
    const base::Error& cause = found.error();
    return base::Fail(base::Error::Wrapped(
        fmt::format("{} executable not found at {}: {}", label, base::Quote(program), cause.text()), cause));
  }
  return program;
}

// Strips one matching outer pair of quotes, which no shell will remove: `--model="a b"` becomes
// `--model=a b` and `'x'` becomes `x`. Unequal quotes, as in `--model="a'`, stay as they are.
std::string UnshellQuoteArg(std::string_view arg) {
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

// With kCopilotBlockedArgs, both `--resume abc --foo` and `--resume=abc --foo` leave only `--foo`.
// Arguments that are kept come out unquoted, in their order.
std::vector<std::string> FilterCustomArgs(const std::vector<std::string>& args, const BlockedArgs& table,
                                          const base::Logger& logger) {
  if (args.empty()) return args;
  std::vector<std::string> out;
  out.reserve(args.size());
  bool skip_value = false;
  for (const std::string& raw : args) {
    // The argument after a blocked flag is its value and is dropped unseen, even if it looks like
    // a flag.
    if (skip_value) {
      skip_value = false;
      continue;
    }
    std::string arg = UnshellQuoteArg(raw);
    // A view into `arg`, so it must not be used after `arg` has been moved into `out`.
    std::string_view flag = flagPart(arg);
    auto it = table.find(flag);
    if (it == table.end()) {
      out.push_back(std::move(arg));
      continue;
    }
    logger.Warn("custom_args: blocked protocol-critical flag, skipping", {{"flag", flag}});
    // Equal sizes mean the argument had no "=value" part, so its value is the next argument. For
    // `--resume=abc` nothing more is skipped.
    skip_value = it->second == BlockedArgMode::kWithValue && flag.size() == arg.size();
  }
  return out;
}

// The filter applies to `base` alone; `extra` is appended unfiltered, so a caller can still set
// one of the filtered names on purpose.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const std::string& kv : base) {
    // For an entry without "=", find returns npos and the key is the whole entry.
    std::string_view key = std::string_view(kv).substr(0, kv.find('='));
    if (!filteredEnvKey(key)) out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  return MergeEnv(CurrentEnviron(), extra);
}

// An empty TMPDIR counts as unset. One trailing slash is cut so that joined paths have no double
// slash, but "/" itself is kept.
std::string SystemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

namespace {

// There is no destructor: whoever receives it must close `fd` and, on failure, unlink `path`.
struct tempFile {
  int fd;
  std::string path;
};

// Creates "<dir>/<prefix>XXXXXX<suffix>" mode 0600, close-on-exec (so that
// children other runs start meanwhile never hold it).
base::Result<tempFile> openTempFile(std::string_view prefix, std::string_view suffix) {
  const std::string dir = SystemTempDir();
  std::string path = fmt::format("{}/{}XXXXXX{}", dir, prefix, suffix);
  // Overwrites the six X in `path` itself with the chosen name; the suffix length tells the call
  // where they stand.
  int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::Fail("createtemp {}/{}*{}: {}", dir, prefix, suffix, ErrnoText(errno));
  return tempFile{fd, std::move(path)};
}

}  // namespace

// The file exists, empty and closed, when the path is returned.
base::Result<std::string> CreateTempFile(std::string_view prefix, std::string_view suffix) {
  auto f = openTempFile(prefix, suffix);
  if (!f) return base::Fail(f.error());
  if (::close(f->fd) != 0) {
    // Saved before unlink, which may change errno.
    int e = errno;
    ::unlink(f->path.c_str());
    return base::Fail("close {}: {}", f->path, ErrnoText(e));
  }
  return std::move(f->path);
}

// Returns the path of a complete file; after a failed write or close the partial file is removed.
base::Result<std::string> WriteMcpConfigToTemp(std::string_view raw) {
  auto f = openTempFile("vantrel-mcp-", ".json");
  if (!f) return base::Fail(f.error().Wrap("create mcp config temp file"));
  const int fd = f->fd;
  const std::string& path = f->path;
  std::size_t off = 0;
  while (off < raw.size()) {
    ssize_t n = ::write(fd, raw.data() + off, raw.size() - off);
    // A signal before any byte was written is no failure, so the write is tried again. A short
    // write only advances `off`, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail("write mcp config temp file: write {}: {}", path, ErrnoText(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as written.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::Fail("close mcp config temp file: close {}: {}", path, ErrnoText(e));
  }
  return path;
}

// Only the pipe grace of `plan` is used. Output captured before a failure is dropped, and the
// caller gets just the error.
base::Result<std::string> RunProbe(const base::Context& ctx, Command cmd, bool with_stderr, StopPlan plan) {
  Captured got = Child(std::move(cmd))
                     .Capture(ctx, CaptureOptions{.pipe_grace = plan.pipe_grace,
                                                  .stderr_mode = with_stderr ? CaptureOptions::Stderr::kTogether
                                                                             : CaptureOptions::Stderr::kDiscard});
  if (!got.status) return base::Fail(got.status.error());
  return std::move(got.out);
}

// Logs each chunk as it arrives, so an entry may hold several lines or part of one. Blank chunks
// are skipped.
base::Result<> LogWriter::Write(std::string_view data) {
  std::string_view text = base::TrimSpace(data);
  if (!text.empty()) logger_.Debug(prefix_ + std::string(text));
  return {};
}

std::shared_ptr<LogWriter> NewLogWriter(base::Logger logger, std::string prefix) {
  return std::make_shared<LogWriter>(std::move(logger), std::move(prefix));
}

// The inner writer gets the full chunk first, outside the lock; if it fails, the tail does not
// take the chunk.
base::Result<> StderrTail::Write(std::string_view data) {
  if (inner_) {
    if (auto r = inner_->Write(data); !r) return r;
  }
  std::lock_guard lock(mu_);
  // Cut on a character boundary, judged where the bytes before the cut are
  // still known: a tail that starts inside a character is not valid text.
  if (data.size() >= max_) {
    buf_.assign(base::TailUTF8(data, max_));
  } else {
    buf_.append(data);
    // With a limit of 10, 8 bytes kept and 5 new ones make 13, so 3 are erased from the front, or
    // 4 if that cut would split a two-byte character.
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - base::TailUTF8(buf_, max_).size());
  }
  return {};
}

// Works on a copy, so the kept bytes stay raw: a character whose end arrives in a later chunk is
// not spoiled by an early call.
std::string StderrTail::Tail() const {
  std::lock_guard lock(mu_);
  // The program may write any bytes; broken ones become U+FFFD so that the
  // text stays encodable.
  std::string valid = base::IsValidUTF8(buf_) ? buf_ : base::ToValidUTF8(buf_);
  return std::string(base::TrimSpace(valid));
}

std::shared_ptr<StderrTail> NewStderrTail(std::shared_ptr<Writer> inner, std::size_t max) {
  return std::make_shared<StderrTail>(std::move(inner), max);
}

// "failed" with label "copilot" and tail "no network" gives "failed; copilot stderr: no network";
// an empty tail adds nothing.
std::string WithAgentStderr(std::string_view text, std::string_view label, std::string_view tail) {
  if (tail.empty()) return std::string(text);
  return fmt::format("{}; {} stderr: {}", text, label, tail);
}

void TrySend(MessageQueue& messages, Message m) { (void)messages.TrySend(std::move(m)); }

// Returns how many messages did not fit: 5 in the batch and 3 queued gives 2. The batch is emptied
// either way, so dropped messages are not tried again.
std::size_t TrySendBatch(MessageQueue& messages, std::vector<Message>& batch) {
  if (batch.empty()) return 0;
  const std::size_t queued = messages.TrySendEach(batch.begin(), batch.end());
  const std::size_t dropped = batch.size() - queued;
  batch.clear();
  return dropped;
}

// Expects `handle` to append its messages to `batch`. Returns true when reading stopped at a line
// over kLineMax.
bool ReadLinesInBatches(Child& child, MessageQueue& messages, std::vector<Message>& batch,
                        const std::function<void(std::string_view)>& handle) {
  LineReader lines(
      [&](char* buf, std::size_t n) {
        // Flushed before each read because the read may block; messages of lines already handled
        // would otherwise wait for the child's next output.
        TrySendBatch(messages, batch);
        return child.ReadStdout(buf, n);
      },
      kLineBufferStart, kLineMax);
  for (;;) {
    auto next = lines.Next();
    // The end of the stream and a read error both just stop the loop.
    if (!next || !*next) break;
    if (std::string_view line = base::TrimSpace(**next); !line.empty()) handle(line);
  }
  // Covers messages added after the last read began.
  TrySendBatch(messages, batch);
  return lines.TooLong();
}

}  // namespace corvane::agent
