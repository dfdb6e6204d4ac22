/*
 * Runs the child-process wrapper against real programs, mostly small shell scripts, and checks
 * what a caller sees: found paths, exact arguments, pipe data, error texts and the fate of the
 * process group. A typical case sets up pipes on a Child, calls Start, works with the pipes and
 * then calls Wait; pipes have to be requested before Start. Tests of blocking calls put the read
 * or write on a second thread and watch it through atomics. Several cases also compare descriptor
 * or process counts taken before and after. The last part feeds LineReader from canned chunks,
 * without a process.
 */
#include "server/pkg/agent/child.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/task_testing.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::Drained;
using ::testing::HasSubstr;
using testing::TempDir;

// Collects a copied output.
class Collector final : public Writer {
 public:
  // Takes the lock because a child's output is copied on a task of its own while the test may be
  // calling text().
  base::Result<> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  // Returns a copy made under the lock, so the result stays valid while further writes grow the
  // buffer.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Everything the child writes on stdout, until the end of the output.
std::string ReadAll(Child& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.ReadStdout(buf, sizeof buf);
    // An error ends the loop just as the end of output does. The watchdog in the descriptor test
    // depends on this: an interrupted read makes ReadAll return what came so far, and the caller
    // has to find out by other means that it was cut short.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Builds a shell command whose extra arguments start at $1. The word after the script becomes $0,
// so Sh(s, {"x"}) runs /bin/sh -c s sh x; without that filler "x" would land in $0.
Command Sh(const std::string& script, std::vector<std::string> extra = {}) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script, "sh"};
  for (auto& a : extra) cmd.args.push_back(std::move(a));
  return cmd;
}

