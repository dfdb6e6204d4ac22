/*
 * Keeps one bot subscribed over a websocket and matches WeCom's answers to the commands that asked
 * for them. Run loops over session, which dials, starts a reader task, subscribes and then pings
 * on a fixed beat until the reader reports an error or the context ends. Each command goes through
 * sendWithReqID, which registers a one-frame queue in pending_ under its request id; the reader
 * finds that queue in deliverAck, and the caller blocks in waitAck. Callbacks from WeCom are
 * handed to the handlers on separate tasks. mu_ guards the connection, the pending map, the
 * handlers and the running flag, and is released before writes, waits and handler calls.
 */
#include "server/internal/gateway/wecomchannel/client.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "server/pkg/base/duration.h"
#include "server/pkg/base/uuid.h"

namespace corvane::wecomchannel {

using base::Fail;
using base::Result;

const base::Error& ErrKicked() {
  static const base::Error kKicked("wecom long connection kicked by a newer subscribe");
  return kKicked;
}

bool IsKicked(const base::Error& e) { return e == ErrKicked(); }

namespace {

// The comparison catches both the unset zero of ClientOptions and a negative value: a
// HeartbeatInterval of -1s becomes 30s.
base::Clock::duration orDefault(base::Clock::duration d, base::Clock::duration def) {
  return d > base::Clock::duration::zero() ? base::CapForClock(d) : def;
}

// The error of a failed wait on a session's context.
base::Error contextError(const base::Context& ctx) { return ctx.Err().value_or(base::CanceledError()); }

}  // namespace

// The client has to be owned by a shared_ptr, because session calls shared_from_this to keep it
// alive for the reader task.
std::shared_ptr<Client> Client::New(std::string bot_id, std::string secret, ClientOptions opts) {
  return std::make_shared<Client>(Passkey{}, std::move(bot_id), std::move(secret), std::move(opts));
}

// subscribed_ is a context used as a one-time latch: cancelling it means "subscribed", not
// "failed".
Client::Client(Passkey, std::string bot_id, std::string secret, ClientOptions opts)
    : bot_id_(std::move(bot_id)),
      secret_(std::move(secret)),
      opts_(std::move(opts)),
      log_(base::DefaultLogger().With({{"bot_id", bot_id_}})),
      subscribed_(base::WithCancel(base::Context::Background())) {
  // opts_ is written only in this constructor, which is why the session, the reader and the
  // senders read it without mu_.
  if (opts_.URL.empty()) opts_.URL = std::string(kDefaultURL);
  opts_.HeartbeatInterval = orDefault(opts_.HeartbeatInterval, kDefaultHeartbeat);
  opts_.SubscribeTimeout = orDefault(opts_.SubscribeTimeout, kDefaultSubscribeWait);
  opts_.ReconnectMin = orDefault(opts_.ReconnectMin, kDefaultReconnectMin);
  opts_.ReconnectMax = orDefault(opts_.ReconnectMax, kDefaultReconnectMax);
  if (!opts_.Dial) opts_.Dial = NewWSDialer(kDefaultHandshakeTimeout);
}

Client::~Client() = default;

void Client::SetHandlers(MessageHandler on_message, EventHandler on_event) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(on_message);
  on_event_ = std::move(on_event);
}

// Turns the end of the subscribed_ context into a queue item, so that one Receive can wait for the
// subscription and for the caller's context together.
Result<> Client::WaitSubscribed(const base::Context& ctx) const {
  if (subscribed_.first.Done()) return {};
  base::Queue<int> fired(1);
  // The callback holds `fired` by reference, so the registration is declared after the queue and
  // is destroyed before it.
  base::DoneRegistration reg = subscribed_.first.OnDone([&fired] { (void)fired.TrySend(1); });
  auto r = fired.Receive(ctx);
  // Checked again after the wait, so a subscription that succeeds just as `ctx` ends still counts
  // as success.
  if (subscribed_.first.Done()) return {};
  return Fail(r ? contextError(ctx) : r.error());
}

