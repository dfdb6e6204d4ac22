// The client connection that the backends of one Discover share, and the
// grpc++ helpers of this package. Private to the package and its tests: it
// pulls in grpc++.
#pragma once

#include <memory>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"
#include "server/pkg/proto/runtime/agent_runtime.grpc.pb.h"

namespace corvane {
namespace pb = ::gateway::agent::v1;
}  // namespace corvane

namespace corvane::grpcbackend {

using Stub = pb::AgentRuntime::Stub;

// One channel and its stub, with a count of users. The creator holds the
// first share; each backend takes one more. When the last share is given
// back, the channel and stub are let go: calls still running keep what they
// need to finish, new calls find no stub. Thread-safe.
class Connection {
 public:
  explicit Connection(std::shared_ptr<grpc::Channel> channel);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One more share; false (and nothing taken) once the connection is released.
  [[nodiscard]] bool Acquire();
  // Gives back one share; the last one releases the connection.
  void Release();

  // The stub, or nullptr once released.
  [[nodiscard]] std::shared_ptr<Stub> stub() const;
  [[nodiscard]] bool Released() const;
  [[nodiscard]] int Users() const;
  // The channel, to watch it go away (tests).
  [[nodiscard]] std::weak_ptr<grpc::Channel> WeakChannel() const { return weak_channel_; }

 private:
  void releaseLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;  // guarded by mu_; null once released
  std::shared_ptr<Stub> stub_;              // guarded by mu_; null once released
  int users_ = 1;                           // guarded by mu_
  const std::weak_ptr<grpc::Channel> weak_channel_;
};

// How many connections hold their channel right now, process-wide (tests).
[[nodiscard]] int LiveConnections();

// A new channel to `addr`, plaintext or TLS, with the keepalive settings and
// a subchannel of its own (so that it is a connection of its own, not one
// shared with other channels to the same server), once it is ready. Fails
// at the first failed attempt to connect, with gRPC's reason as a status
// text ("rpc error: code = Unavailable desc = failed to connect to all
// addresses; ..."), or with the context's error when `ctx` ends first.
[[nodiscard]] base::Result<std::shared_ptr<grpc::Channel>> Dial(const base::Context& ctx, const std::string& addr,
                                                                bool insecure);

// A ClientContext bound to a base::Context: it carries the context's
// deadline, and ending the context cancels the call. Not movable: the
// cancellation callback points at it.
class BoundCall {
 public:
  explicit BoundCall(const base::Context& ctx);
  BoundCall(const BoundCall&) = delete;
  BoundCall& operator=(const BoundCall&) = delete;

  grpc::ClientContext* get() { return &cc_; }
  void TryCancel() { cc_.TryCancel(); }

 private:
  grpc::ClientContext cc_;
  base::DoneRegistration reg_;  // after cc_: unregistered before cc_ goes
};

// Whether a call that ended with `status` ended because `ctx` did. Decided
// without waiting: a context whose deadline has passed counts as ended even
// before its timer ends it, and gRPC's DEADLINE_EXCEEDED (kept on another
// clock) counts as the context's when that deadline is at most a moment
// ahead.
[[nodiscard]] bool EndedByContext(const base::Context& ctx, const grpc::Status& status);

// A failed status as text: "rpc error: code = <name> desc = <message>", the
// name in upper camel case ("Unavailable", "DeadlineExceeded"). When the call ended because `ctx` did, the description
// is the context's error ("context canceled", "context deadline exceeded"), which is kept as the cause.
[[nodiscard]] base::Error StatusError(const base::Context& ctx, const grpc::Status& status);
// The same for a status alone.
[[nodiscard]] base::Error StatusError(const grpc::Status& status);

// What a call on a released connection or a closed backend fails with.
[[nodiscard]] base::Error ClosingError();

}  // namespace corvane::grpcbackend
