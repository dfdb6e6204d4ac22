// Client: the supervisor (bootstrap, dial, the waits between attempts) and
// the per-connection reader, writer and watchdog, all on one strand of an
// io_context that Start runs on its caller's thread; the delivery task that
// calls the handler's OnMessage.
//
// Only the strand touches a connection, the outbound frames, the part sets
// and the current ClientConfig, so none of them needs a lock; the delivery
// queue and the stop request are what other threads share. A Beast stream
// allows one read and one write in flight: the reader owns the read, and
// every write (acks, pings, the final close) comes from the writer.
//
// The bootstrap POST blocks the strand while it lasts; no connection is
// live then, and Stop ends the context it is given.
#include "server/internal/gateway/larkws/client.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "server/internal/gateway/larkws/protocol.h"
#include "server/internal/gateway/wsdial/dial.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/task.h"

namespace corvane::larkws {

namespace net = boost::asio;
namespace beast = boost::beast;
using base::ErrorCode;
using base::Fail;
using base::Result;
namespace websocket = beast::websocket;
using wsdial::kTok;
using Strand = net::strand<net::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace {

// Events acked but not yet handed to the handler; past this an event is not
// acked, and the platform pushes it again.
constexpr std::size_t kDeliveryCapacity = 1024;
// How long the closing handshake of Stop may take.
constexpr Duration kCloseTimeout = std::chrono::seconds(2);
constexpr std::size_t kKeepReadBuffer = std::size_t{1} << 20;

constexpr TimePoint kNever = TimePoint::max();

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection and what its reader, writer and watchdog share. Strand
// only.
struct Conn {
  explicit Conn(const Strand& ex) : watchdog(ex) {}

  // `f` applied to the stream, whichever kind it is.
  template <class F>
  decltype(auto) With(F&& f) {
    return plain ? f(*plain) : f(*secure);
  }
  // Closes the TCP socket without a close frame; pending operations fail.
  void CloseSocket() {
    if (socket_closed) return;
    socket_closed = true;
    With([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
  }

  std::unique_ptr<PlainWS> plain;  // one of the two
  std::unique_ptr<TlsWS> secure;
  net::steady_timer watchdog;
  TimePoint read_deadline = kNever;   // moved by every frame read
  TimePoint write_deadline = kNever;  // set while a write is in flight
  bool stopped = false;               // the first of the tasks has ended
  bool close_requested = false;       // Stop: the writer sends the close frame
  bool socket_closed = false;
  bool write_timed_out = false;
  int tasks = 0;  // reader, writer and watchdog alive
};

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The number in header `key`, `fallback` without one; `ok` is cleared when
// it is not a number.
int64_t headerInt(const pb::Frame& f, std::string_view key, int64_t fallback, bool& ok) {
  const std::string v = HeaderValue(f, key);
  if (v.empty()) return fallback;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) ok = false;
  return n;
}

}  // namespace

struct Client::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)),
        strand(net::make_strand(io)),
        rng(std::random_device{}()),
        cfg(Clamp(opts.Config)),
        parts(opts.FragmentIdle),
        sup_wake(strand),
        wr_wake(strand),
        log(base::DefaultLogger().With({{"app_id", opts.AppID}})) {}

  Result<> start(const base::Context& ctx);
  void stop();

  // Strand.
  net::awaitable<Result<>> supervise();
  net::awaitable<Result<>> connect(bool first);
  net::awaitable<Result<>> attempt(bool& fatal);
  net::awaitable<Result<std::shared_ptr<Conn>>> dial(const std::string& url, bool& fatal);
  net::awaitable<void> serve();
  net::awaitable<void> sleep(Duration d);
  net::awaitable<void> readLoop(std::shared_ptr<Conn> c);
  net::awaitable<void> writeLoop(std::shared_ptr<Conn> c);
  net::awaitable<void> watchdogLoop(std::shared_ptr<Conn> c);
  void spawnConnTask(const std::shared_ptr<Conn>& c, net::awaitable<void> (Impl::*task)(std::shared_ptr<Conn>));
  void connTaskEnded(Conn& c);
  void handleFrame(std::string_view data, TimePoint now);
  [[nodiscard]] int handleEvent(std::string payload);
  void applyConfig(const ClientConfig& next);
  void queueFrame(std::string frame);
  void beginStop();
  [[nodiscard]] Duration seconds(int64_t n) const { return opts.Second * n; }
  [[nodiscard]] Duration silence() const { return seconds(cfg.PingInterval) * 3; }

  const Options opts;
  net::io_context io{1};
  Strand strand;
  std::mt19937_64 rng;

  std::mutex mu;
  bool started = false;              // guarded by mu
  bool stop_requested = false;       // guarded by mu
  std::function<void()> cancel_run;  // guarded by mu

  base::Queue<MessageEvent> delivery{kDeliveryCapacity};
  base::TaskGroup tasks;

  // Strand only.
  base::Context run_ctx;
  ClientConfig cfg;
  PartSets parts;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<wsdial::DialState> dialing;
  std::shared_ptr<wsdial::TlsContext> tls;  // made at the first TLS dial
  std::deque<std::string> outbound;         // frames for the current connection
  int32_t service = 0;
  TimePoint next_ping = kNever;
  net::steady_timer sup_wake;  // wakes the supervisor
  net::steady_timer wr_wake;   // wakes the current writer
  bool stopping = false;
  base::Error last_err{ErrorCode::kUnavailable, "connection lost"};

  base::Logger log;
};

