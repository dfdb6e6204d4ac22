// Client: the supervisor, the per-connection reader, writer and deadline
// watchdog, the dial, and the outbound queue. The connection and the steps
// of the opening are shared with client_tls.cpp (client_internal.h), which
// makes the TLS connections; plain ones are made here.
//
// Everything that touches a connection or the client's state runs on one
// strand of the client's I/O thread, so none of it needs a lock; only the
// outbound queue is shared with the senders' threads. A Beast stream allows
// one read and one write in flight at a time; the reader owns the read, and
// every write (frames, pings, the final close) comes from the writer. Beast
// itself holds back its automatic pong and close replies while a write is in
// flight.
//
// Deadlines are kept by a watchdog per connection instead of Beast's idle
// timeout, which any inbound data renews: only a pong moves the read
// deadline. When a deadline passes the watchdog closes the socket, which
// fails the pending read or write, and the failed task reports a timeout.
//
// The writer takes the frames waiting in the queue as one batch and sends
// them with one write (see BatchStream): a run's messages and result leave
// together, and the writer keeps up with a burst of runs.
#include "server/internal/gateway/wsclient/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "server/internal/gateway/metrics/metrics.h"
#include "server/internal/gateway/wsclient/client_internal.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/utf8.h"

namespace corvane::wsclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using base::ErrorCode;
using base::Fail;
using base::Result;
using internal::Clock;
using internal::Conn;
using internal::DialState;
using internal::kNever;
using internal::kTok;
using internal::OutboundQueue;
using internal::Strand;
using internal::Target;
using internal::TimePoint;

namespace {

// The shortest ping period; a read deadline of a few nanoseconds (or such
// a ping period) would otherwise make the writer ping without pause.
constexpr Duration kMinPingPeriod = std::chrono::milliseconds(1);
// How long the closing handshake of Shutdown may take before the socket is
// closed regardless (a smaller positive write deadline wins).
constexpr Duration kCloseTimeout = std::chrono::seconds(2);
constexpr Duration kDefaultGrace = std::chrono::seconds(60);
constexpr std::size_t kKeepReadBuffer = std::size_t{1} << 20;
// A batch holds this many frames at most, and more bytes than this only
// when its first frame alone is larger.
constexpr std::size_t kBatchFrames = 64;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// How many inbound frames in a row the writer lets the reader handle before
// it writes what they caused.
constexpr int kMaxYields = 32;

base::Logger logger() { return base::DefaultLogger(); }

// Runs `f` when the scope ends, also by an exception.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

using PlainConn = internal::ConnImpl<beast::tcp_stream>;

// A whole opening over plain TCP.
net::awaitable<Result<std::shared_ptr<Conn>>> dialPlain(const Strand& ex, const Target& t,
                                                        std::shared_ptr<DialState> st, Duration read_deadline) {
  auto c = std::make_shared<PlainConn>(ex);
  auto connected = co_await wsdial::ConnectTCP(beast::get_lowest_layer(c->ws), t, *st);
  if (!connected) co_return Fail(connected.error());
  co_return co_await internal::Upgrade(std::move(c), t, *st, read_deadline);
}

}  // namespace

struct Client::Impl {
  explicit Impl(Options o);
  ~Impl();

  // How the outbound queue takes a frame.
  enum class Lane {
    kDroppable,      // refused when the queue is full
    kAlways,         // never refused for lack of room
    kRegister,       // kAlways, at the back
    kRegisterFirst,  // discards the droppable frames and goes first
  };

  // Senders (any thread).
  [[nodiscard]] Result<> send(std::string_view type, const google::protobuf::Message& payload, Lane lane);

  // Strand.
  net::awaitable<Result<>> connectOp();
  net::awaitable<Result<>> dialAndRegister(bool runs_failed);
  net::awaitable<Result<std::shared_ptr<Conn>>> dial(const std::string& url);
  void armReadDeadline(Conn& c);
  [[nodiscard]] Result<> sendRegister(bool stale_queued);
  void sendHeartbeat();
  void dispatch(std::string_view frame);

