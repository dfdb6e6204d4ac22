/*
 * Turns the frames of one agent run into one growing WeCom stream reply. SendRuntimeMessage
 * renders a frame and appendSegment adds it to content_, which then goes out whole, at once or
 * from the throttle timer. The flags opened_, fallback_ and closed_ under mu_ decide the route: a
 * stream frame, an active message to the chat, a plain reply to the callback, or nothing. Whoever
 * ends the stream clears opened_ before sending the last frames, so updates and keepalives that
 * wake later see it and stay silent. Prime must come before the run's output, and a result or an
 * error closes the messenger.
 */
#include "server/internal/gateway/wecomchannel/messenger.h"

#include <thread>
#include <utility>

#include "server/internal/gateway/chatchannel/render.h"
#include "server/internal/gateway/wecomchannel/texts.h"
#include "server/pkg/base/timestamp.h"
#include "server/pkg/base/utf8.h"

namespace corvane::wecomchannel {

namespace {

// Drops only \n and \r, so "\n\nHello" gives "Hello" while leading spaces stay. The result points
// into the caller's text and must not outlive it.
std::string_view stripLeadingLineBreaks(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return s;
}

}  // namespace

WecomMessenger::WecomMessenger(std::string bot_id, std::string chat_id, int64_t chat_type, std::string req_id,
                               std::string stream_id, std::shared_ptr<Store> store, std::shared_ptr<Sender> sender,
                               StreamConfig cfg, std::function<void()> on_terminal)
    : bot_id_(std::move(bot_id)),
      chat_id_(std::move(chat_id)),
      chat_type_(chat_type),
      req_id_(std::move(req_id)),
      stream_id_(std::move(stream_id)),
      store_(std::move(store)),
      sender_(std::move(sender)),
      cfg_([&] {
        // With a zero timeout expiredLocked would hold as soon as the stream opened. The default
        // is filled in here because cfg_ is const afterwards.
        if (cfg.StreamTimeout <= base::Clock::duration::zero()) cfg.StreamTimeout = kStreamSafetyWindow;
        return cfg;
      }()),
      on_terminal_(std::move(on_terminal)),
      log_(base::DefaultLogger().With({{"bot_id", bot_id_}})),
      throttle_(cfg_.Throttle) {}

WecomMessenger::~WecomMessenger() {
  // A timer callback that starts after this holds only a weak pointer, fails to lock it and does
  // nothing.
  std::lock_guard lock(mu_);
  stopTimersLocked();
}

// Without a start time nothing expires. The limit itself counts as expired: with a timeout of 540
// s, a stream is over at exactly 540 s.
bool WecomMessenger::expiredLocked(base::Clock::time_point now) const {
  return stream_started_at_ && now - *stream_started_at_ >= cfg_.StreamTimeout;
}

void WecomMessenger::stopTimersLocked() {
  // Never waits for a function that has started: it may be waiting for mu_.
  throttle_.Stop();
  keepalive_.Stop();
  keepalive_armed_ = false;
}

// ---- opening ----------------------------------------------------------------

void WecomMessenger::Prime() {
  {
    // The lock is dropped again before openStream, which takes mu_ itself and waits for the
    // network.
    std::lock_guard lock(mu_);
    if (closed_ || opened_) return;
  }
  openStream(kReplyTexts.placeholder);
  std::lock_guard lock(mu_);
  // A failed opening is not an error for the run: opened_ stays false, and the first segment or
  // the final reply takes another route.
  if (!opened_) return;
  // Set here and not in openStream, which is also used to open the stream with real text that must
  // not be replaced later.
  placeholder_active_ = true;
  armKeepaliveLocked();
  log_.Info("wecom_messenger: primed",
            {{"chat_id", chat_id_}, {"chat_type", chat_type_}, {"req_id", req_id_}, {"stream_id", stream_id_}});
}

void WecomMessenger::openStream(std::string_view seed) {
  seed = stripLeadingLineBreaks(seed);
  // No other frame of the run can be under way yet: not under send_mu_.
  if (auto sent = sender_->RespondStream(req_id_, stream_id_, seed, false); !sent) {
    log_.Warn("wecom_messenger: open stream failed",
              {{"chat_id", chat_id_}, {"req_id", req_id_}, {"stream_id", stream_id_}, {"err", sent.error()}});
    return;
  }
  // State changes only after the send succeeded, so a failed opening leaves the stream unopened
  // and open to another try.
  std::lock_guard lock(mu_);
  content_ = std::string(seed);
  opened_ = true;
  // The opening counts as a push, so the first update after it is throttled like the others.
  throttle_.Pushed();
  if (!stream_started_at_) stream_started_at_ = throttle_.LastPush();
  log_.Info("wecom_messenger: stream opened",
            {{"chat_id", chat_id_}, {"chat_type", chat_type_}, {"req_id", req_id_}, {"stream_id", stream_id_}});
}

// ---- segments and updates ---------------------------------------------------

void WecomMessenger::appendSegment(std::string segment) {
  // The cases are tried in order: run over, already switched to active messages, stream just
  // expired, stream open, stream never opened. Each unlocks mu_ before it sends.
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (placeholder_active_) {
    // The first output replaces the placeholder.
    content_.clear();
    placeholder_active_ = false;
    // The erased length is the difference in size: "\n\nHello" has 7 bytes and 5 after stripping,
    // so 2 go.
    segment.erase(0, segment.size() - stripLeadingLineBreaks(segment).size());
  }
  if (fallback_) {
    content_ += segment;
    // Taking the content leaves it empty, so each active message carries only what is new. After a
    // commit of "one", the segment " two" goes out as "one two" and the next, " three", as
    // "three".
    std::string text = std::move(content_);
    content_.clear();
    lock.unlock();
    if (auto sent = sender_->SendMarkdown(chat_id_, chat_type_, base::TrimSpace(text)); !sent) {
      log_.Warn("wecom_messenger: fallback send failed", {{"err", sent.error()}});
    }
    return;
  }
  if (opened_ && expiredLocked(base::Clock::now())) {
    // Kept: the first active message after the switch carries all the
    // stream showed.
    content_ += segment;
    fallback_ = true;
    // Cleared before the unlock, so an update waiting for send_mu_ finds the stream closed and
    // cannot slip between the two frames of the commit.
    opened_ = false;
    stopTimersLocked();
    std::string text = content_;
    lock.unlock();
    commitStream(text);
    return;
  }
  if (opened_) {
    content_ += segment;
    // A group chat shows the placeholder until the first answer text.
    if (chat_type_ == kSendChatTypeGroup && !answered_) return;
    // The answer is about to be shown, and a later keepalive would put the placeholder back over
    // it.
    keepalive_.Stop();
    keepalive_armed_ = false;
    lock.unlock();
    triggerUpdate();
    return;
  }
  // The placeholder could not be sent: the segment tries to open the stream.
  lock.unlock();
  openStream(segment);
}

void WecomMessenger::triggerUpdate() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !opened_) return;
    // The timer holds a weak pointer, so a pending update does not keep a finished messenger
    // alive.
    if (!throttle_.Admit([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->onThrottle();
        })) {
      return;  // the timer sends the newest content
    }
  }
  pushCurrent();
}

