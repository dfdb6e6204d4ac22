// The registry of gateway backends by agent type, and the interface every
// gateway backend implements.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/agent/session.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"
#include "server/pkg/proto/runtime/agent_runtime.pb.h"

namespace corvane {
namespace pb = ::gateway::agent::v1;
}  // namespace corvane

namespace corvane::router {

// What a backend is: Mode "cli", "grpc" or "mock", the agent's version and,
// for gRPC-backed backends, the server address.
struct BackendMeta {
  std::string Mode;
  std::string Version;
  std::string Addr;

  friend bool operator==(const BackendMeta&, const BackendMeta&) = default;
};

struct CancelOpts {
  std::string SessionID;
  std::string Reason;
};

// A gateway backend that runs one agent type. The context of Execute carries
// the run id (WithRunID) and ends when the run is cancelled; the context of
// Cancel ends when the cancel's time limit passes. A backend stays usable for
// runs already started on it after the router has dropped it.
class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual base::Result<> Cancel(const base::Context& ctx, const CancelOpts& opts) = 0;
  [[nodiscard]] virtual base::Result<agent::Session> Execute(const base::Context& ctx,
                                                             const pb::ExecuteParams& params) = 0;
  [[nodiscard]] virtual BackendMeta Meta() const = 0;
  // Whether Execute never blocks and returns its session filled: every
  // message and the result waiting, both queues closed. Such a run needs no
  // thread of its own (see runmanager::Manager::Start).
  [[nodiscard]] virtual bool ExecutesInline() const { return false; }
  // Whether Close releases anything; discovery calls Close only then.
  [[nodiscard]] virtual bool HasClose() const { return false; }
  // Releases what the backend holds.
  [[nodiscard]] virtual base::Result<> Close() { return {}; }
};

using BackendPtr = std::shared_ptr<Backend>;

// Safe to call from any thread. A lock is held for one operation only, never
// across two, and never while calling into a backend except Meta (Metas).
class Router {
 public:
  explicit Router(const std::map<std::string, BackendPtr>& initial = {}) : backends_(initial.begin(), initial.end()) {}

  // Stores the backend; returns the one it replaces, or nullptr.
  BackendPtr Add(const std::string& agent_type, BackendPtr backend);
  // Removes the entry; returns the removed backend, or nullptr.
  BackendPtr Remove(const std::string& agent_type);
  [[nodiscard]] BackendPtr Get(std::string_view agent_type) const;
  // The backend, or the error `unsupported_agent_type: "x"`.
  [[nodiscard]] base::Result<BackendPtr> Resolve(std::string_view agent_type) const;
  // Registered agent types, in no fixed order.
  [[nodiscard]] std::vector<std::string> Types() const;
  // Meta of every backend by agent type. Meta is called under the read lock,
  // so it must not call back into the router.
  [[nodiscard]] std::map<std::string, BackendMeta> Metas() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, BackendPtr, std::less<>> backends_;  // guarded by mu_
};

// A context that carries `run_id` under the router's own key.
[[nodiscard]] base::Context WithRunID(const base::Context& ctx, std::string run_id);
// The run id the context carries, or "".
[[nodiscard]] std::string RunIDFromContext(const base::Context& ctx);

}  // namespace corvane::router