  net::awaitable<void> runLoop();
  net::awaitable<bool> outage(Duration& backoff);
  net::awaitable<void> readLoop(std::shared_ptr<Conn> c);
  net::awaitable<void> writeLoop(std::shared_ptr<Conn> c);
  net::awaitable<void> watchdogLoop(std::shared_ptr<Conn> c);
  net::awaitable<void> waitConnTasks(const std::shared_ptr<Conn>& c);
  void startConnTasks(const std::shared_ptr<Conn>& c);
  void stopConn(const std::shared_ptr<Conn>& c);
  void requestClose(const std::shared_ptr<Conn>& c);
  void connTaskEnded(Conn& c, bool io);
  void signalDisconnect() {
    disconnect_pending_ = true;
    sup_wake_.cancel();
  }
  void beginShutdown();

  template <class F>
  void spawn(F&& make_awaitable);
  void taskDone();
  [[nodiscard]] Duration sleepDuration(Duration backoff) { return SleepDuration(backoff, jitter_); }

  // Declared first so that it outlives every I/O object below.
  net::io_context io_;
  Strand strand_;
  const Options opts_;
  JitterFunc jitter_;
  std::mt19937_64 rng_;

  OutboundQueue queue_{kOutboundQueueCapacity};

  DispatchHandler on_dispatch_;
  CancelHandler on_cancel_;
  RegisterAckHandler on_register_ack_;
  DisconnectHandler on_disconnect_;

  // Strand only.
  std::shared_ptr<Conn> conn_;  // absent until the first dial, then replaced, never cleared
  std::shared_ptr<DialState> dialing_;
  std::shared_ptr<wsdial::TlsContext> tls_;  // made at the first TLS dial
  net::steady_timer sup_wake_;               // wakes the supervisor
  net::steady_timer wr_wake_;                // wakes the current writer
  uint64_t inbound_handled_ = 0;             // frames the readers have handled
  bool disconnect_pending_ = false;
  bool stopping_ = false;  // the lifetime context has ended
  int live_ = 0;           // coroutines and timer waits still to finish

  std::atomic<bool> shutdown_called_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool all_done_ = false;  // guarded by done_mu_

  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

Client::Impl::Impl(Options o)
    : strand_(net::make_strand(io_)),
      opts_(std::move(o)),
      jitter_(opts_.Jitter),
      rng_(std::random_device{}()),
      sup_wake_(strand_),
      wr_wake_(strand_),
      work_(net::make_work_guard(io_)) {
  if (!jitter_) {
    // Called on the strand only (the supervisor), so the generator needs no lock.
    jitter_ = [this](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_); };
  }
  thread_ = std::thread([this] { io_.run(); });
}

Client::Impl::~Impl() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

template <class F>
void Client::Impl::spawn(F&& make_awaitable) {
  ++live_;
  net::co_spawn(strand_, std::forward<F>(make_awaitable), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logger().Error("wsclient: task failed", {{"err", ex.what()}});
      } catch (...) {
        logger().Error("wsclient: task failed", {{"err", "unknown exception"}});
      }
    }
    taskDone();
  });
}

void Client::Impl::taskDone() {
  --live_;
  if (stopping_ && live_ == 0) {
    std::lock_guard lock(done_mu_);
    all_done_ = true;
    done_cv_.notify_all();
  }
}

// ---- sending ---------------------------------------------------------------

Result<> Client::Impl::send(std::string_view type, const google::protobuf::Message& payload, Lane lane) {
  auto frame = runtime::EncodeFrame(type, payload);
  if (!frame) return Fail(frame.error());
  bool wake = false;
  if (lane == Lane::kRegister || lane == Lane::kRegisterFirst) {
    queue_.PushRegister(std::move(*frame), lane == Lane::kRegisterFirst, wake);
  } else if (!queue_.Push(std::move(*frame), lane == Lane::kDroppable, wake)) {
    return Fail(ErrorCode::kQueueFull, "write channel full");
  }
  metrics::RecordMessageSent(type);
  // At once when called on the strand (a run drained by the reader).
  if (wake) net::dispatch(strand_, [this] { wr_wake_.cancel(); });
  return {};
}

