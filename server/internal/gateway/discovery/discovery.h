// Backend discovery: keeps the Router in step with what the configured
// backend sources offer.
//
// One pass asks every source at once (one task per source, each bounded by
// the discovery time limit), merges the answers in configuration order (the
// first source wins a duplicate agent type) and brings the router in line:
// new types are added, changed backends replaced, vanished ones removed. A
// backend taken out of the router is closed 60 s later (one task of the
// discovery waits for every such close); one that a pass built but does not
// keep is discarded at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/internal/gateway/config/config.h"
#include "server/internal/gateway/router/router.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/task.h"

namespace corvane::discovery {

using BackendSet = std::map<std::string, router::BackendPtr>;

// How one backend mode is probed: the backends a source offers, empty when
// it offers none or fails (the prober logs why).
using SourceProber =
    std::function<BackendSet(const base::Context& ctx, const config::BackendSource& source, bool grpc_insecure)>;

class Discovery {
 public:
  struct Options {
    // Probers of the "cli" and "grpc" modes; unset: the mode yields no
    // backends and a warning says so.
    SourceProber cli;
    SourceProber grpc;
    // How long a backend taken out of the router lives on before Close.
    std::chrono::nanoseconds close_delay = std::chrono::seconds(60);
  };

  Discovery(const config::Config& cfg, std::shared_ptr<router::Router> router, Options opts);
  // Stops the loop and the close timer and waits for their tasks (not for a
  // pass in progress on another thread); the backends still waiting for
  // their close are closed at once.
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // One pass, on the caller's thread. Ending `parent` cuts the pass short:
  // every source's context ends with it, and the pass merges what the
  // sources returned by then. A source whose task cannot be started is asked
  // on the caller's thread (WARN), after the others have been started.
  void runDiscover(const base::Context& parent = base::Context::Background());

  // The backends of one source.
  [[nodiscard]] BackendSet discoverBackends(const base::Context& ctx, const config::BackendSource& source) const;

  // Starts the periodic loop (first pass one interval from now) and returns
  // its stop operation. Stopping does not interrupt a pass in progress and
  // does not wait for it. When the loop's task cannot be started, periodic
  // discovery stays off (ERROR "gateway: periodic discovery not started").
  // Call once.
  std::function<void()> startDiscoverLoop();

  // Closes `backend` once the close delay has passed. One task of the
  // discovery, started with the first deferred close, waits for all of them.
  void deferCloseBackend(router::BackendPtr backend);

 private:
  struct LoopState;
  struct Closer;

  void runCloser();

  const config::Config& cfg_;
  std::shared_ptr<router::Router> router_;
  Options opts_;
  std::shared_ptr<LoopState> loop_;
  std::unique_ptr<Closer> closer_;
  base::TaskGroup tasks_;  // the loop and the closer
};

// Calls the backend's Close when it has one; the result is ignored.
void closeBackend(const router::BackendPtr& backend);

}  // namespace corvane::discovery
