/*
 * Carries a run's frames into a Lark reply: session ids go to the store, and rendered text goes to
 * the hooks of the concrete messenger. Each frame is rendered against the section before it and
 * appended; a throttle then lets the push go at once or leaves it to a timer task. State shared
 * between threads is changed under one mutex, while pushes start after it is released and are put
 * in order by tickets. A result is finished first and only then reported through the terminal
 * callback, which fires at most once.
 */
#include "server/internal/gateway/larkchannel/reply.h"

#include <chrono>
#include <utility>

#include "server/internal/gateway/chatchannel/render.h"
#include "server/internal/gateway/larkchannel/texts.h"
#include "server/pkg/base/timestamp.h"

namespace corvane::larkchannel {

// The result is a view into the caller's buffer and is valid only as long as that is; a text of
// nothing but line feeds becomes empty.
std::string_view TrimLeadingLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

// Both counters start at 0, so the first ticket is served without waiting.
uint64_t SendOrder::Take() {
  std::lock_guard lock(mu_);
  return next_++;
}

// Each ticket taken must be waited for once and its turn destroyed, or all later ones block for
// good. With tickets 0 and 1 out, the holder of 1 sleeps here until the turn of 0 ends.
SendOrder::Turn SendOrder::Wait(uint64_t ticket) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return serving_ == ticket; });
  return Turn(this);
}

SendOrder::Turn::~Turn() {
  {
    std::lock_guard lock(order_->mu_);
    ++order_->serving_;
  }
  // Each waiter waits for a different number, so all are woken; waking just one could pick a
  // thread whose turn has not come and leave the right one asleep.
  order_->cv_.notify_all();
}

StreamReply::StreamReply(std::string_view prefix, std::string app_id, std::string chat_id, std::shared_ptr<Store> store,
                         std::shared_ptr<LarkSender> sender, base::Clock::duration throttle,
                         std::function<void()> on_terminal)
    : prefix_(prefix),
      app_id_(std::move(app_id)),
      chat_id_(std::move(chat_id)),
      store_(std::move(store)),
      sender_(std::move(sender)),
      throttle_(throttle),
      on_terminal_(std::move(on_terminal)) {}

// A timer task that starts after this finds its weak pointer expired and does nothing.
StreamReply::~StreamReply() {
  std::lock_guard lock(mu_);
  stopTimerLocked();
}

void StreamReply::stopTimerLocked() {
  // Never waits for a callback that has started: it may be waiting for mu_.
  throttle_.Stop();
}

base::Result<> StreamReply::SendCancelAck(const pb::RunCancelAckPayload& ack) {
  log_.Info(msg("cancel ack"), {{"run_id", ack.run_id()}, {"accepted", ack.accepted()}});
  return {};
}

base::Result<> StreamReply::SendRuntimeMessage(const pb::RunMessagePayload& payload) {
  const pb::AgentMessage* m = payload.has_message() ? &payload.message() : nullptr;
  // Runs before the rendering, so a frame without visible text still stores its session id.
  captureSession(m != nullptr && m->has_extra() ? &m->extra() : nullptr, m != nullptr ? m->session_id() : "");
  chatchannel::Segment seg = chatchannel::RenderFrame(kReplyTexts, last_section_, m);
  // An empty frame leaves last_section_ alone, so it does not put a separator between two pieces
  // of the same answer.
  if (seg.text.empty()) return {};
  appendSegment(std::move(seg.text));
  last_section_ = seg.section;
  // Once set it stays set: the final text then leaves out the run's output, which would repeat the
  // answer.
  if (last_section_ == chatchannel::kSectionAnswer) answered_ = true;
  return {};
}

base::Result<> StreamReply::SendRunResult(const pb::RunResultPayload& payload, std::string_view frame_type) {
  const pb::AgentResult* r = payload.has_result() ? &payload.result() : nullptr;
  captureSession(r != nullptr && r->has_extra() ? &r->extra() : nullptr, r != nullptr ? r->session_id() : "");
  log_.Info(msg("run result"), {{"run_id", payload.run_id()},
                                {"status", r != nullptr ? r->status() : ""},
                                {"frame_type", frame_type},
                                {"duration_ms", r != nullptr ? r->duration_ms() : 0},
                                {"app_id", app_id_},
                                {"chat_id", chat_id_}});
  // The final content goes out before the callback, so whoever is told of the end can rely on the
  // attempt having been made.
  finish(r);
  fireTerminal();
  return {};
}