// After an outage past the grace period (`stale_queued`) the register frame
// goes ahead of everything queued, and the stale droppable frames go.
Result<> Client::Impl::sendRegister(bool stale_queued) {
  pb::RegisterPayload p;
  p.set_runtime_id(opts_.RuntimeID);
  p.set_version(opts_.Version);
  if (opts_.AgentTypes) {
    for (auto& t : opts_.AgentTypes()) p.add_supported_agent_types(std::move(t));
  }
  if (opts_.BackendMetas) {
    auto& backends = *p.mutable_backends();
    for (const auto& [type, meta] : opts_.BackendMetas()) {
      pb::BackendInfo& info = backends[type];
      info.set_mode(meta.Mode);
      info.set_version(meta.Version);
      info.set_addr(meta.Addr);
    }
  }
  return send("runtime:register", p, stale_queued ? Lane::kRegisterFirst : Lane::kRegister);
}

void Client::Impl::sendHeartbeat() {
  pb::HeartbeatPayload p;
  p.set_runtime_id(opts_.RuntimeID);
  p.set_active_runs(opts_.ActiveRuns ? opts_.ActiveRuns() : 0);
  if (opts_.AgentTypes) {
    for (auto& t : opts_.AgentTypes()) p.add_supported_agent_types(std::move(t));
  }
  if (auto r = send("runtime:heartbeat", p, Lane::kDroppable); !r) {
    logger().Warn("wsclient: heartbeat send failed", {{"err", r.error()}});
  }
}

// ---- inbound ---------------------------------------------------------------

void Client::Impl::dispatch(std::string_view frame) {
  auto env = runtime::ParseEnvelope(frame);
  if (!env) {
    metrics::RecordError("invalid_frame");
    logger().Warn("wsclient: failed to parse envelope", {{"err", env.error()}});
    pb::ErrorPayload e;
    e.set_code("invalid_frame");
    e.set_message(base::ToValidUTF8("failed to parse envelope: " + env.error().text()));
    // Droppable: a flood of garbage must not grow the queue without bound.
    (void)send("runtime:error", e, Lane::kDroppable);
    return;
  }
  metrics::RecordMessageReceived(env->type);
  const std::string& type = env->type;
  if (type == "runtime:register_ack") {
    pb::RegisterAckPayload p;
    if (auto r = runtime::UnmarshalPayload(env->payload, &p); !r) {
      logger().Warn("wsclient: failed to parse register_ack", {{"err", r.error()}});
      return;
    }
    logger().Info("wsclient: register ack", {{"status", p.status()}});
    if (on_register_ack_) on_register_ack_(std::move(p));
  } else if (type == "runtime:run_dispatch") {
    pb::RunDispatchPayload p;
    if (auto r = runtime::UnmarshalPayload(env->payload, &p); !r) {
      logger().Warn("wsclient: failed to parse run_dispatch", {{"err", r.error()}});
      return;
    }
    if (on_dispatch_) on_dispatch_(std::move(p));
  } else if (type == "runtime:run_cancel") {
    pb::RunCancelPayload p;
    if (auto r = runtime::UnmarshalPayload(env->payload, &p); !r) {
      logger().Warn("wsclient: failed to parse run_cancel", {{"err", r.error()}});
      return;
    }
    if (on_cancel_) on_cancel_(CancelInfo{p.run_id(), p.session_id(), p.reason()});
  } else if (type == "runtime:heartbeat_ack") {
    // Nothing to do; the payload is not read.
  } else {
    logger().Debug("wsclient: unknown frame type", {{"type", type}});
  }
}

// ---- dial ------------------------------------------------------------------

