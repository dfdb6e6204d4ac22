// The gRPC-backed gateway backend: agent runtimes that serve the AgentRuntime
// service, behind the router's Backend interface.
//
// Discover dials one server, asks it which agent types it offers (Probe) and
// returns one Backend per agent type that is ready. All backends of one
// Discover share one client connection; each backend holds one share, and
// the connection is released when the last of them is closed (or
// destroyed), so closing one backend never breaks its siblings. A run is
// one server-streaming Execute call whose events fill a Session.
//
// This header names no grpc++ type; the connection lives in connection.h,
// which only this package and its tests include.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "server/internal/gateway/config/config.h"
#include "server/internal/gateway/router/router.h"
#include "server/pkg/agent/session.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::grpcbackend {

class Connection;  // connection.h

// Capacity of a run's message queue. Messages are sent with waiting: with 16
// queued, reading the stream pauses until the consumer takes one.
inline constexpr std::size_t kMessageQueueCapacity = 16;

class Backend final : public router::Backend {
 public:
  // Takes one share of `conn`, given back by Close or by the destructor.
  Backend(std::string agent_type, std::string version, std::string addr, std::shared_ptr<Connection> conn);
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // router::Backend
  // The service's Cancel with the run id from `ctx` (RunIDFromContext) and
  // the options' session id and reason; the call's error comes back as is,
  // and a refusal by the server (accepted false) counts as success.
  base::Result<> Cancel(const base::Context& ctx, const router::CancelOpts& opts) override;
  // Opens the Execute stream for the run id that `ctx` carries and returns at
  // once; a task of its own turns the events into the session (messages
  // queue of 16, one result) and ends when a result or error event arrives,
  // the stream fails, or `ctx` ends ("cancelled"). Fails with
  // "grpcbackend: execute: <cause>" when the call cannot be opened (no
  // connection to the server, `ctx` ended already), also once this backend
  // is closed.
  base::Result<agent::Session> Execute(const base::Context& ctx, const pb::ExecuteParams& params) override;
  // Mode "grpc", the agent's version as the server reported it, the server
  // address as configured.
  router::BackendMeta Meta() const override { return {"grpc", version_, addr_}; }
  bool HasClose() const override { return true; }
  // Gives back this backend's share of the connection; the last share
  // releases it. Runs already streaming keep their call to the end. A second
  // Close of the same backend changes nothing and fails with the closing
  // text.
  base::Result<> Close() override;

  [[nodiscard]] const std::string& AgentType() const { return agent_type_; }
  // The connection this backend shares with its siblings (tests).
  [[nodiscard]] const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  const std::string agent_type_;
  const std::string version_;
  const std::string addr_;
  const std::shared_ptr<Connection> conn_;
  std::atomic<bool> closed_{false};
};

using BackendMap = std::map<std::string, std::shared_ptr<Backend>>;

// Dials `addr` (plaintext when `insecure`, otherwise TLS with the system
// trust store), waits until the connection is ready, its first attempt has
// failed or `ctx` ends, calls Probe on the same context and returns a
// backend for every agent whose status is exactly "ready" (a later entry of
// the same type wins). Errors: "grpcbackend: dial <addr>: <cause>" (the
// cause is the failed attempt's status, or the context's error),
// "grpcbackend: probe <addr>: <cause>", "grpcbackend: no ready agents on
// <addr> (available: [a b])"; after a failed probe or an empty answer the
// connection is released. Logs "grpcbackend: discovered" and
// "grpcbackend: skipping non-ready agent" (INFO). Blocks the caller.
[[nodiscard]] base::Result<BackendMap> Discover(const base::Context& ctx, const std::string& addr, bool insecure);

// The "grpc" mode of discovery: Discover on the source's address. On failure
// logs "gateway: gRPC discovery failed" (ERROR, addr, err) and returns an
// empty map; otherwise logs "gateway: gRPC backend ready" (INFO, agent_type,
// addr) for each backend. Fits Discovery::Options::grpc.
[[nodiscard]] std::map<std::string, router::BackendPtr> ProbeSource(const base::Context& ctx,
                                                                    const config::BackendSource& source,
                                                                    bool grpc_insecure);

}  // namespace corvane::grpcbackend