void WecomMessenger::onThrottle() {
  {
    std::lock_guard lock(mu_);
    // Reported before the early return, so the throttle learns that its timer has run even when
    // there is nothing left to send.
    throttle_.Fired();
    if (closed_ || !opened_) return;
    // Counted before the send, so the next interval does not include the wait for the
    // acknowledgement.
    throttle_.Pushed();
  }
  pushCurrent();
}

void WecomMessenger::pushCurrent() {
  std::unique_lock lock(mu_);
  if (closed_ || !opened_) return;
  // The throttle timer can reach this without a new segment. content_ is kept after the commit, so
  // the first active message repeats what the stream showed.
  if (expiredLocked(base::Clock::now())) {
    fallback_ = true;
    opened_ = false;
    finished_ = true;
    std::string text = content_;
    lock.unlock();
    commitStream(text);
    return;
  }
  lock.unlock();
  pushUpdate();
}

// An update may have waited for its turn behind a finish: holding send_mu_
// it looks again, so nothing follows a finishing frame, and sends the
// content as it is now.
void WecomMessenger::pushUpdate() {
  if (before_update_send_) before_update_send_();
  std::lock_guard send(send_mu_);
  std::string text;
  {
    // Taken inside send_mu_, the order used throughout. The copy lets mu_ go before the network
    // call, so new segments can be added while the frame is in flight.
    std::lock_guard lock(mu_);
    if (closed_ || !opened_) return;
    text = content_;
  }
  if (auto sent = sender_->RespondStream(req_id_, stream_id_, text, false); !sent) {
    log_.Warn("wecom_messenger: respond stream failed",
              {{"req_id", req_id_}, {"stream_id", stream_id_}, {"finish", false}, {"err", sent.error()}});
  }
}

