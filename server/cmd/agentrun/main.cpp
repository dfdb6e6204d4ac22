// agentrun: drives one agent driver outside the gateway (see run.h).
//
//   agentrun run < request.json
//   agentrun models < request.json
//
// Logs go to standard error. SIGINT or SIGTERM cancels the run; its result
// is still printed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/cmd/agentrun/run.h"
#include "server/pkg/agent/child.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/signals.h"

namespace corvane::agentrun {
namespace {

void writeOut(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads our output any more
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// All of standard input.
base::Result<std::string> readInput() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read input: {}", agent::ErrnoText(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

using Output = std::function<void(std::string_view)>;

// Runs a command that takes its request on standard input.
int withInput(const base::Context& stopping, int (*command)(const base::Context&, std::string_view, const Output&)) {
  auto input = readInput();
  if (!input) {
    writeOut(ErrorLine(input.error().text()) + "\n");
    return 1;
  }
  return command(stopping, *input, Output(writeOut));
}

int runCommand(const base::Context& stopping) { return withInput(stopping, Run); }
int modelsCommand(const base::Context& stopping) { return withInput(stopping, Models); }

struct Command {
  std::string_view name;
  int (*run)(const base::Context& stopping);
};

constexpr Command kCommands[] = {
    {"run", runCommand},
    {"models", modelsCommand},
};

int usage() {
  std::fputs(
      "usage: agentrun <command>\n"
      "  run    run one agent driver: a JSON request on standard input, one JSON line per message and\n"
      "         a last line with the result on standard output\n"
      "  models list an agent program's models: a JSON request on standard input, one JSON line on\n"
      "         standard output\n",
      stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  const Command* cmd = nullptr;
  for (const Command& c : kCommands) {
    if (c.name == argv[1]) cmd = &c;
  }
  if (cmd == nullptr) return usage();

  // Before any other thread exists.
  const std::shared_ptr<base::StopSignals> signals = base::WatchStopSignals();
  base::SetDefaultLogger(base::Logger(std::make_shared<base::TextSink>(2, base::Level::kInfo)));
  const int status = cmd->run(signals->stopping);
  // No agent program outlives the command.
  agent::KillAllChildren();
  return status;
}

}  // namespace
}  // namespace corvane::agentrun

int main(int argc, char** argv) { return corvane::agentrun::main(argc, argv); }