// ---- Run and sessions ------------------------------------------------------

Result<> Client::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail("wecom client already running");
    running_ = true;
  }
  // Declared after the running_ check: a refused second Run returns before this guard exists and
  // so leaves the first Run's flag set. From here on each way out clears it.
  struct Clear {
    Client* c;
    ~Clear() {
      std::lock_guard lock(c->mu_);
      c->running_ = false;
    }
  } clear{this};

  // The first wait is ReconnectMin as given, even if it exceeds ReconnectMax; the cap applies from
  // the second wait on. With the defaults, doubling 16s gives 32s, which is cut to 30s.
  base::Clock::duration delay = opts_.ReconnectMin;
  for (;;) {
    // session has no successful return, so error() can be read without a check.
    base::Error err = session(ctx).error();
    // The context is looked at before the kick, so when both happened the caller gets the
    // context's error.
    if (ctx.Done()) return Fail(contextError(ctx));
    if (IsKicked(err)) return Fail(err);
    log_.Warn("wecom_ws: session ended", {{"err", err}, {"reconnect_in", delay}});
    if (ctx.WaitFor(delay)) return Fail(contextError(ctx));
    // Never reset: a bot that keeps losing its connection keeps backing off.
    delay = std::min(delay * 2, opts_.ReconnectMax);
  }
}

