// The child-process layer every agent driver runs its program with.
//
// A `Child` owns one started program: its pipes, the copy of outputs handed
// to a `Writer`, and the kill when the run's context ends. It is move-only;
// destroying a child that still runs kills it (SIGKILL) and reaps it.
//
// Each program starts in a process group of its own, and every kill goes to
// the whole group: what the program started (a shell's children, a helper
// left in the background) ends with it. A process that moves itself to
// another group or session escapes this.
//
// Once the program has exited, its outputs get the stop plan's pipe grace:
// a background process that keeps standard output or error open can delay
// the end of reading by that long at most. When the grace ends the group is
// killed; `ReadStdout` then reports the end of the output, and `Wait` stops
// the copies.
//
// Descriptors are never closed under a thread that may be blocked on them:
// every parent-side pipe end is non-blocking, waits go through poll() with a
// wake-up pipe, and "closing" from another thread (CloseStdin,
// InterruptStdout) wakes the waiter, which gives up; the descriptor itself is
// closed by its owner. Every pipe end is close-on-exec, so a run's child
// never inherits another run's pipes, and SIGPIPE is ignored process-wide
// once the first child starts (a write to a dead child's stdin fails with
// "broken pipe" instead of ending the gateway).
//
//   Child child(Command{"claude", args, cwd, env});
//   if (auto r = child.StdoutPipe(); !r) ...
//   child.SetStderr(tail);
//   if (auto r = child.Start(run_ctx, cfg.Stop); !r) ...
//   ... ReadStdout (through a LineReader) / WriteStdin on the run's tasks;
//   ... after a line too long: DiscardStdout ...
//   auto status = child.Wait();   // "exit status 1", "signal: killed"
//
// At the end of the process, KillAllChildren ends every program still
// running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"
#include "server/pkg/base/fs.h"

namespace corvane::agent {

// A byte sink. `Write` takes the whole chunk or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual base::Result<> Write(std::string_view data) = 0;
};

using base::ErrnoText;

// The search-path lookup of a program. A name holding "/" is checked as a
// path; any other name is tried in each directory of `search_path`
// (":"-separated, an empty entry meaning "."), the first executable file (not
// a directory; executable for the effective user) winning. Errors (code
// kNotFound): `exec: "x": executable file not found in $PATH`,
// `exec: "./x": stat ./x: no such file or directory`, `exec: "/d": is a
// directory`, `exec: "./x": permission denied`, and for a program found only
// through a relative directory `exec: "x": cannot run executable found
// relative to current directory`. Returns the path found.
[[nodiscard]] base::Result<std::string> LookPath(std::string_view file, std::string_view search_path);
// Same, on the gateway's own $PATH.
[[nodiscard]] base::Result<std::string> LookPath(std::string_view file);

// The gateway's own environment, as KEY=VALUE entries.
[[nodiscard]] std::vector<std::string> CurrentEnviron();

struct Command {
  std::string program;            // as configured; argv[0]. A name without "/" is looked up.
  std::vector<std::string> args;  // the arguments after argv[0]; passed to exec as a list
  std::string dir;                // working directory; empty: the gateway's own
  // KEY=VALUE entries; when a key occurs twice the child gets the last value.
  // nullopt: the gateway's own environment.
  std::optional<std::vector<std::string>> env;
  // The search path used to find `program`; nullopt: the gateway's $PATH.
  std::optional<std::string> search_path;
};

