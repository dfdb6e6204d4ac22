// The gateway's one connection to the agent service.
//
// `Client` registers the gateway, keeps the connection alive with heartbeat
// frames and WebSocket pings, reconnects with a jittered doubling back-off
// after a loss, hands inbound run frames to hooks and carries the run
// manager's outbound frames (it is a `runmanager::Messenger`). When an outage
// outlasts the grace period it calls the disconnect hook once.
//
// Threads: the client owns one I/O thread. Every connection's reader, writer
// and deadline watchdog, and the supervisor, run there as coroutines on one
// strand. The dispatch, cancel and register-ack hooks run on that thread (the
// next frame is read only after a hook has returned), the disconnect hook
// too. Hooks must return quickly and must not call Connect or Shutdown.
//
// Usage:
//   auto client = wsclient::Client::New(opts);
//   client->OnDispatch(...); client->OnCancel(...); client->OnDisconnect(...);
//   if (auto r = client->Connect(); !r) { ... }
//   ...
//   client->Shutdown();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gateway/router/router.h"
#include "server/internal/gateway/runmanager/messenger.h"
#include "server/pkg/base/error.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::wsclient {

using Duration = std::chrono::nanoseconds;

// What a "runtime:run_cancel" frame asks for.
struct CancelInfo {
  std::string RunID;
  std::string SessionID;
  std::string Reason;

  friend bool operator==(const CancelInfo&, const CancelInfo&) = default;
};

using DispatchHandler = std::function<void(pb::RunDispatchPayload)>;
using CancelHandler = std::function<void(CancelInfo)>;
using RegisterAckHandler = std::function<void(pb::RegisterAckPayload)>;
using DisconnectHandler = std::function<void()>;

// The gateway's current state, read when a register or heartbeat frame is
// built, always on the client's I/O thread (during Connect too).
using ActiveRunsFunc = std::function<int32_t()>;
using AgentTypesFunc = std::function<std::vector<std::string>()>;
using BackendMetasFunc = std::function<std::map<std::string, router::BackendMeta>()>;

// A uniformly random value in [0, n) for n > 0 (the back-off jitter).
using JitterFunc = std::function<int64_t(int64_t n)>;

// The settings the client uses; the entry point fills them from the gateway
// configuration.
//
// Values that would break a timer are treated so:
//   HeartbeatInterval <= 0     no heartbeat frames
//   WSReadDeadline <= 0        no read deadline and no pings
//   WSPingPeriod <= 0          9/10 of WSReadDeadline
//   WSPingPeriod < 1ms         1ms
//   WSWriteDeadline <= 0       writes have no deadline
//   DisconnectGracePeriod <= 0 60s
//   WSHandshakeTimeout <= 0    the opening has no time limit
//   ReconnectInitial < 5ns     no jitter (the spread is 0)
struct Options {
  std::string AgentServiceWSURL;  // "ws://host:port/path" or "wss://..."
  std::string RuntimeID;
  std::string Version;
  Duration HeartbeatInterval = std::chrono::seconds(30);
  Duration ReconnectInitial = std::chrono::seconds(1);
  Duration ReconnectMax = std::chrono::seconds(30);
  Duration DisconnectGracePeriod = std::chrono::seconds(60);
  Duration WSHandshakeTimeout = std::chrono::seconds(10);
  Duration WSWriteDeadline = std::chrono::seconds(10);
  Duration WSReadDeadline = std::chrono::seconds(60);
  // How often a ping goes out while there is a read deadline.
  Duration WSPingPeriod = Duration::zero();
  // Back-off jitter source; empty: a pseudo-random generator of the client.
  JitterFunc Jitter;
  // The state the register and heartbeat frames carry; empty: none (no
  // agent types, no backends, 0 runs).
  ActiveRunsFunc ActiveRuns;
  AgentTypesFunc AgentTypes;
  BackendMetasFunc BackendMetas;
};

// Capacity of the outbound queue, in frames; streamed messages and
// heartbeats are refused while it holds this many.
inline constexpr std::size_t kOutboundQueueCapacity = 512;
// Largest inbound message accepted; a bigger one ends the connection (an
// outage), so a broken peer cannot exhaust memory.
inline constexpr std::size_t kMaxInboundMessageBytes = std::size_t{64} << 20;

class Client final : public runmanager::Messenger {
 public:
  struct Passkey {
    explicit Passkey() = default;
  };

  // An idle client: empty outbound queue, no hooks, its I/O thread started.
  [[nodiscard]] static std::shared_ptr<Client> New(Options opts);
  Client(Passkey, Options opts);
  // Shuts down if Shutdown was not called, then stops the I/O thread.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Hooks; set before Connect, read without a lock afterwards.
  void OnDispatch(DispatchHandler h);
  void OnCancel(CancelHandler h);
  void OnRegisterAck(RegisterAckHandler h);
  void OnDisconnect(DisconnectHandler h);

  // First dial and registration, then starts the supervisor. Blocks the
  // caller; call once, never from the client's own thread. Error:
  // "initial connect: dial <url>: <cause>". The register frame follows any
  // frames queued before; it is never refused for lack of room. There is no
  // retry after a failure.
  [[nodiscard]] base::Result<> Connect();

  // Ends the client: aborts a dial in progress, writes a close frame with
  // status 1000 and no reason on a live connection, closes it and waits for
  // the client's tasks. Frames still queued are not sent. Idempotent.
  void Shutdown();

  // runmanager::Messenger
  // Each encodes the frame on the caller's thread and puts it into the
  // outbound queue without waiting. Success means queued, not sent. Errors:
  // "marshal payload: <cause>", "marshal envelope: <cause>", and for
  // SendRuntimeMessage only "write channel full" (code kQueueFull; the
  // message is dropped and not counted). Results, acknowledgements and
  // errors are never refused for lack of room, and none is lost when a write
  // fails: it goes out first on the next connection. After an outage past
  // the grace period the queued messages are discarded, but these frames are
  // kept and follow the new register frame.
  [[nodiscard]] base::Result<> SendCancelAck(const pb::RunCancelAckPayload& ack) override;
  [[nodiscard]] base::Result<> SendError(const pb::ErrorPayload& error) override;
  [[nodiscard]] base::Result<> SendRunResult(const pb::RunResultPayload& result, std::string_view frame_type) override;
  [[nodiscard]] base::Result<> SendRuntimeMessage(const pb::RunMessagePayload& msg) override;
  [[nodiscard]] bool NeverBlocks() const override { return true; }

  // Frames waiting in the outbound queue.
  [[nodiscard]] std::size_t QueuedFrames() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The back-off delay: back-off - spread + jitter(2 * spread) with spread =
// back-off / 5, so within [0.8, 1.2) times the back-off; exactly the back-off
// when the spread is 0.
[[nodiscard]] Duration SleepDuration(Duration backoff, const JitterFunc& jitter);

// `s` percent-encoded as a URL query value: every byte except the RFC 3986
// unreserved characters as %XX (a space as %20, never "+").
[[nodiscard]] std::string QueryEscape(std::string_view s);

// The URL the client dials: AgentServiceWSURL + "?runtime_id=" + the escaped
// runtime id.
[[nodiscard]] std::string DialURL(const Options& opts);

}  // namespace corvane::wsclient