// ---- start and stop --------------------------------------------------------

Result<> Client::Impl::start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (started) return Fail(ErrorCode::kInvalidArgument, "larkws: Start called twice");
    started = true;
    if (stop_requested) return {};
    auto [run, cancel] = base::WithCancel(ctx);
    run_ctx = run;
    cancel_run = cancel;
  }
  if (!opts.Post) return Fail(ErrorCode::kInvalidArgument, "larkws: no post function");
  if (!opts.Handler) return Fail(ErrorCode::kInvalidArgument, "larkws: no event handler");
  if (auto r = tasks.Go([this] {
        while (auto ev = delivery.Receive()) opts.Handler->OnMessage(std::move(*ev));
      });
      !r) {
    return Fail(r.error().Wrap("larkws: start delivery task"));
  }

  Result<> result;
  net::co_spawn(strand, supervise(), [this, &result](std::exception_ptr e, Result<> r) {
    if (e) {
      r = Fail("larkws: {}", exceptionText(e));
      // What was started must still end, so that run() returns.
      beginStop();
    }
    result = std::move(r);
  });
  {
    // After co_spawn, so that a context ended already stops the supervisor
    // right at its start.
    auto done = run_ctx.OnDone([this] { net::post(strand, [this] { beginStop(); }); });
    io.run();
  }
  delivery.Clear();
  delivery.Close();
  tasks.Wait();

  std::lock_guard lock(mu);
  if (stop_requested) return {};
  if (auto err = ctx.Err()) return Fail(*err);
  return result;
}

void Client::Impl::stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu);
    stop_requested = true;
    cancel = cancel_run;
  }
  if (cancel) cancel();
}

void Client::Impl::beginStop() {
  stopping = true;
  if (dialing) dialing->Cancel();
  if (conn && !conn->stopped) {
    conn->close_requested = true;
    wr_wake.cancel();
  }
  sup_wake.cancel();
}

// ---- supervisor ------------------------------------------------------------

net::awaitable<Result<>> Client::Impl::supervise() {
  for (bool first = true;; first = false) {
    auto r = co_await connect(first);
    if (stopping) co_return Result<>{};
    if (!r) co_return Fail(r.error());
    if (first) {
      opts.Handler->OnReady();
    } else {
      log.Info("larkws: reconnected");
      opts.Handler->OnReconnected();
    }
    co_await serve();
    if (stopping) co_return Result<>{};
    opts.Handler->OnDisconnected();
    if (const Duration nonce = seconds(cfg.ReconnectNonce); nonce > Duration::zero()) {
      co_await sleep(Duration(std::uniform_int_distribution<int64_t>(0, nonce.count() - 1)(rng)));
      if (stopping) co_return Result<>{};
    }
    opts.Handler->OnReconnecting();
  }
}

