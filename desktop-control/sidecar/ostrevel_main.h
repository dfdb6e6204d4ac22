// The program around the handlers: the reader thread and the main run loop.
#pragma once

#include "desktop-control/platform/platform.h"

namespace ostrevel::sidecar {

class OstrevelMain {
 public:
  // Serves requests from `in_fd` on a reader thread while the calling (main)
  // thread runs the platform's main loop. When the input ends, the main
  // thread runs the end-of-input block and stops the loop; the reader is
  // joined and the exit status (0) returned. Reads no argument or variable.
  static int main(platform::Platform& platform, int in_fd, int out_fd, int err_fd);
};

}  // namespace ostrevel::sidecar