// A bare name is looked up in the given search path, while a name with a slash is taken as it
// stands, which is why those rows pass an empty path. In a search, an unsuitable entry such as a
// directory or a plain file reads as not found; named directly, the same entries get their
// specific reason.
TEST(LookPath, PathsSearchPathAndErrors) {
  TempDir dir;
  const std::string prog = dir.Script("prog", "exit 0\n");
  const std::string plain = dir.File("plain", "data");
  ::mkdir(dir.At("sub").c_str(), 0755);
  struct Case {
    std::string file;
    std::string path;
    std::string want;  // the path found, or the error text
    bool ok;
  } cases[] = {
      {"prog", dir.path(), prog, true},
      {"prog", "/nonexistent:" + dir.path() + "/", prog, true},
      {"missing", dir.path(), R"(exec: "missing": executable file not found in $PATH)", false},
      {"plain", dir.path(), R"(exec: "plain": executable file not found in $PATH)", false},
      {"sub", dir.path(), R"(exec: "sub": executable file not found in $PATH)", false},
      {"", dir.path(), R"(exec: "": executable file not found in $PATH)", false},
      {prog, "", prog, true},
      {plain, "", "exec: \"" + plain + "\": permission denied", false},
      {dir.At("nope"), "", "exec: \"" + dir.At("nope") + "\": stat " + dir.At("nope") + ": no such file or directory",
       false},
      {dir.At("sub"), "", "exec: \"" + dir.At("sub") + "\": is a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.path);
    auto got = LookPath(c.file, c.path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
      // The code is the same for each failing row, also for "permission denied" and "is a
      // directory"; the text alone tells them apart.
      EXPECT_EQ(got.error().code(), base::ErrorCode::kNotFound);
    }
  }
}

TEST(Child, ArgumentsEnvironmentAndDirectoryReachTheProgramAsGiven) {
  TempDir dir;
  // Brackets around each argument make empty and spaced ones visible in the output. The final "||
  // true" keeps the exit status at zero when grep finds nothing, so that Wait would still succeed.
  const std::string prog = dir.Script("show", R"SH(for a in "$@"; do printf '[%s]\n' "$a"; done
printf 'pwd=%s\n' "$(pwd)"
env | grep '^DUP=' || true
)SH");
  Command cmd;
  cmd.program = "show";
  // The program is found through this path and not through the PATH in cmd.env below, which does
  // not list the temporary directory.
  cmd.search_path = dir.path();
  // Nothing here may be interpreted: no shell sits between us and exec.
  cmd.args = {"a b", "'q'", "$HOME", "; echo pwned", "", "*", "\"x\""};
  cmd.dir = dir.path();
  // DUP is given twice and the program has to see the last value alone. PATH is included because
  // the script itself needs env and grep.
  cmd.env = std::vector<std::string>{"DUP=first", "PATH=/usr/bin:/bin", "DUP=last"};
  Child c(std::move(cmd));
  ASSERT_TRUE(c.StdoutPipe());
  ASSERT_TRUE(c.Start(base::Context::Background()));
  EXPECT_EQ(ReadAll(c), "[a b]\n['q']\n[$HOME]\n[; echo pwned]\n[]\n[*]\n[\"x\"]\npwd=" + dir.path() + "\nDUP=last\n");
  EXPECT_TRUE(c.Wait());
}

TEST(Child, StartFailures) {
  TempDir dir;
  const std::string plain = dir.File("plain", "data");
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the table is built, so the "context ended" row hands Start a context that is
  // already over.
  cancel();
  struct Case {
    std::string name;
    Command cmd;
    base::Context ctx;
    std::string want;
  } cases[] = {
      {"missing directory",
       [] {
         auto c = Sh("exit 0");
         c.dir = "/nonexistent-dir";
         return c;
       }(),
       base::Context::Background(), "chdir /nonexistent-dir: no such file or directory"},
      {"not executable", Command{plain, {}, "", std::nullopt, std::nullopt}, base::Context::Background(),
       "fork/exec " + plain + ": permission denied"},
      {"not on the search path", Command{"nothere", {}, "", std::nullopt, dir.path()}, base::Context::Background(),
       R"(exec: "nothere": executable file not found in $PATH)"},
      {"context ended", Sh("exit 0"), cancelled, "context canceled"},
  };
  // Taken by non-const reference because each row's command is moved into its Child.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the child exists. Both pipes are open when Start fails, so the count returns
    // to this value only if the failed child gives back both ends of each.
    const int fds = testing::OpenFdCount();
    {
      Child child(std::move(c.cmd));
      ASSERT_TRUE(child.StdoutPipe());
      ASSERT_TRUE(child.StdinPipe());
      auto got = child.Start(c.ctx);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_FALSE(child.Started());
    }
    // Checked outside the inner block, once the destructor has run.
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
  }
}

TEST(Child, InterruptWakesAReadBlockedOnAnotherThread) {
  // The read end stays open (the program holds its stdout and writes
  // nothing); only the wake-up can end the read.
  Child c(Sh("exec sleep 30"));
  ASSERT_TRUE(c.StdoutPipe());
  ASSERT_TRUE(c.Start(base::Context::Background()));
  std::atomic<bool> returned{false};
  std::atomic<int> tid{0};
  // A plain string is enough: the reader thread writes it, and the test looks at it after join().
  std::string err;
  std::thread reader([&] {
    tid = base::testing::ThreadID();
    char buf[16];
    auto n = c.ReadStdout(buf, sizeof buf);
    if (!n) err = n.error().text();
    returned = true;
  });
  // A non-zero thread id shows that the thread has begun and gives the next call something to
  // watch.
  EXPECT_TRUE(base::testing::Eventually([&] { return tid.load() != 0; }));
  // Without this wait the interrupt could come before the read has begun, and the test would not
  // cover waking a blocked call.
  EXPECT_TRUE(base::testing::WaitUntilBlocked(tid));
  EXPECT_FALSE(returned.load());
  c.InterruptStdout();
  EXPECT_TRUE(base::testing::Eventually([&] { return returned.load(); }));
  reader.join();
  // The woken read reports an error and not a length of zero, so a caller can tell an interruption
  // from the end of output.
  EXPECT_EQ(err, "read |0: file already closed");
  c.Kill();
  auto w = c.Wait();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "signal: killed");
}