// Lives for one connection, from the dial to its end, and returns the reason it ended. Run decides
// whether that reason leads to another dial.
Result<> Client::session(const base::Context& ctx) {
  // Dial
  auto dialed = opts_.Dial->DialContext(ctx, opts_.URL, {{"Origin", std::string(kOrigin)}});
  if (!dialed) {
    return Fail(base::Error::Wrapped(fmt::format("dial {}: {}", opts_.URL, dialed.error().text()), dialed.error()));
  }
  std::shared_ptr<WsConn> conn = std::move(*dialed);
  {
    // Published before the subscription, since sendWithReqID takes the connection from conn_ and
    // the subscribe command itself goes that way.
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  // Runs on each return below. Closing the connection and clearing conn_ are also what end the
  // reader: its read fails, or it finds conn_ changed before the next read. Later sends then fail
  // with "wecom ws not connected".
  struct Release {
    Client* c;
    std::shared_ptr<WsConn> conn;
    ~Release() {
      conn->Close();
      std::lock_guard lock(c->mu_);
      if (c->conn_ == conn) c->conn_.reset();
    }
  } release{this, conn};

  // The reader delivers the acknowledgements, so it runs before anything is
  // sent; its final error waits in a queue of one, so it never blocks.
  auto reader_done = std::make_shared<base::Queue<base::Error>>(1);
  // The task holds its own references to the client, the connection and the queue, so it may
  // finish after session has returned.
  if (auto started =
          tasks_.Go([self = shared_from_this(), ctx, conn, reader_done] { self->readLoop(ctx, conn, reader_done); });
      !started) {
    return Fail(started.error().Wrap("start reader"));
  }

  // Subscribe
  auto q = sendWithReqID(kCmdSubscribe, base::NewUUID(), SubscribeBody(bot_id_, secret_));
  if (!q) return Fail(q.error());
  WsFrame ack;
  switch (waitAck(*q, opts_.SubscribeTimeout, &ctx, ack)) {
    case AckWait::kAck:
      // A refused subscription ends only this session; Run logs it and dials again after the
      // current delay.
      if (ack.errcode != 0) return Fail("subscribe failed: errcode={} errmsg={}", ack.errcode, ack.errmsg);
      break;
    case AckWait::kContext: return Fail(contextError(ctx));
    case AckWait::kTimeout:
    case AckWait::kClosed: return Fail("subscribe timeout after {}", base::FormatDuration(opts_.SubscribeTimeout));
  }
  log_.Info("wecom_ws: subscribed");
  // Reached again after each reconnect, while the latch is released just once.
  std::call_once(subscribed_once_, [this] { subscribed_.second(); });

  // Heartbeats until the reader or the context ends the session
  const base::Clock::duration every = opts_.HeartbeatInterval;
  base::Clock::time_point next = base::Clock::now() + every;
  for (;;) {
    // The deadline context makes the wait for the reader's error double as the heartbeat timer.
    // Receive fails both at the tick and at the end of `ctx`, and the ctx.Done() check below tells
    // them apart.
    auto [tick, cancel_tick] = base::WithDeadline(ctx, next);
    auto ended = reader_done->Receive(tick);
    cancel_tick();
    if (ended) {
      if (ended->text().empty()) return Fail("wecom ws read loop exited");
      return Fail(*ended);
    }
    if (ctx.Done()) return Fail(contextError(ctx));
    // A failed ping does not end the session. If the service has gone silent, the read deadline in
    // readLoop expires and the reader's error ends it.
    if (auto pinged = ping(ctx); !pinged) log_.Warn("wecom_ws: ping failed", {{"err", pinged.error()}});
    const base::Clock::time_point now = base::Clock::now();
    // Ticks stay on the original grid, and those missed during a slow ping are skipped rather than
    // sent in a burst. With a 4s interval, a tick at 4s and a ping that ends at 14s, next goes 8,
    // 12, 16.
    next += every;
    while (next <= now) next += every;
  }
}

// Blocks Run's thread for up to SubscribeTimeout, so a reader error that arrives meanwhile is
// picked up only after the ping returns.
Result<> Client::ping(const base::Context& ctx) {
  auto q = sendWithReqID(kCmdPing, base::NewUUID(), std::nullopt);
  if (!q) return Fail(q.error());
  WsFrame ack;
  switch (waitAck(*q, opts_.SubscribeTimeout, &ctx, ack)) {
    case AckWait::kAck:
      if (ack.errcode != 0) return Fail("ping failed: errcode={} errmsg={}", ack.errcode, ack.errmsg);
      return {};
    case AckWait::kContext: return Fail(contextError(ctx));
    case AckWait::kTimeout:
    case AckWait::kClosed: break;
  }
  return Fail("ping timeout");
}

// ---- reader ----------------------------------------------------------------

void Client::readLoop(const base::Context& ctx, std::shared_ptr<WsConn> conn,
                      std::shared_ptr<base::Queue<base::Error>> done) {
  base::Error err;
  for (;;) {
    if (ctx.Done()) {
      err = contextError(ctx);
      break;
    }
    {
      // Stops a reader whose session has already let go of its connection, so it cannot go on
      // reading beside the reader of a newer one.
      std::lock_guard lock(mu_);
      if (conn_ != conn) {
        err = base::Error("wecom ws conn gone");
        break;
      }
    }
    // Renewed before each read, so whatever arrives, ping acknowledgements included, buys another
    // three intervals: 90s by default.
    conn->SetReadDeadline(base::Clock::now() + 3 * opts_.HeartbeatInterval);
    auto msg = conn->ReadMessage();
    if (!msg) {
      err = msg.error();
      break;
    }
    if (auto end = handleFrame(*msg)) {
      err = *end;
      break;
    }
  }
  (void)done->TrySend(std::move(err));
}

// Sorts a frame by its cmd; a frame without one is taken as an acknowledgement. nullopt means keep
// reading, so frames that cannot be decoded or are unknown are logged and the connection stays up.
std::optional<base::Error> Client::handleFrame(std::string_view raw) {
  auto f = DecodeFrame(raw);
  if (!f) {
    log_.Warn("wecom_ws: bad frame", {{"err", f.error()}, {"raw", ClipBytes(raw)}});
    return std::nullopt;
  }
  if (f->cmd.empty()) {
    if (!deliverAck(*f)) {
      logUnhandled(*f);
    } else if (f->errcode != 0) {
      log_.Warn("wecom_ws: ack errcode", {{"req_id", f->req_id}, {"errcode", f->errcode}, {"errmsg", f->errmsg}});
    }
    return std::nullopt;
  }
  if (f->cmd == kCmdMsgCallback) {
    handleMsgCallback(*f);
    return std::nullopt;
  }
  if (f->cmd == kCmdEventCallback) return handleEventCallback(*f);
  logUnhandled(*f);
  return std::nullopt;
}

void Client::logUnhandled(const WsFrame& f) {
  log_.Warn("wecom_ws: unhandled frame", {{"cmd", f.cmd},
                                          {"req_id", f.req_id},
                                          {"errcode", f.errcode},
                                          {"errmsg", f.errmsg},
                                          {"body", ClipBytes(f.body.value_or(""))}});
}

// Hands an acknowledgement to the caller waiting under its request id. Returns false when nobody
// waits, which covers an empty id, an unknown one and an answer that came after the wait was given
// up.
bool Client::deliverAck(const WsFrame& f) {
  if (f.req_id.empty()) return false;
  std::shared_ptr<AckQueue> q;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(f.req_id);
    if (it == pending_.end()) return false;
    // The entry leaves the map before the frame is delivered. A second frame with this id
    // therefore finds no queue, and respond can register the same id again as soon as its wait
    // returns.
    q = std::move(it->second);
    pending_.erase(it);
  }
  (void)q->TrySend(f);  // a queue of one that gets exactly one frame
  q->Close();
  return true;
}