net::awaitable<Result<std::shared_ptr<Conn>>> Client::Impl::dial(const std::string& url) {
  auto target = wsdial::ParseTarget(url);
  if (!target) co_return Fail(target.error());
  auto st = std::make_shared<DialState>(strand_);
  dialing_ = st;
  if (opts_.WSHandshakeTimeout > Duration::zero()) {
    ++live_;  // Shutdown waits for the limit's wait too
    st->StartLimit(opts_.WSHandshakeTimeout, [this] { taskDone(); });
  }
  Result<std::shared_ptr<Conn>> r;
  if (target->tls) {
    if (!tls_) tls_ = wsdial::NewTlsContext("wsclient");
    r = co_await internal::DialTLS(strand_, *tls_, *target, st, opts_.WSReadDeadline);
  } else {
    r = co_await dialPlain(strand_, *target, st, opts_.WSReadDeadline);
  }
  st->Finish();
  if (dialing_ == st) dialing_.reset();
  co_return r;
}

void Client::Impl::armReadDeadline(Conn& c) {
  if (opts_.WSReadDeadline > Duration::zero()) c.read_deadline = Clock::now() + opts_.WSReadDeadline;
}

net::awaitable<Result<>> Client::Impl::dialAndRegister(bool runs_failed) {
  const std::string url = DialURL(opts_);
  auto c = co_await dial(url);
  if (!c) co_return Fail(base::Error::Wrapped(fmt::format("dial {}: {}", url, c.error().text()), c.error()));
  conn_ = *c;
  armReadDeadline(*conn_);
  conn_->tasks = 1;
  spawn([this, c = conn_] { return watchdogLoop(c); });
  logger().Info("wsclient: connected", {{"url", url}});
  metrics::WSConnected().Set(1);
  if (auto r = sendRegister(runs_failed); !r) {
    stopConn(conn_);
    metrics::WSConnected().Set(0);  // the connection is gone again
    co_return Fail(r.error().Wrap("register"));
  }
  co_return Result<>{};
}

// ---- connection tasks ------------------------------------------------------

void Client::Impl::startConnTasks(const std::shared_ptr<Conn>& c) {
  c->io_tasks += 2;
  c->tasks += 2;
  c->writer_running = true;
  spawn([this, c] { return readLoop(c); });
  spawn([this, c] { return writeLoop(c); });
}

// Ends the connection context: no close frame (Shutdown asks the writer for
// one through requestClose), socket closed, every task woken.
void Client::Impl::stopConn(const std::shared_ptr<Conn>& c) {
  c->stopped = true;
  if (!c->close_requested) c->CloseSocket();
  wr_wake_.cancel();
  c->watchdog.cancel();
}

void Client::Impl::requestClose(const std::shared_ptr<Conn>& c) {
  c->close_requested = true;
  // A write that is stuck must not hold the close up for long.
  const Duration limit =
      opts_.WSWriteDeadline > Duration::zero() ? std::min(opts_.WSWriteDeadline, kCloseTimeout) : kCloseTimeout;
  const TimePoint by = Clock::now() + limit;
  if (c->write_deadline > by) {
    c->write_deadline = by;
    c->watchdog.cancel();
  }
  wr_wake_.cancel();
}

void Client::Impl::connTaskEnded(Conn& c, bool io) {
  if (io) --c.io_tasks;
  --c.tasks;
  c.watchdog.cancel();
  sup_wake_.cancel();
}

net::awaitable<void> Client::Impl::waitConnTasks(const std::shared_ptr<Conn>& c) {
  while (c->tasks > 0) {
    sup_wake_.expires_at(kNever);
    co_await sup_wake_.async_wait(kTok);
  }
}

net::awaitable<void> Client::Impl::watchdogLoop(std::shared_ptr<Conn> c) {
  const Duration wd = opts_.WSWriteDeadline;
  for (;;) {
    if (c->stopped && c->io_tasks == 0) break;
    const TimePoint now = Clock::now();
    if (now >= c->read_deadline) {
      c->read_timed_out = true;
      c->CloseSocket();
      break;
    }
    if (now >= c->write_deadline) {
      c->write_timed_out = true;
      c->CloseSocket();
      break;
    }
    // Never sleep past now + write deadline, so a write that starts later
    // always has its deadline after this wake-up and needs no re-arming.
    TimePoint until = std::min(c->read_deadline, c->write_deadline);
    if (wd > Duration::zero()) until = std::min(until, now + wd);
    c->watchdog.expires_at(until);
    co_await c->watchdog.async_wait(kTok);
  }
  --c->tasks;
  sup_wake_.cancel();
}