TEST(Child, CloseStdinWakesAWriteBlockedOnAFullPipe) {
  Child c(Sh("exec sleep 30"));  // never reads its input
  ASSERT_TRUE(c.StdinPipe());
  ASSERT_TRUE(c.Start(base::Context::Background()));
  std::atomic<bool> returned{false};
  std::atomic<int> tid{0};
  std::string err;
  std::thread writer([&] {
    tid = base::testing::ThreadID();
    // 4 << 20 is 4,194,304 bytes, far more than the pipe takes, and sleep does not read its input,
    // so the write gets stuck part of the way.
    auto r = c.WriteStdin(std::string(4 << 20, 'x'));
    if (!r) err = r.error().text();
    returned = true;
  });
  EXPECT_TRUE(base::testing::Eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(base::testing::WaitUntilBlocked(tid));
  EXPECT_FALSE(returned.load());
  c.CloseStdin();
  EXPECT_TRUE(base::testing::Eventually([&] { return returned.load(); }));
  writer.join();
  EXPECT_EQ(err, "write |1: file already closed");
  // A write begun after the close gets the same error as the one that was interrupted by it.
  EXPECT_EQ(c.WriteStdin("more").error().text(), "write |1: file already closed");
  c.Kill();
  (void)c.Wait();
}

TEST(Child, WritingToAChildThatIsGoneFailsInsteadOfKillingUs) {
  Child c(Sh("exit 0"));
  ASSERT_TRUE(c.StdinPipe());
  ASSERT_TRUE(c.Start(base::Context::Background()));
  // More than a pipe holds: the write cannot finish before the child is gone.
  auto r = c.WriteStdin(std::string(2 << 20, 'x'));
  ASSERT_FALSE(r.has_value());
  // With the default action, SIGPIPE would end the test process at the write; here the broken pipe
  // has to come back as an ordinary error.
  EXPECT_EQ(r.error().text(), "write |1: broken pipe");
  // The program itself exited with 0, so the failed write does not turn into a failed Wait.
  EXPECT_TRUE(c.Wait());
}

// "n -> target" of every descriptor of a process.
std::set<std::string> FdTable(const std::string& proc_fd_dir) {
  std::set<std::string> out;
  // With the error code, a directory that cannot be opened gives an empty set instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc_fd_dir, ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // A descriptor may be closed between the listing and the link read; such an entry is skipped.
    // Number and target go together into the key, so a number reused for another file counts as a
    // different entry.
    if (!ec) out.insert(e.path().filename().string() + " -> " + target.string());
  }
  return out;
}

TEST(Child, PipesOfOneChildNeverLeakIntoAnother) {
  // What this process has before any pipe is made: the children may inherit
  // these from whoever started the test, and nothing else.
  const std::set<std::string> before = FdTable("/proc/self/fd");
  // A: cat, which ends only when its stdin closes and then closes its stdout.
  Child a(Command{"/bin/cat", {}, "", std::nullopt, std::nullopt});
  // With stdin, stdout and stderr all piped, A has one pipe of each kind that B could inherit by
  // mistake.
  ASSERT_TRUE(a.StdinPipe());
  ASSERT_TRUE(a.StdoutPipe());
  ASSERT_TRUE(a.SetStderr(std::make_shared<Collector>()));
  ASSERT_TRUE(a.Start(base::Context::Background()));
  // B starts while A's pipes are open and outlives A.
  Child b(Command{"/bin/sleep", {"30"}, "", std::nullopt, std::nullopt});
  ASSERT_TRUE(b.Start(base::Context::Background()));

  const std::string proc = "/proc/" + std::to_string(b.Pid()) + "/fd";
  ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(proc); }));
  // Right after the exec the loader still holds the libraries it is mapping
  // open for a moment; a leaked pipe stays for good, so the table is read
  // until it settles, and what it holds then is judged.
  std::vector<std::string> stray;
  const bool settled = base::testing::Eventually([&] {
    // Cleared on each attempt, so that the failure message names what the last look found and not
    // leftovers from earlier ones.
    stray.clear();
    for (const std::string& fd : FdTable(proc)) {
      // The space after the digit matters: "1 " matches descriptor 1 but not descriptor 10.
      const bool standard = fd.starts_with("0 ") || fd.starts_with("1 ") || fd.starts_with("2 ");
      // B was given no pipes, so its descriptors 0 to 2 must point to /dev/null. A higher one is
      // accepted if the same number with the same target was already open before the first pipe
      // was made.
      if (standard ? !fd.ends_with("/dev/null") : !before.contains(fd)) stray.push_back(fd);
    }
    return stray.empty();
  });
  EXPECT_TRUE(settled) << "B holds descriptors it was not meant to: " << ::testing::PrintToString(stray);

  ASSERT_TRUE(a.WriteStdin("ping\n"));
  a.CloseStdin();
  // If B held A's stdin or stdout, this would never end; the watchdog makes
  // the failure visible instead of hanging.
  auto [watchdog, stop] = base::WithTimeout(base::Context::Background(), 5s);
  // On a timeout this makes the blocked read fail, which ends ReadAll; the check of
  // watchdog.Done() then reports the hang as a failure.
  auto reg = watchdog.OnDone([&a] { a.InterruptStdout(); });
  EXPECT_EQ(ReadAll(a), "ping\n");
  EXPECT_FALSE(watchdog.Done());
  // The callback refers to the local child by reference, so it is withdrawn as soon as the read is
  // over.
  reg.Stop();
  stop();
  EXPECT_TRUE(a.Wait());
  b.Kill();
  (void)b.Wait();
}