// Attempts until one connects: after a loss ReconnectCount of them, at the
// start one more (the first connection); -1 without end.
net::awaitable<Result<>> Client::Impl::connect(bool first) {
  for (int64_t tries = 0;; ++tries) {
    if (stopping) co_return Fail(base::CanceledError());
    const int64_t count = cfg.ReconnectCount;
    if (count >= 0 && tries >= (first ? count + 1 : count)) co_return Fail(last_err);
    if (tries > 0) {
      co_await sleep(seconds(cfg.ReconnectInterval));
      if (stopping) co_return Fail(base::CanceledError());
    }
    bool fatal = false;
    auto r = co_await attempt(fatal);
    if (r) co_return r;
    if (stopping) co_return Fail(base::CanceledError());
    last_err = r.error();
    log.Warn(fatal ? "larkws: connect failed, not retrying" : "larkws: connect failed", {{"err", last_err}});
    opts.Handler->OnError(last_err);
    if (fatal) co_return Fail(last_err);
  }
}

net::awaitable<void> Client::Impl::sleep(Duration d) {
  if (stopping) co_return;
  sup_wake.expires_after(d);
  co_await sup_wake.async_wait(kTok);
}

net::awaitable<Result<>> Client::Impl::attempt(bool& fatal) {
  // Ask for an endpoint
  base::Json body = base::Json::object();
  body["AppID"] = opts.AppID;
  body["AppSecret"] = opts.AppSecret;
  const HTTPHeaders headers{{"Content-Type", "application/json"}, {"locale", "zh"}};
  auto res = opts.Post(run_ctx, opts.Domain + "/callback/ws/endpoint", headers, body.dump());
  if (stopping || run_ctx.Done()) co_return Fail(base::CanceledError());
  if (!res) co_return Fail(res.error().Wrap("bootstrap"));
  auto ep = ParseBootstrap(*res, cfg, fatal);
  if (!ep) co_return Fail(ep.error());
  cfg = ep->Config;
  const std::string masked = MaskURL(ep->URL);
  auto sid = ServiceID(ep->URL);
  if (!sid) co_return Fail(sid.error().Wrap("bootstrap"));

  // Open the WebSocket
  auto c = co_await dial(ep->URL, fatal);
  if (!c) co_return Fail(base::Error::Wrapped(fmt::format("dial {}: {}", masked, c.error().text()), c.error()));
  service = *sid;
  conn = *c;
  log.Info("larkws: connected", {{"url", masked}, {"service_id", int64_t{service}}});
  co_return Result<>{};
}

net::awaitable<Result<std::shared_ptr<Conn>>> Client::Impl::dial(const std::string& url, bool& fatal) {
  auto target = wsdial::ParseTarget(url);
  if (!target) co_return Fail(target.error());
  auto st = std::make_shared<wsdial::DialState>(strand);
  dialing = st;
  st->StartLimit(opts.HandshakeTimeout);
  auto c = std::make_shared<Conn>(strand);
  if (target->tls) {
    if (!tls) tls = wsdial::NewTlsContext("larkws");
    c->secure = std::make_unique<TlsWS>(strand, wsdial::SslContext(*tls));
  } else {
    c->plain = std::make_unique<PlainWS>(strand);
  }
  websocket::response_type answer;
  auto r = co_await c->With([&](auto& ws) -> net::awaitable<Result<>> {
    auto connected = co_await wsdial::ConnectTCP(beast::get_lowest_layer(ws), *target, *st);
    if (!connected) co_return connected;
    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWS>) {
      auto secured = co_await wsdial::HandshakeTLS(ws.next_layer(), *target, *st);
      if (!secured) co_return secured;
    }
    wsdial::DisableBeastTimeouts(ws);
    ws.read_message_max(kMaxFrameBytes);
    ws.auto_fragment(false);
    ws.binary(true);
    co_return co_await wsdial::Upgrade(ws, *target, *st, {}, &answer);
  });
  st->Finish();
  if (dialing == st) dialing.reset();
  if (!r && r.error().text().starts_with("websocket: bad handshake")) {
    // The platform says why in headers of its own; the HTTP status stands in
    // when they are missing.
    std::string status(answer["Handshake-Status"]);
    if (status.empty()) status = std::to_string(answer.result_int());
    const std::string code(answer["Handshake-Autherrcode"]);
    const std::string msg(answer["Handshake-Msg"]);
    fatal = status == "403" || (status == "514" && code == "1000040350");
    co_return Fail(fatal ? ErrorCode::kInvalidArgument : ErrorCode::kUnavailable,
                   "upgrade refused: status={} code={} msg={}", status, code, msg);
  }
  if (!r) co_return Fail(r.error());
  co_return c;
}

