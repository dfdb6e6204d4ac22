#include "server/pkg/base/exit_status.h"

#include <cstdint>
#include <iterator>
#include <string>

namespace corvane::base {

std::string SignalName(int sig) {
  // The descriptions of the Linux signals 1 to 31.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(std::size(kNames));
  if (sig > 0 && sig < kCount) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ExitStatusText(int wait_status) {
  // The bit layout of a Linux wait status: the low 7 bits hold the signal
  // (0 for an exit, 0x7F for a stop), bit 7 the core flag, the next byte the
  // exit code or stop signal, the bits above that the ptrace event.
  const auto w = static_cast<uint32_t>(wait_status);
  constexpr uint32_t kMask = 0x7F, kCore = 0x80, kStopped = 0x7F;
  const bool exited = (w & kMask) == 0;
  const bool signaled = (w & kMask) != kStopped && (w & kMask) != 0;
  const bool stopped = (w & 0xFF) == kStopped;
  const bool continued = w == 0xFFFF;

  std::string res;
  if (exited) {
    res = "exit status " + std::to_string((w >> 8) & 0xFF);
  } else if (signaled) {
    res = "signal: " + SignalName(static_cast<int>(w & kMask));
  } else if (stopped) {
    int sig = static_cast<int>((w >> 8) & 0xFF);
    res = "stop signal: " + SignalName(sig);
    int trap_cause = static_cast<int>(w >> 16);
    if (sig == 5 && trap_cause != 0) res += " (trap " + std::to_string(trap_cause) + ")";
  } else if (continued) {
    res = "continued";
  }
  if (signaled && (w & kCore) != 0) res += " (core dumped)";
  return res;
}

}  // namespace corvane::base