TEST(Child, GraceCutsTheCopyWhenAGrandchildHoldsStderrAndEndsTheGroup) {
  testing::AdoptOrphans();
  // A clean exit whose copy had to be cut is reported as the expired delay. A non-zero exit status
  // takes precedence, so "exit 3" yields "exit status 3" although the copy was cut there too.
  struct Case {
    std::string name;
    std::string tail;
    std::string want;
  } cases[] = {
      {"clean exit", "exit 0", std::string(kWaitDelayExpired)},
      {"failed exit", "exit 3", "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The background sleep inherits stderr and keeps it open after sh exits.
    Child child(Sh("sleep 30 & echo started >&2; " + c.tail));
    auto err = std::make_shared<Collector>();
    ASSERT_TRUE(child.SetStderr(err));
    ASSERT_TRUE(child.Start(base::Context::Background(), StopPlan{200ms}));
    const auto start = std::chrono::steady_clock::now();
    auto w = child.Wait();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), c.want);
    // Five seconds lies well above the 200 ms grace and well below the 30 s for which the
    // background sleep would hold the pipe.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(err->text(), "started\n");
    // What held the pipe was killed with the group.
    EXPECT_TRUE(testing::GroupEnds(child.Pid()));
  }
}

TEST(Child, StdoutEndsAtTheGraceAfterTheExitWhileABackgroundProcessHoldsIt) {
  testing::AdoptOrphans();
  struct Case {
    std::string name;
    bool exit_first;  // the child is gone before the read that waits begins
  } cases[] = {{"exit before the read", true}, {"exit while a read waits", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = testing::OpenFdCount();
    const int children = testing::ChildProcessCount();
    TempDir dir;
    // The holder keeps stdout (only) open for 30 s after sh exits.
    Child child(Sh("echo result; sleep 30 2>/dev/null & echo $! > \"$1\"; read x; exit 0", {dir.At("holder")}));
    // The script stops at "read x" until its stdin closes, so the test decides with CloseStdin()
    // when the program exits.
    ASSERT_TRUE(child.StdinPipe());
    ASSERT_TRUE(child.StdoutPipe());
    ASSERT_TRUE(child.Start(base::Context::Background(), StopPlan{300ms}));
    if (c.exit_first) {
      child.CloseStdin();
      // The script writes this file after it has started the background sleep, so a non-empty file
      // shows that the holder exists.
      ASSERT_TRUE(base::testing::Eventually([&] { return !dir.Read("holder").empty(); }));
    }
    // Filled by the reader thread without a lock and compared after join().
    std::string out;
    std::atomic<bool> first{false}, ended{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        auto n = child.ReadStdout(buf, sizeof buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
        first = true;
      }
      ended = true;
    });
    // The first chunk has arrived, so in the second case the child is still running while the
    // reader goes back for more.
    ASSERT_TRUE(base::testing::Eventually([&] { return first.load(); }));
    if (!c.exit_first) child.CloseStdin();  // the reader waits for more meanwhile
    EXPECT_TRUE(base::testing::Eventually([&] { return ended.load(); }, 10s));
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the holder's 30 s
    EXPECT_EQ(out, "result\n");
    // The end of output stays; the program itself exited cleanly.
    char buf[16];
    // An error would become 99, so this accepts nothing but a clean end of zero bytes, even on a
    // repeated read.
    EXPECT_EQ(child.ReadStdout(buf, sizeof buf).value_or(99), 0u);
    EXPECT_TRUE(child.Wait());
    EXPECT_TRUE(testing::GroupEnds(child.Pid()));
    // Assigning an empty Child gives up the finished one here, so the counts below can be compared
    // within the same pass.
    child = Child();
    EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
    EXPECT_TRUE(testing::ChildCountReturnsTo(children)) << testing::ChildProcessCount() << " vs " << children;
  }
}

