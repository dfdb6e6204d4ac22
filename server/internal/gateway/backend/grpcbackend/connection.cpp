#include "server/internal/gateway/backend/grpcbackend/connection.h"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <grpc/support/log.h>

#include "server/pkg/base/log.h"

namespace corvane::grpcbackend {

namespace {

std::atomic<int> live_connections{0};

// How long one wait for the connection lasts before the context is looked
// at again: the bound on how late a cancelled dial gives up.
constexpr auto kDialSlice = std::chrono::milliseconds(20);

// Deadlines further out than this are not handed to gRPC (the conversion to
// the system clock would overflow); the context still cancels the call.
constexpr auto kFarDeadline = std::chrono::hours(24 * 365 * 100);

// gRPC keeps the context's deadline on the system clock, converted when the
// call starts, so its DEADLINE_EXCEEDED may come this much before the
// context's own deadline and still be that deadline.
constexpr auto kDeadlineSkew = std::chrono::milliseconds(100);

// gRPC's own lines (a failed TLS handshake, say) go to the process-wide
// logger at DEBUG instead of standard error in a format of their own.
void grpcLogFunction(gpr_log_func_args* args) {
  const char* severity = gpr_log_severity_string(args->severity);
  base::DefaultLogger().Debug(fmt::format("grpc: {}", args->message != nullptr ? args->message : ""),
                              {{"severity", severity != nullptr ? severity : "UNKNOWN"},
                               {"file", args->file != nullptr ? args->file : ""},
                               {"line", args->line}});
}

void routeGrpcLogging() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&grpcLogFunction); });
}

std::chrono::system_clock::time_point toSystem(base::Clock::time_point t) {
  const auto now = base::Clock::now();
  const auto sys_now = std::chrono::system_clock::now();
  if (t <= now) return sys_now;
  return sys_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - now);
}

// The names of the status codes in the error texts: upper camel case, with
// "Canceled" spelt with one l.
std::string codeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return fmt::format("Code({})", n);
}

base::ErrorCode errorCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED: return base::ErrorCode::kCanceled;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return base::ErrorCode::kDeadlineExceeded;
    case grpc::StatusCode::UNAVAILABLE: return base::ErrorCode::kUnavailable;
    case grpc::StatusCode::INVALID_ARGUMENT: return base::ErrorCode::kInvalidArgument;
    case grpc::StatusCode::NOT_FOUND: return base::ErrorCode::kNotFound;
    default: return base::ErrorCode::kOther;
  }
}

std::string statusText(grpc::StatusCode code, std::string_view desc) {
  return fmt::format("rpc error: code = {} desc = {}", codeName(code), desc);
}

// The context's error, decided from its deadline once that has passed: the
// timer thread that ends the context may be late on a loaded machine, and
// what a call reports must not depend on it.
std::optional<base::Error> contextError(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (const auto deadline = ctx.Deadline(); deadline && base::Clock::now() >= *deadline) {
    return base::DeadlineExceededError();
  }
  return std::nullopt;
}

// Why `ctx` ended a call that ended with `status`; nothing when it did not.
std::optional<base::Error> endedBy(const base::Context& ctx, const grpc::Status& status) {
  if (auto err = contextError(ctx)) return err;
  if (status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) return std::nullopt;
  const auto deadline = ctx.Deadline();
  if (!deadline || *deadline - base::Clock::now() > kDeadlineSkew) return std::nullopt;
  return base::DeadlineExceededError();
}

// Why a channel in TRANSIENT_FAILURE could not connect. The channel keeps
// the reason to itself; a call that does not wait for the connection fails
// at once with it ("failed to connect to all addresses; last error: ...").
// Probe is that call, as it is the one a dial is followed by. Nothing when
// the channel connected after all (the server came up meanwhile): the
// caller's own Probe then tells how the server answers.
std::optional<base::Error> connectFailure(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = pb::AgentRuntime::NewStub(channel);
  BoundCall call(ctx);
  call.get()->set_wait_for_ready(false);
  pb::ProbeResponse resp;
  const grpc::Status status = stub->Probe(call.get(), pb::ProbeRequest(), &resp);
  if (status.ok() || channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY) return std::nullopt;
  return StatusError(ctx, status);
}

}  // namespace

