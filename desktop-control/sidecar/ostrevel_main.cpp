#include "desktop-control/sidecar/ostrevel_main.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "desktop-control/sidecar/handlers.h"

namespace ostrevel::sidecar {

namespace {

// Runs on the main thread once standard input has ended, before the loop
// stops: every text subscription is torn down here, inline; the result and
// any failure are dropped.
void endOfInput(Context& ctx) {
  try {
    (void)handleUnsubscribeAllTextEvents(ctx, nullptr);
  } catch (...) {
  }
}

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