// Whether the process has exited and waits to be reaped.
bool Zombie(int pid) {
  const std::string stat = testing::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The line has the form "42 (sh) Z 1 ...". The name in parentheses may itself contain a closing
  // one, so the last is searched for, and the state letter follows it after a space.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

TEST(Child, WhatThePipeHoldsWhenTheGraceEndsIsStillRead) {
  testing::AdoptOrphans();
  // No grace at all: the first read comes after it has ended, with the
  // output in the pipe and a background process holding it open.
  Child child(Sh("head -c 30000 /dev/zero; sleep 30 & exit 0"));
  ASSERT_TRUE(child.StdoutPipe());
  ASSERT_TRUE(child.Start(base::Context::Background(), StopPlan{0ms}));
  // Watches the exit from outside, so no read or Wait has touched the child when the grace of zero
  // has already passed.
  ASSERT_TRUE(base::testing::Eventually([&] { return Zombie(child.Pid()); }));
  // The 30,000 bytes fit into a Linux pipe of the default size, so head can finish before anyone
  // reads and the whole output is waiting there.
  EXPECT_EQ(ReadAll(child), std::string(30000, '\0'));
  EXPECT_TRUE(child.Wait());
  EXPECT_TRUE(testing::GroupEnds(child.Pid()));
}

TEST(Child, CopyRunsToTheEndWhenNothingHoldsThePipe) {
  Child c(Sh("i=0; while [ $i -lt 2000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; echo out"));
  auto err = std::make_shared<Collector>();
  auto out = std::make_shared<Collector>();
  ASSERT_TRUE(c.SetStderr(err));
  ASSERT_TRUE(c.SetStdout(out));
  // The lines come to 18,890 bytes, which may still sit in the pipe when sh exits. No process
  // holds the pipe afterwards, so the copy ends at the real end of output, long before the five
  // seconds are up.
  ASSERT_TRUE(c.Start(base::Context::Background(), StopPlan{5000ms}));
  EXPECT_TRUE(c.Wait());
  EXPECT_EQ(out->text(), "out\n");
  const std::string text = err->text();
  EXPECT_THAT(text, HasSubstr("line 1999\n"));
  // The count shows that no line was lost or doubled, and the check above that the last one
  // arrived.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
}

// A signal ignored by the shell stays ignored across fork and exec, so both sleeps ignore SIGTERM
// and a polite stop would not end them. The expected "signal: killed" shows that the stronger
// signal was used.
TEST(Child, EndOfContextKillsTheWholeGroupEvenWhenItIgnoresSigterm) {
  testing::AdoptOrphans();
  struct Case {
    std::string name;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), 100ms)
                                    : base::WithCancel(base::Context::Background());
    // The grandchild holds stdout and stderr, so the grace (10 s) would hold
    // the wait up if it survived.
    Child child(Sh("trap '' TERM; sleep 30 & echo ready; exec sleep 30"));
    ASSERT_TRUE(child.StdoutPipe());
    ASSERT_TRUE(child.SetStderr(std::make_shared<Collector>()));
    ASSERT_TRUE(child.Start(ctx));
    char buf[16];
    // The script prints "ready" after it has set the trap and started the background sleep, so a
    // read that returns data shows both are in place.
    auto n = child.ReadStdout(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (!c.deadline) cancel();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(child), "");
    auto w = child.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "signal: killed");
    EXPECT_TRUE(testing::GroupEnds(child.Pid()));
    // A repeated call in the cancel case; in the deadline case it is the first and releases the
    // context.
    cancel();
  }
}