// Decodes and logs the message, then starts the handler on a new task. Since each message gets its
// own task, handlers can overlap and need not finish in the order of arrival.
void Client::handleMsgCallback(const WsFrame& f) {
  const std::string body = f.body.value_or("");
  auto b = DecodeCallbackBody(body);
  if (!b) {
    log_.Warn("wecom_ws: bad msg callback", {{"err", b.error()}, {"body", ClipBytes(body)}});
    return;
  }
  InboundCallback cb = ToInbound(f.req_id, *b);
  log_.Info("wecom_ws: inbound", {{"req_id", cb.ReqID},
                                  {"msgid", cb.MsgID},
                                  {"raw_chattype", b->chattype},
                                  {"chat_type", cb.ChatType},
                                  {"from", cb.FromUser},
                                  {"chat_id", cb.ChatID},
                                  {"msgtype", b->msgtype},
                                  {"has_text", b->has_text},
                                  {"has_mixed", b->has_mixed},
                                  {"mixed_items", b->mixed_items},
                                  {"has_quote", b->has_quote},
                                  {"content", ClipRunes(cb.Content)},
                                  {"content_len", cb.Content.size()},
                                  {"body", ClipBytes(body)}});
  MessageHandler handler;
  {
    // The handler is copied under the lock and called outside it, so it may itself call into the
    // client without deadlocking on mu_.
    std::lock_guard lock(mu_);
    handler = on_message_;
  }
  if (!handler) return;
  // The reader never waits for the channel.
  if (auto started =
          tasks_.Go([handler = std::move(handler), cb = std::move(cb)]() mutable { handler(std::move(cb)); });
      !started) {
    log_.Error("wecom_ws: callback not handled", {{"req_id", f.req_id}, {"err", started.error()}});
  }
}

std::optional<base::Error> Client::handleEventCallback(const WsFrame& f) {
  const std::string body = f.body.value_or("");
  auto b = DecodeCallbackBody(body);
  if (!b) {
    log_.Warn("wecom_ws: bad event callback", {{"err", b.error()}, {"body", ClipBytes(body)}});
    return std::nullopt;
  }
  InboundCallback cb = ToInbound(f.req_id, *b);
  log_.Info("wecom_ws: event", {{"event_type", b->event_type},
                                {"req_id", cb.ReqID},
                                {"raw_chattype", b->chattype},
                                {"chat_type", cb.ChatType},
                                {"from", cb.FromUser},
                                {"chat_id", cb.ChatID},
                                {"body", ClipBytes(body)}});
  // Tested before the event handler is fetched, so the handler never hears of a kick. The returned
  // error travels through readLoop and session to Run, which stops instead of dialling again.
  if (b->event_type == kEventDisconnected) {
    log_.Warn("wecom_ws: kicked by newer connection");
    return ErrKicked();
  }
  EventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_event_;
  }
  if (!handler) return std::nullopt;
  if (auto started = tasks_.Go([handler = std::move(handler), type = b->event_type, cb = std::move(cb)]() mutable {
        handler(std::move(type), std::move(cb));
      });
      !started) {
    // The event is dropped at this point; the log entry is its only trace, and the reader goes on.
    log_.Error("wecom_ws: callback not handled", {{"req_id", f.req_id}, {"err", started.error()}});
  }
  return std::nullopt;
}

