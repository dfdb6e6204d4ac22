#include "desktop-control/sidecar/ostrevel_main.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "desktop-control/sidecar/protocol.h"

namespace ostrevel::sidecar {

namespace {

// Runs on the main thread once standard input has ended, before the loop
// stops: where the text subscriptions are removed.
void endOfInput(Context&) {}

}  // namespace

int OstrevelMain::main(platform::Platform& platform, int in_fd, int out_fd, int err_fd) {
  Output out(Output::FdSink(out_fd));
  Context ctx{platform, out, [err_fd](std::string_view text) {
                std::string line(text);
                line.push_back('\n');
                Output::FdSink(err_fd)(line);
              }};
  std::thread reader([&] {
    runStdinLoop(ctx, in_fd);
    platform.PostToMain([&] {
      endOfInput(ctx);
      platform.StopMainLoop();
    });
  });
  platform.RunMainLoop();
  reader.join();
  return 0;
}

}  // namespace ostrevel::sidecar