// ---- connection ------------------------------------------------------------

net::awaitable<void> Client::Impl::serve() {
  std::shared_ptr<Conn> c = conn;
  outbound.clear();
  const TimePoint now = Clock::now();
  c->read_deadline = now + silence();
  next_ping = now;  // the first ping at once
  spawnConnTask(c, &Impl::readLoop);
  spawnConnTask(c, &Impl::writeLoop);
  spawnConnTask(c, &Impl::watchdogLoop);
  while (c->tasks > 0) {
    sup_wake.expires_at(kNever);
    co_await sup_wake.async_wait(kTok);
  }
  outbound.clear();
}

void Client::Impl::spawnConnTask(const std::shared_ptr<Conn>& c,
                                 net::awaitable<void> (Impl::*task)(std::shared_ptr<Conn>)) {
  ++c->tasks;
  net::co_spawn(strand, (this->*task)(c), [this, c](std::exception_ptr e) {
    if (e) log.Error("larkws: connection task failed", {{"err", exceptionText(e)}});
    connTaskEnded(*c);
  });
}

// The first task to end ends the connection; the others are woken.
void Client::Impl::connTaskEnded(Conn& c) {
  if (!c.stopped) {
    c.stopped = true;
    c.CloseSocket();
  }
  --c.tasks;
  wr_wake.cancel();
  c.watchdog.cancel();
  sup_wake.cancel();
}

net::awaitable<void> Client::Impl::readLoop(std::shared_ptr<Conn> c) {
  beast::flat_buffer buf;
  for (;;) {
    const beast::error_code ec = co_await c->With([&](auto& ws) -> net::awaitable<beast::error_code> {
      auto [rec, n] = co_await ws.async_read(buf, kTok);
      co_return rec;
    });
    if (ec) {
      if (!c->stopped && !c->close_requested) {
        if (ec == websocket::error::closed) {
          const websocket::close_reason reason = c->With([](auto& ws) { return ws.reason(); });
          log.Warn("larkws: server closed connection",
                   {{"code", int64_t{reason.code}}, {"text", std::string(reason.reason.data(), reason.reason.size())}});
        } else {
          log.Warn("larkws: connection lost", {{"err", ec.message()}});
        }
      }
      co_return;
    }
    const TimePoint now = Clock::now();
    c->read_deadline = now + silence();
    const auto data = buf.cdata();
    handleFrame(std::string_view(static_cast<const char*>(data.data()), data.size()), now);
    buf.clear();
    if (buf.capacity() > kKeepReadBuffer) buf.shrink_to_fit();
  }
}

net::awaitable<void> Client::Impl::writeLoop(std::shared_ptr<Conn> c) {
  for (;;) {
    if (c->close_requested && !c->stopped) {
      c->write_deadline = Clock::now() + kCloseTimeout;
      c->watchdog.cancel();
      (void)co_await c->With([](auto& ws) -> net::awaitable<void> {
        (void)co_await ws.async_close(websocket::close_reason(websocket::close_code::normal), kTok);
      });
      co_return;
    }
    if (c->stopped) co_return;
    const TimePoint now = Clock::now();
    if (now >= next_ping) {
      outbound.push_back(EncodePing(service));
      next_ping = now + seconds(cfg.PingInterval);
      parts.Sweep(now);
    }
    if (!outbound.empty()) {
      const std::string frame = std::move(outbound.front());
      outbound.pop_front();
      if (opts.WriteDeadline > Duration::zero()) {
        c->write_deadline = now + opts.WriteDeadline;
        c->watchdog.cancel();
      }
      const beast::error_code ec = co_await c->With([&](auto& ws) -> net::awaitable<beast::error_code> {
        auto [wec, n] = co_await ws.async_write(net::buffer(frame), kTok);
        co_return wec;
      });
      c->write_deadline = kNever;
      if (ec) {
        if (!c->stopped && !c->write_timed_out) log.Warn("larkws: write failed", {{"err", ec.message()}});
        co_return;
      }
      continue;
    }
    wr_wake.expires_at(next_ping);
    co_await wr_wake.async_wait(kTok);
  }
}