// Sends the given text without looking at opened_ or closed_: its callers have already cleared
// opened_. A failure is logged and not retried.
void WecomMessenger::push(const std::string& text, bool finish) {
  std::lock_guard send(send_mu_);
  if (auto sent = sender_->RespondStream(req_id_, stream_id_, text, finish); !sent) {
    log_.Warn("wecom_messenger: respond stream failed",
              {{"req_id", req_id_}, {"stream_id", stream_id_}, {"finish", finish}, {"err", sent.error()}});
    return;
  }
  if (finish) {
    log_.Info("wecom_messenger: stream finished",
              {{"chat_id", chat_id_}, {"req_id", req_id_}, {"stream_id", stream_id_}, {"bytes", text.size()}});
  }
}

// Sends the text twice, as an update and then as the finishing frame: "Hello" gives "Hello", then
// "Hello" with finish set. send_mu_ is free during the delay, so callers must clear opened_ first.
// The delay blocks the calling thread.
void WecomMessenger::commitStream(const std::string& text) {
  push(text, false);
  if (cfg_.FinishDelay > base::Clock::duration::zero()) std::this_thread::sleep_for(cfg_.FinishDelay);
  push(text, true);
}

// ---- placeholder keepalive --------------------------------------------------

void WecomMessenger::armKeepaliveLocked() {
  // Refreshing makes sense only while a group still shows the placeholder. keepalive_armed_ limits
  // it to one pending timer.
  if (chat_type_ != kSendChatTypeGroup || cfg_.KeepaliveInterval <= base::Clock::duration::zero() || keepalive_armed_ ||
      !opened_ || answered_ || closed_) {
    return;
  }
  keepalive_armed_ = true;
  keepalive_ = base::Timer::AfterFunc(cfg_.KeepaliveInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onKeepalive();
  });
}

void WecomMessenger::onKeepalive() {
  // Reads guarded state, so it may be called only with mu_ held.
  auto stop = [this] {
    return closed_ || !opened_ || answered_ || fallback_ || cfg_.KeepaliveInterval <= base::Clock::duration::zero();
  };
  {
    std::lock_guard lock(mu_);
    keepalive_armed_ = false;
    if (stop()) return;
    throttle_.Pushed();
    // The timer fires once, so each run arms the next. Doing it before the send keeps the refresh
    // going when this frame fails.
    armKeepaliveLocked();
  }
  std::lock_guard send(send_mu_);
  {
    // The wait for send_mu_ may have let an answer or a finish through. Without this second look
    // the placeholder could overwrite the answer.
    std::lock_guard lock(mu_);
    if (stop()) return;
  }
  if (auto sent = sender_->RespondStream(req_id_, stream_id_, kReplyTexts.placeholder, false); !sent) {
    log_.Warn("wecom_messenger: placeholder keepalive failed", {{"chat_id", chat_id_}, {"err", sent.error()}});
    return;
  }
  log_.Info("wecom_messenger: placeholder keepalive",
            {{"chat_id", chat_id_}, {"req_id", req_id_}, {"stream_id", stream_id_}});
}

// ---- the run's operations ---------------------------------------------------

base::Result<> WecomMessenger::SendCancelAck(const pb::RunCancelAckPayload& ack) {
  // Nothing is shown in the chat and the run stays open; a result or an error still has to end it.
  base::DefaultLogger().Info("wecom_messenger: cancel ack", {{"run_id", ack.run_id()}, {"accepted", ack.accepted()}});
  return {};
}

base::Result<> WecomMessenger::SendRuntimeMessage(const pb::RunMessagePayload& msg) {
  const pb::AgentMessage& m = msg.message();
  // Done before rendering, so a frame without text, such as a status, still records its session.
  captureSession(m.has_extra() ? &m.extra() : nullptr, m.session_id());
  chatchannel::Segment seg = chatchannel::RenderFrame(kReplyTexts, last_section_, msg.has_message() ? &m : nullptr);
  if (seg.text.empty()) return {};
  {
    // Before the segment is added: a group's first answer releases what the
    // placeholder held back.
    std::lock_guard lock(mu_);
    if (seg.section == chatchannel::kSectionAnswer) answered_ = true;
  }
  // Changes only for frames that gave text, so silent frames between two pieces do not affect how
  // the next one is rendered.
  last_section_ = seg.section;
  appendSegment(std::move(seg.text));
  return {};
}

base::Result<> WecomMessenger::SendRunResult(const pb::RunResultPayload& result, std::string_view frame_type) {
  const pb::AgentResult* r = result.has_result() ? &result.result() : nullptr;
  if (r != nullptr) captureSession(r->has_extra() ? &r->extra() : nullptr, r->session_id());
  log_.Info("wecom_messenger: run result", {{"run_id", result.run_id()},
                                            {"status", r != nullptr ? r->status() : ""},
                                            {"frame_type", std::string(frame_type)},
                                            {"duration_ms", r != nullptr ? r->duration_ms() : 0},
                                            {"chat_id", chat_id_}});
  // The last sends are done, or have failed, before the dispatcher hears that the run is over.
  finish(r);
  fireTerminal();
  return {};
}

