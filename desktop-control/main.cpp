// Ostrevel on the simulated desktop: the three simulator inputs are read
// before standard input; a bad one ends the program with status 2.
#include <unistd.h>

#include <string>

#include "desktop-control/base/io.h"
#include "desktop-control/sidecar/ostrevel_main.h"
#include "desktop-control/sim/simulator.h"

int main() {
  auto sim = ostrevel::sim::Simulator::FromEnvironment();
  if (!sim) {
    const std::string line = "[Ostrevel] sim: " + sim.error() + "\n";
    (void)ostrevel::base::writeAll(STDERR_FILENO, line);
    return 2;
  }
  return ostrevel::sidecar::OstrevelMain::main(**sim, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}