Connection::Connection(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(pb::AgentRuntime::NewStub(channel_)), weak_channel_(channel_) {
  live_connections.fetch_add(1);
}

Connection::~Connection() {
  std::unique_lock lock(mu_);
  if (channel_) releaseLocked(lock);
}

bool Connection::Acquire() {
  std::lock_guard lock(mu_);
  if (!channel_) return false;
  users_++;
  return true;
}

void Connection::Release() {
  std::unique_lock lock(mu_);
  if (!channel_ || --users_ > 0) return;
  releaseLocked(lock);
}

void Connection::releaseLocked(std::unique_lock<std::mutex>& lock) {
  // The stub and channel go outside the lock: letting go of a channel may
  // take a moment.
  auto stub = std::move(stub_);
  auto channel = std::move(channel_);
  users_ = 0;
  lock.unlock();
  stub.reset();
  channel.reset();
  live_connections.fetch_sub(1);
}

std::shared_ptr<Stub> Connection::stub() const {
  std::lock_guard lock(mu_);
  return stub_;
}

bool Connection::Released() const {
  std::lock_guard lock(mu_);
  return channel_ == nullptr;
}

int Connection::Users() const {
  std::lock_guard lock(mu_);
  return users_;
}

int LiveConnections() { return live_connections.load(); }

base::Result<std::shared_ptr<grpc::Channel>> Dial(const base::Context& ctx, const std::string& addr, bool insecure) {
  routeGrpcLogging();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep pinging an idle connection; by default gRPC stops after two pings
  // without data, and a dead peer would then go unnoticed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Every Discover gets a connection of its own, closed with its last
  // backend, rather than a subchannel shared process-wide.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto creds = insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials(grpc::SslCredentialsOptions());
  auto channel = grpc::CreateCustomChannel(addr, creds, args);

  // A blocking dial that gives up at the first failed attempt (refused,
  // unresolvable, failed handshake) rather than retrying until the context
  // ends. The state is watched in short slices so that a cancelled context
  // is noticed soon, not only at its deadline.
  for (;;) {
    if (auto err = contextError(ctx)) return base::Fail(*err);
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return channel;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      auto reason = connectFailure(ctx, channel);
      if (!reason) continue;  // the server came up meanwhile
      return base::Fail(*reason);
    }
    auto until = base::Clock::now() + kDialSlice;
    const auto deadline = ctx.Deadline();
    if (deadline && *deadline < until) until = *deadline;
    (void)channel->WaitForStateChange(state, toSystem(until));
  }
}

BoundCall::BoundCall(const base::Context& ctx) {
  if (auto deadline = ctx.Deadline(); deadline && *deadline - base::Clock::now() < kFarDeadline) {
    cc_.set_deadline(toSystem(*deadline));
  }
  // Runs at once when the context has ended already; a ClientContext
  // cancelled before its call starts cancels the call when it does.
  reg_ = ctx.OnDone([this] { cc_.TryCancel(); });
}

bool EndedByContext(const base::Context& ctx, const grpc::Status& status) { return endedBy(ctx, status).has_value(); }

base::Error StatusError(const base::Context& ctx, const grpc::Status& status) {
  const auto code = status.error_code();
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto cause = endedBy(ctx, status)) {
      const auto as = cause->Is(base::ErrorCode::kDeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                    : grpc::StatusCode::CANCELLED;
      return base::Error::Wrapped(statusText(as, cause->text()), *cause);
    }
  }
  return StatusError(status);
}

base::Error StatusError(const grpc::Status& status) {
  return base::Error(errorCode(status.error_code()), statusText(status.error_code(), status.error_message()));
}

base::Error ClosingError() {
  return base::Error(base::ErrorCode::kCanceled,
                     statusText(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
}

}  // namespace corvane::grpcbackend