void WecomMessenger::finish(const pb::AgentResult* result) {
  // A missing result counts as an empty status, which is not "completed", and as empty output.
  const std::string status = result != nullptr ? result->status() : "";
  const std::string output = result != nullptr ? result->output() : "";
  std::unique_lock lock(mu_);
  stopTimersLocked();
  if (status != "completed" && result != nullptr && !result->error().empty()) {
    log_.Error("wecom_messenger: run terminal error",
               {{"status", status}, {"error", result->error()}, {"chat_id", chat_id_}});
  }
  if (opened_ && !fallback_ && expiredLocked(base::Clock::now())) {
    // A stream past its lifetime may be closed by WeCom already: commit what
    // it shows and deliver the end as active messages.
    fallback_ = true;
    opened_ = false;
    std::string text = content_;
    lock.unlock();
    commitStream(text);
    lock.lock();
  }
  if (opened_ && !fallback_) {
    // Edits content_ in place. With "partial" shown and status "failed", the status line is
    // appended; with an answer shown and status "completed", the output is not added again.
    chatchannel::ComposeFinal(kReplyTexts, content_, placeholder_active_, answered_, status, output);
    placeholder_active_ = false;
    opened_ = false;
    closed_ = true;
    std::string text = content_;
    lock.unlock();
    commitStream(text);
    return;
  }
  closed_ = true;
  const bool fallback = fallback_;
  // Only a completed run delivers its output here. For "timeout" the text is the status line and
  // the output is dropped.
  const std::string text = status == "completed" ? output : chatchannel::RenderStatus(kReplyTexts, status);
  lock.unlock();
  // A completed run without output has nothing to add outside the stream.
  if (text.empty()) return;
  if (fallback) {
    if (auto sent = sender_->SendMarkdown(chat_id_, chat_type_, text); !sent) {
      log_.Warn("wecom_messenger: finish send_msg failed", {{"chat_id", chat_id_}, {"err", sent.error()}});
    }
    return;
  }
  if (auto sent = sender_->RespondMarkdown(req_id_, text); !sent) {
    log_.Warn("wecom_messenger: finish markdown failed", {{"req_id", req_id_}, {"err", sent.error()}});
  }
}

base::Result<> WecomMessenger::SendError(const pb::ErrorPayload& error) {
  log_.Error("wecom_messenger: error",
             {{"run_id", error.run_id()}, {"code", error.code()}, {"message", error.message()}});
  const std::string_view reply = chatchannel::ErrorReply(kReplyTexts, error);
  std::unique_lock lock(mu_);
  stopTimersLocked();
  // Remembered because opened_ is cleared below, yet the choice of route comes after the unlock.
  const bool open = opened_;
  if (open) {
    // The reply takes the placeholder's place, but follows real text after a blank line: "partial"
    // becomes "partial", an empty line, then the reply.
    if (placeholder_active_) {
      content_ = std::string(reply);
      placeholder_active_ = false;
    } else {
      content_ += "\n\n";
      content_ += reply;
    }
    opened_ = false;
  }
  // From here appendSegment drops whatever the run still produces.
  closed_ = true;
  std::string text = content_;
  lock.unlock();
  if (open) {
    commitStream(text);
  } else if (auto sent = sender_->RespondMarkdown(req_id_, reply); !sent) {
    log_.Warn("wecom_messenger: error reply failed", {{"err", sent.error()}});
  }
  fireTerminal();
  return {};
}

void WecomMessenger::captureSession(const google::protobuf::Struct* extra, std::string_view typed_id) {
  const std::string id = chatchannel::ResolveSessionID(extra, typed_id);
  // Frames repeat the session id, so the store is written only when it differs from the last one
  // saved.
  if (id.empty() || id == captured_) return;
  SessionBinding b{bot_id_, chat_id_, id, base::Timestamp::Local(std::chrono::system_clock::now())};
  if (auto stored = store_->SetBinding(b); !stored) {
    // captured_ stays: the next message tries again.
    log_.Warn("wecom_messenger: failed to persist session binding", {{"chat_id", chat_id_}, {"err", stored.error()}});
    return;
  }
  captured_ = id;
  log_.Info("wecom_messenger: captured session binding", {{"chat_id", chat_id_}, {"tolvek_session_id", id}});
}

void WecomMessenger::fireTerminal() {
  // An error followed by a result still reports one end. The callback runs on the thread that got
  // here first, and may be empty.
  std::call_once(terminal_once_, [this] {
    if (on_terminal_) on_terminal_();
  });
}

}  // namespace corvane::wecomchannel
