// SIGINT and SIGTERM for an entry point.
#pragma once

#include <memory>

#include "server/pkg/base/context.h"
#include "server/pkg/base/queue.h"

namespace corvane::base {

// The stop signals as they arrive: the first one is kept in `queue` and ends
// `stopping`; later ones have no effect.
struct StopSignals {
  Queue<int> queue{1};
  Context stopping;
  CancelFunc stop;
};

// Blocks SIGINT and SIGTERM in the calling thread and takes them with
// sigwait on a thread of its own from now on, so that one sent during a long
// start-up step is not left pending until the end of it; SIGPIPE is ignored
// (a reader that goes away mid-write must not end the program). Call it
// first in main, before any other thread exists: threads inherit the mask,
// and a thread started earlier could be handed the signal instead. The
// thread lives as long as the process.
[[nodiscard]] std::shared_ptr<StopSignals> WatchStopSignals();

}  // namespace corvane::base