net::awaitable<void> Client::Impl::readLoop(std::shared_ptr<Conn> c) {
  // A hook that throws ends the reader; the connection then ends as lost.
  ScopeExit ended([this, c] {
    if (!c->stopped && !disconnect_pending_) {
      metrics::WSConnected().Set(0);
      signalDisconnect();
    }
    connTaskEnded(*c, true);
  });
  beast::flat_buffer buf;
  while (!c->stopped) {
    beast::error_code ec = co_await c->Read(buf);
    if (ec) {
      if (!c->stopped && !c->write_timed_out) {
        if (c->read_timed_out) {
          logger().Warn("wsclient: read deadline exceeded, possible half-open connection",
                        {{"err", internal::TimeoutError()}});
          metrics::RecordError("ws_read_timeout");
        } else if (ec == websocket::error::closed) {
          const websocket::close_reason reason = c->Reason();
          // A close frame without a status reads as 1005, "no status received".
          const int64_t code = reason.code == websocket::close_code::none ? 1005 : reason.code;
          logger().Warn("wsclient: server closed connection",
                        {{"code", code}, {"text", std::string(reason.reason.data(), reason.reason.size())}});
        } else {
          logger().Warn("wsclient: connection lost", {{"err", ec.message()}});
        }
      }
      break;  // the guard above reports the loss
    }
    const auto data = buf.cdata();
    dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
    ++inbound_handled_;
    buf.clear();
    // Do not keep the memory of one huge message for the connection's life.
    if (buf.capacity() > kKeepReadBuffer) buf.shrink_to_fit();
  }
}

net::awaitable<void> Client::Impl::writeLoop(std::shared_ptr<Conn> c) {
  ScopeExit ended([this, c] {
    queue_.Unpark();
    c->writer_running = false;
    if (!c->stopped && !c->socket_closed) {
      // Ended by an exception: the connection is lost.
      c->CloseSocket();
      metrics::WSConnected().Set(0);
      signalDisconnect();
    }
    connTaskEnded(*c, true);
  });
  const Duration wd = opts_.WSWriteDeadline;
  const Duration rd = opts_.WSReadDeadline;
  const Duration asked = opts_.WSPingPeriod > Duration::zero() ? opts_.WSPingPeriod : Duration(rd.count() * 9 / 10);
  const Duration period = rd > Duration::zero() ? std::max(asked, kMinPingPeriod) : Duration::zero();
  TimePoint next_ping = period > Duration::zero() ? Clock::now() + period : kNever;
  auto arm = [&](TimePoint now) {
    if (wd <= Duration::zero()) return;
    c->write_deadline = now + wd;
    if (c->write_deadline < c->watchdog.expiry()) c->watchdog.cancel();
  };
  auto failed = [&](std::string_view msg, base::Level level, const beast::error_code& ec) {
    if (c->stopped) return;
    if (!c->read_timed_out) {
      const std::string err = c->write_timed_out ? internal::TimeoutError().text() : ec.message();
      logger().Log(level, msg, {{"err", err}});
    }
    metrics::WSConnected().Set(0);
    signalDisconnect();
  };
  std::vector<OutboundQueue::Item> batch;
  std::vector<std::string_view> frames;
  for (;;) {
    if (c->close_requested) {
      const TimePoint by = Clock::now() + kCloseTimeout;
      if (c->write_deadline > by) c->write_deadline = by;
      c->watchdog.cancel();
      (void)co_await c->CloseNormal();
      c->write_deadline = kNever;
      c->CloseSocket();
      break;
    }
    if (c->stopped) break;
    const TimePoint now = Clock::now();
    if (now >= next_ping) {
      next_ping += period;
      while (next_ping <= now) next_ping += period;
      arm(now);
      beast::error_code ec = co_await c->Ping();
      c->write_deadline = kNever;
      if (!ec && c->write_timed_out) ec = net::error::timed_out;
      if (ec) {
        failed("wsclient: ping failed", base::Level::kWarn, ec);
        break;
      }
      continue;
    }
    if (queue_.PopBatchOrPark(batch, kBatchFrames, kBatchBytes)) {
      frames.clear();
      for (const auto& it : batch) frames.push_back(it.frame);
      arm(now);
      auto [ec, sent] = co_await c->WriteFrames(frames);
      c->write_deadline = kNever;
      // The deadline passed as the write ended: the socket is closed, and
      // this writer reports it.
      if (!ec && c->write_timed_out) ec = net::error::timed_out;
      if (ec) {
        // A frame the socket did not take whole never completed, so the
        // service cannot have it: a frame that must not be lost goes out on
        // the next connection, first.
        queue_.Requeue(batch, sent);
        failed("wsclient: write failed", base::Level::kError, ec);
        break;
      }
      continue;
    }
    wr_wake_.expires_at(next_ping);
    co_await wr_wake_.async_wait(kTok);
    queue_.Unpark();
    // While the reader handles frames that have already come (a burst of
    // dispatches), each answered at once, let it go first: their answers
    // then leave in one write instead of one each.
    for (int round = 0; round < kMaxYields && queue_.Size() < kBatchFrames; ++round) {
      const uint64_t seen = inbound_handled_;
      co_await net::post(strand_, net::use_awaitable);
      if (inbound_handled_ == seen) break;
    }
  }
}