TEST(Child, DestroyingARunningChildKillsAndReapsItsGroup) {
  testing::AdoptOrphans();
  const int fds = testing::OpenFdCount();
  const int children = testing::ChildProcessCount();
  // Declared outside the block because it is needed after the Child is gone.
  int pid = -1;
  {
    Child c(Sh("sleep 30 & exec sleep 30"));
    ASSERT_TRUE(c.StdinPipe());
    ASSERT_TRUE(c.StdoutPipe());
    ASSERT_TRUE(c.SetStderr(std::make_shared<Collector>()));
    ASSERT_TRUE(c.Start(base::Context::Background()));
    pid = c.Pid();
    // Without this check the one after the block would prove nothing, as the program might have
    // ended by itself.
    EXPECT_FALSE(testing::ProcessGone(pid));
  }
  EXPECT_TRUE(testing::ProcessGone(pid));
  EXPECT_TRUE(testing::GroupEnds(pid));
  EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
  EXPECT_TRUE(testing::ChildCountReturnsTo(children));
}

// A child whose watcher or copier cannot be started is killed and reaped
// before Start reports the failure.
TEST(Child, StartWithoutItsTasksFailsAndLeavesNothingRunning) {
  const int fds = testing::OpenFdCount();
  for (int pass : {0, 1}) {  // no watcher; a watcher but no copier
    SCOPED_TRACE(pass);
    int pid = -1;
    {
      Child c(Sh("exec sleep 30"));
      ASSERT_TRUE(c.StdoutPipe());
      ASSERT_TRUE(c.SetStderr(std::make_shared<Collector>()));
      // The pass number is how many task starts still succeed: with 0 the first one fails, with 1
      // the second.
      base::ScopedTaskStartFailure no_threads(pass);
      auto started = c.Start(base::Context::Background());
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), "start child threads: Resource temporarily unavailable");
      // The process did exist for a moment, so its pid can still be read after the failed Start;
      // the check below needs it.
      pid = c.Pid();
    }
    EXPECT_TRUE(testing::ProcessGone(pid));
  }
  EXPECT_TRUE(testing::FdCountReturnsTo(fds)) << "open: " << testing::OpenFdCount() << ", before: " << fds;
}