// ---- requests --------------------------------------------------------------

Result<std::shared_ptr<Client::AckQueue>> Client::sendWithReqID(std::string_view cmd, const std::string& req_id,
                                                                const std::optional<std::string>& body) {
  auto q = std::make_shared<AckQueue>(1);
  std::shared_ptr<WsConn> conn;
  {
    // The duplicate check, the connection check and the registration share one lock, so of two
    // callers with the same id only one gets through. The entry must exist before the write,
    // because the acknowledgement can arrive before WriteMessage returns.
    std::lock_guard lock(mu_);
    if (pending_.contains(req_id)) return Fail("wecom request already pending: req_id={}", req_id);
    conn = conn_;
    if (!conn) return Fail("wecom ws not connected");
    pending_.emplace(req_id, q);
  }
  const std::string frame = EncodeFrame(cmd, req_id, body);
  // Written outside every lock; the connection's strand puts writes in order.
  if (auto written = conn->WriteMessage(frame); !written) {
    removePending(req_id, q);
    log_.Error("wecom_ws: outbound write failed",
               {{"cmd", std::string(cmd)}, {"req_id", req_id}, {"err", written.error()}});
    return Fail(written.error());
  }
  // Only the length: the subscription carries the secret, answers carry chats.
  if (cmd != kCmdPing) {
    log_.Info("wecom_ws: outbound", {{"cmd", std::string(cmd)}, {"req_id", req_id}, {"bytes", frame.size()}});
  }
  return q;
}

// Compares the queue as well as the id: once the first request's entry is gone, another request
// may have registered under the same id, and its entry has to stay.
void Client::removePending(const std::string& req_id, const std::shared_ptr<AckQueue>& q) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(req_id);
  if (it != pending_.end() && it->second == q) pending_.erase(it);
}

// Waits for the queue's one frame and says why if none came. `out` is set only for kAck. With a
// null `ctx` only the time limits the wait, so kContext cannot occur.
Client::AckWait Client::waitAck(const std::shared_ptr<AckQueue>& q, base::Clock::duration wait,
                                const base::Context* ctx, WsFrame& out) {
  auto [limited, cancel] = base::WithTimeout(ctx != nullptr ? *ctx : base::Context::Background(), wait);
  auto got = q->Receive(limited);
  cancel();
  if (got) {
    out = std::move(*got);
    return AckWait::kAck;
  }
  AckWait why = AckWait::kTimeout;
  if (got.error().code() == base::ErrorCode::kClosed) {
    why = AckWait::kClosed;
  } else if (ctx != nullptr && ctx->Done()) {
    why = AckWait::kContext;
  }
  // A late acknowledgement is then logged as unhandled.
  {
    std::lock_guard lock(mu_);
    // Searched by queue because the request id is not passed in. Without this removal the id would
    // stay taken, and a later request under it would be refused as already pending.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.second == q; });
    if (it != pending_.end()) pending_.erase(it);
  }
  return why;
}