void StreamReply::triggerUpdate() {
  {
    std::lock_guard lock(mu_);
    if (!pushableLocked()) return;
    // The timer pushes the newest content, on a task of its own: the push
    // may wait for the platform.
    if (!throttle_.Admit([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->onTimer();
        })) {
      return;
    }
  }
  pushCurrent();
}

void StreamReply::onTimer() {
  {
    std::lock_guard lock(mu_);
    // Recorded before the check below, so the throttle knows its timer is spent even when the card
    // has ended meanwhile and nothing is pushed.
    throttle_.Fired();
    if (!pushableLocked()) return;
    throttle_.Pushed();
  }
  pushCurrent();
}

void StreamReply::composeFinalLocked(std::string_view status, std::string_view output) {
  // The flag is passed while it still tells whether the content is the placeholder, and cleared
  // only afterwards.
  chatchannel::ComposeFinal(kReplyTexts, content_, placeholder_active_, answered_, status, output);
  placeholder_active_ = false;
}

void StreamReply::appendErrorReplyLocked(const std::string& text) {
  if (placeholder_active_) {
    content_ = text;
    placeholder_active_ = false;
    return;
  }
  content_ += "\n\n" + text;
}

std::string StreamReply::fallbackText(std::string_view status, std::string_view output) {
  return status == "completed" ? std::string(output) : chatchannel::RenderStatus(kReplyTexts, status);
}

void StreamReply::logTerminalError(const pb::AgentResult* r) const {
  if (r == nullptr || r->status() == "completed" || r->error().empty()) return;
  log_.Error(msg("run terminal error"),
             {{"status", r->status()}, {"error", r->error()}, {"app_id", app_id_}, {"chat_id", chat_id_}});
}

void StreamReply::captureSession(const google::protobuf::Struct* extra, std::string_view typed_id) {
  const std::string id = chatchannel::ResolveSessionID(extra, typed_id);
  // The same id on later frames costs no store write; a different one replaces the binding.
  if (id.empty() || id == captured_) return;
  SessionBinding b{app_id_, chat_id_, id, base::Timestamp::Local(std::chrono::system_clock::now())};
  if (auto stored = store_->SetBinding(b); !stored) {
    // captured_ stays: the next message with an id writes again.
    log_.Warn(msg("failed to persist session binding"),
              {{"app_id", app_id_}, {"chat_id", chat_id_}, {"err", stored.error()}});
    return;
  }
  captured_ = id;
  log_.Info(msg("captured session binding"), {{"app_id", app_id_}, {"chat_id", chat_id_}, {"tolvek_session_id", id}});
}

void StreamReply::logOutboundFailure(std::string_view op, const base::Error& err) const {
  if (IsOutboundAuthError(err)) {
    log_.Error(msg("outbound auth failed (tenant_access_token unusable), replies are being dropped"),
               {{"op", op}, {"app_id", app_id_}, {"chat_id", chat_id_}, {"err", err}});
    // Returns so that one failure gives one line, either the auth error or the warning below.
    return;
  }
  log_.Warn(msg("send failed"), {{"op", op}, {"app_id", app_id_}, {"err", err}});
}

void StreamReply::sendOneShot(const std::string& text) {
  // Uses a background context, so the post is not tied to a context of the run. A failure is
  // logged and not retried.
  if (auto sent = sender_->Send(base::Context::Background(), {chat_id_, "post", text}); !sent) {
    logOutboundFailure("send", sent.error());
  }
}

void StreamReply::fireTerminal() {
  // An error and a result can both arrive for one reply; the flag lets only the first of them
  // reach the callback.
  std::call_once(terminal_once_, [this] {
    if (on_terminal_) on_terminal_();
  });
}

}  // namespace corvane::larkchannel