// ---- supervisor ------------------------------------------------------------

net::awaitable<Result<>> Client::Impl::connectOp() {
  auto r = co_await dialAndRegister(false);
  if (!r) co_return Fail(r.error().Wrap("initial connect"));
  spawn([this] { return runLoop(); });
  co_return Result<>{};
}

net::awaitable<void> Client::Impl::runLoop() {
  Duration backoff = opts_.ReconnectInitial;
  const Duration hb = opts_.HeartbeatInterval;
  TimePoint next_hb = hb > Duration::zero() ? Clock::now() + hb : kNever;
  startConnTasks(conn_);
  for (;;) {
    if (stopping_) {
      if (!conn_->socket_closed && conn_->writer_running) requestClose(conn_);
      stopConn(conn_);
      co_await waitConnTasks(conn_);
      break;
    }
    if (disconnect_pending_) {
      disconnect_pending_ = false;
      if (co_await outage(backoff)) break;
      continue;
    }
    const TimePoint now = Clock::now();
    if (now >= next_hb) {
      sendHeartbeat();
      while (next_hb <= now) next_hb += hb;
      continue;
    }
    sup_wake_.expires_at(next_hb);
    co_await sup_wake_.async_wait(kTok);
  }
}

// Returns true when the client was shut down during the outage.
net::awaitable<bool> Client::Impl::outage(Duration& backoff) {
  // Close the lost connection and wait for its tasks
  std::shared_ptr<Conn> lost = conn_;
  stopConn(lost);
  co_await waitConnTasks(lost);

  const Duration grace = opts_.DisconnectGracePeriod > Duration::zero() ? opts_.DisconnectGracePeriod : kDefaultGrace;
  const TimePoint grace_at = Clock::now() + grace;
  bool grace_fired = false;
  bool runs_failed = false;
  for (;;) {
    const Duration delay = sleepDuration(backoff);
    logger().Info("wsclient: reconnecting", {{"backoff", backoff}, {"delay", delay}});
    const TimePoint delay_at = Clock::now() + delay;
    for (;;) {
      if (stopping_) co_return true;
      const TimePoint now = Clock::now();
      if (!grace_fired && now >= grace_at) {
        grace_fired = true;
        logger().Warn("wsclient: grace period expired, failing in-flight runs");
        if (on_disconnect_) on_disconnect_();
        runs_failed = true;
        break;  // attempt at once
      }
      if (now >= delay_at) break;
      sup_wake_.expires_at(grace_fired ? delay_at : std::min(delay_at, grace_at));
      co_await sup_wake_.async_wait(kTok);
    }
    metrics::ReconnectsTotal().Inc();
    auto r = co_await dialAndRegister(runs_failed);
    if (r) break;
    if (stopping_) co_return true;
    logger().Warn("wsclient: reconnect failed", {{"err", r.error()}});
    backoff = std::min(backoff * 2, opts_.ReconnectMax);
  }
  backoff = opts_.ReconnectInitial;
  logger().Info("wsclient: reconnected");
  // The second of the old reader and writer may have posted a signal.
  disconnect_pending_ = false;
  startConnTasks(conn_);
  co_return false;
}