// Run in a process of its own: once called, no child starts in that process.
TEST(ChildDeathTest, KillAllChildrenEndsEveryGroupAndEveryLaterStart) {
  // This style runs the test binary again for the statement below, so the lasting stop takes
  // effect in that process and the other tests can go on starting children.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations failing in the other process would not be counted here, so the body gathers its
  // findings in one flag and reports them through the exit code.
  EXPECT_EXIT(
      {
        testing::AdoptOrphans();
        Child a(Sh("sleep 30 & exec sleep 30"));
        Child b(Sh("trap '' TERM; sleep 30 & echo ready; wait"));
        bool ok = a.StdoutPipe() && a.Start(base::Context::Background()) && b.StdoutPipe() &&
                  b.Start(base::Context::Background());
        char buf[8];
        ok = ok && b.ReadStdout(buf, sizeof buf).has_value();  // b's grandchild exists
        KillAllChildren();
        auto wa = a.Wait();
        auto wb = b.Wait();
        ok = ok && !wa && wa.error().text() == "signal: killed" && !wb && wb.error().text() == "signal: killed";
        ok = ok && testing::GroupEnds(a.Pid()) && testing::GroupEnds(b.Pid());
        Child later(Sh("exit 0"));
        auto started = later.Start(base::Context::Background());
        ok = ok && !started && started.error().text() == kChildrenStopped;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Start ties the context to the running child. If that tie pointed at the object "first", the
// cancel after the move would miss the process and Wait would last until the sleep ended.
TEST(Child, MovedChildKeepsItsContextBinding) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Child first(Sh("exec sleep 30"));
  ASSERT_TRUE(first.Start(ctx));
  Child moved = std::move(first);
  // A moved-from child no longer claims the process, so there is one owner to kill and reap it.
  EXPECT_EQ(first.Pid(), -1);
  cancel();
  auto w = moved.Wait();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "signal: killed");
  EXPECT_EQ(moved.Wait().error().text(), "signal: killed");  // the answer repeats
}

// A read function that hands out the given chunks, then the end (or an error).
LineReader::ReadFn Chunks(std::vector<std::string> chunks, std::optional<std::string> err = std::nullopt) {
  // The state is shared, so copies of the returned function continue from one common position.
  auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(chunks), 0);
  return [state, err](char* buf, std::size_t n) -> base::Result<std::size_t> {
    auto& [list, i] = *state;
    if (i == list.size()) {
      if (err) return base::Fail("{}", *err);
      return std::size_t{0};
    }
    std::string& c = list[i];
    // Hands out at most n bytes and keeps the rest, like a short read: with n = 4 the chunk
    // "ab\ncdef" arrives as "ab\nc" and then "def". A chunk in the tables must not be empty, since
    // a return of 0 means the end.
    std::size_t k = std::min(n, c.size());
    std::memcpy(buf, c.data(), k);
    c.erase(0, k);
    if (c.empty()) ++i;
    return k;
  };
}

TEST(LineReader, SplitsLikeAScanner) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // The first buffer size and the longest line accepted, which is counted without its feed: with
    // a limit of 8, "12345678" passes and "123456789" fails.
    std::size_t initial, max;
    std::vector<std::string> want;
    std::string end_error;  // empty: a clean end
    std::optional<std::string> read_error = std::nullopt;
  } cases[] = {
      {"plain", {"a\nb\n"}, 64, 1024, {"a", "b"}, ""},
      {"carriage return and last line without feed", {"a\r\nb"}, 64, 1024, {"a", "b"}, ""},
      {"line across reads", {"ab", "c\nd", "e\n"}, 64, 1024, {"abc", "de"}, ""},
      {"empty lines kept", {"\n\n"}, 64, 1024, {"", ""}, ""},
      {"nothing", {}, 64, 1024, {}, ""},
      {"grows past the initial buffer", {"abcdefghij\nk\n"}, 4, 1024, {"abcdefghij", "k"}, ""},
      {"exactly the limit", {"12345678\n"}, 4, 8, {"12345678"}, ""},
      {"over the limit", {"ok\n123456789\nlater\n"}, 4, 8, {"ok"}, "line exceeds 8 bytes"},
      {"read error after data",
       {"a\nb"},
       64,
       1024,
       {"a", "b"},
       "read |0: file already closed",
       "read |0: file already closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader lr(Chunks(c.chunks, c.read_error), c.initial, c.max);
    std::vector<std::string> got;
    std::string end_error;
    for (;;) {
      // There are three outcomes: an error, a success without a value at the clean end, and a
      // success holding a line, which may be empty.
      auto next = lr.Next();
      if (!next) {
        end_error = next.error().text();
        break;
      }
      if (!*next) break;
      got.emplace_back(**next);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(end_error, c.end_error);
    EXPECT_EQ(lr.TooLong(), c.end_error.starts_with("line exceeds"));
    // The end is sticky.
    auto again = lr.Next();
    // After a clean end Next() keeps succeeding without a line; after an error it keeps failing.
    EXPECT_EQ(again.has_value(), c.end_error.empty());
  }
}

}  // namespace
}  // namespace corvane::agent
