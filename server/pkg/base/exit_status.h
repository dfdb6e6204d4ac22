// The text of how a child process ended: "exit status 1", "signal: killed".
#pragma once

#include <string>

namespace corvane::base {

// The text of a wait status as returned by waitpid: "exit status 1" for an
// exit, "signal: killed" for a signal (with " (core dumped)" when a core was
// written), "stop signal: stopped (signal)" for a stop (a SIGTRAP stop with a
// ptrace event adds " (trap N)"), "continued" for a continue.
[[nodiscard]] std::string ExitStatusText(int wait_status);
// The name of a signal as the exit-status text uses it ("killed",
// "terminated"), from the Linux table; "signal 64" for others.
[[nodiscard]] std::string SignalName(int sig);

}  // namespace corvane::base