// Sends one answer and repeats it only on a version conflict; a timeout or another errcode ends it
// at once. It takes no context, so a caller can block for four waits of 3s plus 0.7s of pauses,
// about 12.7s, besides the writes.
Result<> Client::respond(std::string_view cmd, std::string_view req_id, const std::string& body) {
  // deliverAck ignores empty ids, so such a command could only run into its timeout.
  if (req_id.empty()) return Fail("wecom response req_id is empty");
  const std::string id(req_id);
  // The bound is inclusive: attempts 0 to 3 make four sends, the first and three retries.
  for (int attempt = 0; attempt <= kDefaultResponseRetries; ++attempt) {
    auto q = sendWithReqID(cmd, id, body);
    if (!q) return Fail(q.error());
    WsFrame ack;
    switch (waitAck(*q, kDefaultResponseWait, nullptr, ack)) {
      case AckWait::kTimeout:
      case AckWait::kContext:
        return Fail("wecom response ack timeout after {}: cmd={} req_id={}", base::FormatDuration(kDefaultResponseWait),
                    cmd, id);
      case AckWait::kClosed: return Fail("wecom response ack channel closed: cmd={} req_id={}", cmd, id);
      case AckWait::kAck: break;
    }
    if (ack.errcode == 0) {
      log_.Info("wecom_ws: response ack ok", {{"cmd", std::string(cmd)}, {"req_id", id}, {"attempt", attempt + 1}});
      return {};
    }
    if (ack.errcode != kResponseVersionConflict || attempt == kDefaultResponseRetries) {
      return Fail("wecom response failed: cmd={} req_id={} errcode={} errmsg={}", cmd, id, ack.errcode, ack.errmsg);
    }
    // Attempts 0, 1 and 2 pause for 100, 200 and 400 ms; attempt 3 has already returned above.
    const base::Clock::duration pause = kDefaultResponseRetryMin * (1 << attempt);
    log_.Warn("wecom_ws: response version conflict; retrying", {{"cmd", std::string(cmd)},
                                                                {"req_id", id},
                                                                {"errcode", ack.errcode},
                                                                {"errmsg", ack.errmsg},
                                                                {"attempt", attempt + 1},
                                                                {"retry_in", pause}});
    std::this_thread::sleep_for(pause);
  }
  return Fail("wecom response failed: cmd={} req_id={}", cmd, id);  // not reached
}

Result<> Client::RespondMarkdown(std::string_view req_id, std::string_view content) {
  return respond(kCmdRespondMsg, req_id, MarkdownBody(content));
}

Result<> Client::RespondStream(std::string_view req_id, std::string_view stream_id, std::string_view content,
                               bool finish) {
  return respond(kCmdRespondMsg, req_id, StreamBody(stream_id, content, finish));
}

Result<> Client::RespondWelcome(std::string_view req_id, std::string_view text) {
  return respond(kCmdRespondWelcome, req_id, WelcomeTextBody(text));
}

// Starts a message rather than answering a callback, so it makes its own request id. It is sent
// once, with no retry, and waits for SubscribeTimeout instead of the shorter respond wait.
Result<> Client::SendMarkdown(std::string_view chat_id, int64_t chat_type, std::string_view content) {
  if (chat_type == 0) chat_type = kSendChatTypeSingle;
  auto q = sendWithReqID(kCmdSendMsg, base::NewUUID(), SendMarkdownBody(chat_id, chat_type, content));
  if (!q) return Fail(q.error());
  WsFrame ack;
  if (waitAck(*q, opts_.SubscribeTimeout, nullptr, ack) != AckWait::kAck) return Fail("send_msg timeout");
  if (ack.errcode != 0) {
    log_.Warn("wecom_ws: send_msg ack failed", {{"chat_id", std::string(chat_id)},
                                                {"chat_type", chat_type},
                                                {"errcode", ack.errcode},
                                                {"errmsg", ack.errmsg}});
    return Fail("send_msg failed: errcode={} errmsg={}", ack.errcode, ack.errmsg);
  }
  log_.Info("wecom_ws: send_msg ack ok",
            {{"chat_id", std::string(chat_id)}, {"chat_type", chat_type}, {"content_len", content.size()}});
  return {};
}

}  // namespace corvane::wecomchannel