net::awaitable<void> Client::Impl::watchdogLoop(std::shared_ptr<Conn> c) {
  while (!c->stopped) {
    const TimePoint now = Clock::now();
    if (now >= c->read_deadline) {
      log.Warn("larkws: no frame for three ping intervals, connection lost");
      co_return;
    }
    if (now >= c->write_deadline) {
      c->write_timed_out = true;
      if (!c->close_requested) log.Warn("larkws: write timed out, connection lost");
      co_return;
    }
    c->watchdog.expires_at(std::min(c->read_deadline, c->write_deadline));
    co_await c->watchdog.async_wait(kTok);
  }
}

void Client::Impl::queueFrame(std::string frame) {
  outbound.push_back(std::move(frame));
  wr_wake.cancel();
}

void Client::Impl::applyConfig(const ClientConfig& next) {
  const bool ping_changed = next.PingInterval != cfg.PingInterval;
  cfg = next;
  if (!ping_changed || !conn || conn->stopped) return;
  const TimePoint now = Clock::now();
  next_ping = now + seconds(cfg.PingInterval);
  conn->read_deadline = now + silence();
  wr_wake.cancel();
  conn->watchdog.cancel();
}

void Client::Impl::handleFrame(std::string_view data, TimePoint now) {
  pb::Frame f;
  if (!f.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    log.Warn("larkws: undecodable frame dropped", {{"bytes", static_cast<int64_t>(data.size())}});
    return;
  }
  const std::string type = HeaderValue(f, "type");
  if (f.method() == kMethodControl) {
    if (type == "pong" && !f.payload().empty()) {
      if (auto next = ApplyClientConfig(f.payload(), cfg)) {
        applyConfig(*next);
      } else {
        log.Warn("larkws: bad ClientConfig in pong", {{"err", next.error()}});
      }
    }
    return;
  }
  if (f.method() != kMethodData) return;

  bool ok = true;
  const int64_t sum = headerInt(f, "sum", 1, ok);
  const int64_t seq = headerInt(f, "seq", 0, ok);
  if (!ok) {
    log.Warn("larkws: bad sum or seq, frame dropped");
    return;
  }
  std::string payload;
  if (sum > 1) {
    parts.Sweep(now);
    const std::string id = HeaderValue(f, "message_id");
    switch (parts.Add(id, sum, seq, f.payload(), now, payload)) {
      case PartSets::Outcome::kPending: return;
      case PartSets::Outcome::kRejected:
        log.Warn("larkws: event part dropped", {{"message_id", id}, {"sum", sum}, {"seq", seq}});
        return;
      case PartSets::Outcome::kComplete: break;
    }
  } else {
    payload = f.payload();
  }

  // Only "event" frames have a handler here; card callbacks are not taken.
  const int code = type == "event" ? handleEvent(std::move(payload)) : 500;
  if (code == 0) return;  // not queued: no ack, the platform pushes it again
  const auto rt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - now);
  queueFrame(EncodeAck(f, code, rt.count()));
}

// The ack's code for an event: 200 once queued for the handler (or dropped
// by the read-receipt no-op), 500 when no handler takes it, 0 when the
// delivery queue is full.
int Client::Impl::handleEvent(std::string payload) {
  auto env = DecodeEnvelope(std::move(payload));
  if (!env) {
    log.Warn("larkws: bad event", {{"err", env.error()}});
    return 500;
  }
  if (env->EventType == "im.message.message_read_v1") return 200;
  if (!env->Message) {
    log.Debug("larkws: event type without handler", {{"event_type", env->EventType}});
    return 500;
  }
  const std::string id = env->Message->MessageID;
  if (!delivery.TrySend(std::move(*env->Message))) {
    log.Warn("larkws: delivery queue full, event left to its re-push", {{"message_id", id}});
    return 0;
  }
  return 200;
}

// ---- Client ----------------------------------------------------------------

Client::Client(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Client::~Client() = default;

Result<> Client::Start(const base::Context& ctx) { return impl_->start(ctx); }

void Client::Stop() { impl_->stop(); }

}  // namespace corvane::larkws
