/*
 * Turns SIGINT and SIGTERM into a queued number and a cancelled context, using a detached thread
 * that shares ownership of the result.
 */
#include "server/pkg/base/signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>
#include <tuple>

namespace corvane::base {

std::shared_ptr<StopSignals> WatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Precedes the thread's creation so that it inherits the mask sigwait relies on.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  auto signals = std::make_shared<StopSignals>();
  std::tie(signals->stopping, signals->stop) = WithCancel(Context::Background());
  // A plain thread: it lives as long as the process.
  std::thread([signals, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      (void)signals->queue.TrySend(sig);
      // Follows the send, so whoever sees the context end finds the signal queued.
      signals->stop();
    }
  }).detach();
  return signals;
}

}  // namespace corvane::base