void Client::Impl::beginShutdown() {
  stopping_ = true;
  if (dialing_) dialing_->Cancel();
  // The writer of a live connection sends the close frame; without a live
  // writer the connection is closed already (an outage or a failed Connect).
  if (conn_ && !conn_->socket_closed && conn_->writer_running) requestClose(conn_);
  if (conn_) {
    // The connection context ends with the lifetime one, even should the
    // supervisor be gone.
    conn_->stopped = true;
    conn_->watchdog.cancel();
  }
  sup_wake_.cancel();
  if (live_ == 0) {
    std::lock_guard lock(done_mu_);
    all_done_ = true;
    done_cv_.notify_all();
  }
}

// ---- Client ----------------------------------------------------------------

std::shared_ptr<Client> Client::New(Options opts) { return std::make_shared<Client>(Passkey{}, std::move(opts)); }

Client::Client(Passkey, Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Client::~Client() { Shutdown(); }

void Client::OnDispatch(DispatchHandler h) { impl_->on_dispatch_ = std::move(h); }
void Client::OnCancel(CancelHandler h) { impl_->on_cancel_ = std::move(h); }
void Client::OnRegisterAck(RegisterAckHandler h) { impl_->on_register_ack_ = std::move(h); }
void Client::OnDisconnect(DisconnectHandler h) { impl_->on_disconnect_ = std::move(h); }

base::Result<> Client::Connect() {
  std::promise<Result<>> done;
  auto fut = done.get_future();
  net::co_spawn(impl_->strand_, impl_->connectOp(), [&done](std::exception_ptr e, Result<> r) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(r));
    }
  });
  return fut.get();
}

void Client::Shutdown() {
  if (impl_->shutdown_called_.exchange(true)) return;
  Impl* impl = impl_.get();
  net::post(impl->strand_, [impl] { impl->beginShutdown(); });
  std::unique_lock lock(impl->done_mu_);
  impl->done_cv_.wait(lock, [impl] { return impl->all_done_; });
}

// Only streamed messages may be dropped for lack of room: a result, an
// acknowledgement or the refusal of a dispatch is the one answer its run or
// request gets. None of them waits: the reader sends some of them itself, and
// the writer that would make room runs on the reader's strand.
base::Result<> Client::SendCancelAck(const pb::RunCancelAckPayload& ack) {
  return impl_->send("runtime:run_cancel_ack", ack, Impl::Lane::kAlways);
}
base::Result<> Client::SendError(const pb::ErrorPayload& error) {
  return impl_->send("runtime:error", error, Impl::Lane::kAlways);
}
base::Result<> Client::SendRunResult(const pb::RunResultPayload& result, std::string_view frame_type) {
  return impl_->send(frame_type, result, Impl::Lane::kAlways);
}
base::Result<> Client::SendRuntimeMessage(const pb::RunMessagePayload& msg) {
  return impl_->send("runtime:run_message", msg, Impl::Lane::kDroppable);
}

std::size_t Client::QueuedFrames() const { return impl_->queue_.Size(); }

}  // namespace corvane::wsclient