// How a child is brought to its end. The child's process group is killed
// (SIGKILL) at once when the context given to Start ends.
struct StopPlan {
  // Once the child has exited, its outputs may stay open for at most this
  // long, counted from the exit or the end of the context, whichever came
  // first: reading stdout (ReadStdout) and the copies (SetStdout/SetStderr)
  // then stop and the process group is killed. A background process that
  // keeps a pipe open therefore holds the run up by this much at most.
  std::chrono::milliseconds pipe_grace{10'000};
  // How long a driver that ends its program by closing standard input waits
  // for it to exit before it kills the group.
  std::chrono::milliseconds stdin_close_wait{10'000};
};

// What `Wait` reports when the grace had to cut the copy of a child that
// exited with status 0.
inline constexpr std::string_view kWaitDelayExpired = "exec: WaitDelay expired before I/O complete";

// The pipe grace of short probe commands (a version, a help text, a model
// listing), whose callers wait for them.
inline constexpr std::chrono::milliseconds kProbePipeGrace{1000};

// How `Child::Capture` runs a program and what it keeps of its output.
struct CaptureOptions {
  // Where standard error goes.
  enum class Stderr {
    kDiscard,   // the null device
    kApart,     // Captured::err
    kTogether,  // into Captured::out, interleaved as the pipes deliver
  };

  // > 0: the program is killed after this long (inside the caller's
  // context, which bounds it in any case).
  base::Clock::duration limit{0};
  // How long the outputs may stay open after the program exited or was
  // killed: a helper in the background that holds a pipe must not hold up
  // the caller.
  std::chrono::milliseconds pipe_grace = kProbePipeGrace;
  Stderr stderr_mode = Stderr::kDiscard;
  // > 0: an output keeps its lines of up to this many bytes (without the
  // "\n"); a longer line ends what is kept of that output, the lines before
  // it stay. The rest is still read, so the program never blocks.
  std::size_t max_line = 0;
};

// What a captured run left.
struct Captured {
  std::string out;  // standard output (and standard error with kTogether)
  std::string err;  // standard error with kApart
  // The failure to start (lookup, fork/exec) or the wait's error ("exit
  // status 1", "signal: killed" after the limit or the context's end).
  base::Result<> status;
};

class Child {
 public:
  // An empty child: nothing to start, wait for or kill.
  Child();
  // A prepared child; nothing runs until Start.
  explicit Child(Command cmd);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a child that was started and not waited for, reaps it, stops the
  // copies and closes every descriptor. No other thread may be using the child.
  ~Child();

  // Before Start. Without any of these the stream is the null device.
  // Errors read like "pipe2: too many open files".
  [[nodiscard]] base::Result<> StdinPipe();   // the caller writes (WriteStdin)
  [[nodiscard]] base::Result<> StdoutPipe();  // the caller reads (ReadStdout)
  // The stream is copied into `w` on the child's own copy thread; a failing
  // write stops the passing on (the rest is read and dropped).
  [[nodiscard]] base::Result<> SetStdout(std::shared_ptr<Writer> w);
  [[nodiscard]] base::Result<> SetStderr(std::shared_ptr<Writer> w);

  // Looks the program up and starts it in a new process group, bound to
  // `ctx`. Fails with the context's error when `ctx` has ended already, with
  // the lookup error, "chdir <dir>: <cause>", "fork/exec <path>: <cause>", or
  // kChildrenStopped once KillAllChildren was called.
  [[nodiscard]] base::Result<> Start(const base::Context& ctx, StopPlan plan = {});

  [[nodiscard]] bool Started() const;
  // The child's process id, which is also its process group id; -1 before
  // Start.
  [[nodiscard]] int Pid() const;

  // Writes all of `data`; concurrent writers never interleave. Safe from any
  // thread. Fails with "write |1: file already closed" once CloseStdin was
  // called (also while the write waits for room), and "write |1: broken pipe"
  // when the child has closed its end.
  [[nodiscard]] base::Result<> WriteStdin(std::string_view data);
  // Closes the child's standard input once, whoever asks first; a write that
  // waits is woken and fails. Safe from any thread, never blocks for long.
  void CloseStdin();

  // Reads what is there (waiting for at least one byte); 0 at the end of the
  // output. The end also comes at the end of the pipe grace after the
  // child's exit (the group is killed, what the pipe still holds is read),
  // even while a background process holds the pipe open. For one reading
  // thread, which calls Wait only after reading has ended. After
  // InterruptStdout it fails with "read |0: file already closed".
  [[nodiscard]] base::Result<std::size_t> ReadStdout(char* buf, std::size_t n);
  // Reads and drops the rest of stdout until its end (as ReadStdout sees
  // it) or an interrupt, so that a program still writing is never stuck on
  // a full pipe. For the reading thread, after it stopped taking lines.
  void DiscardStdout();
  // Ends reading: a read that waits is woken. Safe from any thread.
  void InterruptStdout();

  // SIGKILL to the child's process group, unless the child has been reaped
  // already. Safe from any thread.
  void Kill();

  // Runs a prepared child to its end and returns its output: no shell, the
  // command's environment and directory, standard input from the null
  // device. For a child with no pipe or copy set and not started; blocks
  // until the program and its outputs are done (the limit, the caller's
  // context and the pipe grace bound that).
  [[nodiscard]] Captured Capture(const base::Context& ctx, const CaptureOptions& opts);

  // Waits for the child to exit, then for the copied outputs (bounded by the
  // stop plan's grace; a cut kills the group), then reaps the child and
  // closes stdin. No error for exit status 0;
  // otherwise the status text ("exit status 3", "signal: killed"), or
  // kWaitDelayExpired when the grace cut the copy of a child that exited with
  // status 0. Called once, by one thread; later calls repeat the answer.
  [[nodiscard]] base::Result<> Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What Start fails with once KillAllChildren was called.
inline constexpr std::string_view kChildrenStopped = "exec: child processes are being stopped";

// Kills (SIGKILL) the process group of every child started here and not yet
// reaped, and makes every later Start fail with kChildrenStopped. For the end
// of the process: no program started through this layer outlives it. Safe
// from any thread.
void KillAllChildren();

// Splits a byte stream into lines: a line ends at "\n" and a "\r" before it
// is dropped; a last line without "\n" counts.
// The buffer starts at `initial` bytes and grows up to `max_line`; a longer
// line fails with "line exceeds <max_line> bytes" (code kInvalidArgument,
// TooLong() true). A driver reports it as "read <label> output: <cause>".
// Every line handed out is followed by at least kPadding readable bytes of
// the buffer, so that a parser that reads ahead in blocks may take it as is.
class LineReader {
 public:
  static constexpr std::size_t kPadding = 64;

  // Reads into the buffer; 0 means the end of the stream.
  using ReadFn = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;

  LineReader(ReadFn read, std::size_t initial, std::size_t max_line);

  // The next line (valid until the next call), nullopt at the end of the
  // stream, or the read error. After an error or the end it keeps answering
  // the same.
  [[nodiscard]] base::Result<std::optional<std::string_view>> Next();

  // Whether reading ended at a line longer than `max_line`.
  [[nodiscard]] bool TooLong() const { return too_long_; }

 private:
  ReadFn read_;
  std::size_t max_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t start_ = 0;    // first unread byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  bool eof_ = false;
  bool too_long_ = false;
  std::optional<base::Error> err_;
};

}  // namespace corvane::agent
