/*
 * Checks signal names and wait-status texts, first against tables of hand-built values and then
 * against children that are forked and reaped. The tables reach core dumps and ptrace stops
 * without needing a process in that state, while the real children show that the kernel's own
 * statuses decode to the same words.
 */
#include "server/pkg/base/exit_status.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(SignalName, LinuxTable) {
  // 0, 32, 64 and -1 lie outside the name table and must fall back to the number.
  struct Case {
    int sig;
    std::string want;
  } cases[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGCHLD, "child exited"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGSYS, "bad system call"},
      {0, "signal 0"},
      {32, "signal 32"},
      {64, "signal 64"},
      {-1, "signal -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(SignalName(c.sig), c.want) << c.sig;
}

TEST(ExitStatusText, StatusWords) {
  // An exit code sits one byte up, so 1 << 8 is exit status 1. A bare low value is a fatal signal,
  // and 0x7f in the low byte marks a stop whose signal is in the next byte.
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {0, "exit status 0"},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {64, "signal: signal 64"},
      {(SIGSTOP << 8) | 0x7f, "stop signal: stopped (signal)"},
      {(SIGTRAP << 8) | 0x7f, "stop signal: trace/breakpoint trap"},
      {(2 << 16) | (SIGTRAP << 8) | 0x7f, "stop signal: trace/breakpoint trap (trap 2)"},
      {0xffff, "continued"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatusText(c.status), c.want) << c.status;
}

// The same texts from statuses that a real child produced.
TEST(ExitStatusText, RealChildren) {
  auto run = [](auto child) {
    pid_t pid = fork();
    if (pid == 0) {
      child();
      // Reached only if child() returns, for instance when raise did not kill it; the text is then
      // "exit status 100" and the comparison fails.
      _exit(100);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return ExitStatusText(status);
  };
  EXPECT_EQ(run([] { _exit(3); }), "exit status 3");
  EXPECT_EQ(run([] { raise(SIGKILL); }), "signal: killed");
  EXPECT_EQ(run([] { raise(SIGTERM); }), "signal: terminated");
}

}  // namespace
}  // namespace corvane::base
