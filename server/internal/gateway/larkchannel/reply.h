// What the card messenger and the CardKit messenger share: the run's
// operations, the throttle (a leading push and one trailing timer), the
// final text of a card, the session capture, the one-shot post, the
// failure logging and the terminal callback. Each messenger supplies how a
// card opens, is pushed and is finished.
//
// Threads: the dispatcher's (Prime; SendError inside Start), the run's
// (every other operation, with its pushes and the end) and the throttle
// timer's task, never the process's timer thread. `mu_` guards the state
// and is never held across a platform or store call. The send order keeps
// the platform calls that carry content in the order their content was
// taken under `mu_`, so the final content is the last a card shows; it is
// waited for without `mu_`, and stopping the timer never waits at all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/internal/gateway/chatchannel/throttle.h"
#include "server/internal/gateway/larkchannel/sender.h"
#include "server/internal/gateway/larkchannel/store.h"
#include "server/internal/gateway/runmanager/messenger.h"
#include "server/pkg/base/log.h"

namespace corvane::larkchannel {

// Tickets handed out in one order and served in the same order.
class SendOrder {
 public:
  // The holder of a turn; the next ticket is served when it is destroyed.
  class Turn {
   public:
    explicit Turn(SendOrder* order) : order_(order) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    SendOrder* order_;
  };

  // The next ticket; taken together with the content it will send.
  [[nodiscard]] uint64_t Take();
  // Waits until every earlier ticket has been served.
  [[nodiscard]] Turn Wait(uint64_t ticket);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // guarded by mu_
  uint64_t serving_ = 0;  // guarded by mu_
};

class StreamReply : public runmanager::Messenger, public std::enable_shared_from_this<StreamReply> {
 public:
  ~StreamReply() override;

  // Opens the card with the placeholder before the run is dispatched.
  virtual void Prime() = 0;

  // runmanager::Messenger; each returns no error in every case.
  [[nodiscard]] base::Result<> SendCancelAck(const pb::RunCancelAckPayload& ack) override;
  [[nodiscard]] base::Result<> SendRunResult(const pb::RunResultPayload& result, std::string_view frame_type) override;
  [[nodiscard]] base::Result<> SendRuntimeMessage(const pb::RunMessagePayload& msg) override;

 protected:
  // `prefix` begins every log message ("lark_messenger").
  StreamReply(std::string_view prefix, std::string app_id, std::string chat_id, std::shared_ptr<Store> store,
              std::shared_ptr<LarkSender> sender, base::Clock::duration throttle, std::function<void()> on_terminal);

  // Whether a card is open for pushes (and the reply not closed).
  [[nodiscard]] virtual bool pushableLocked() const = 0;
  virtual void appendSegment(std::string text) = 0;
  virtual void pushCurrent() = 0;
  virtual void finish(const pb::AgentResult* result) = 0;

  void triggerUpdate();
  void stopTimerLocked();
  // The final content of an open card: the placeholder cleared, the output
  // when no answer streamed, the status line unless "completed".
  void composeFinalLocked(std::string_view status, std::string_view output);
  // The error reply on an open card: alone in place of the placeholder,
  // else after a blank line.
  void appendErrorReplyLocked(const std::string& text);
  // What a run without a card posts at its end: the output of a completed
  // run, the status line of any other.
  [[nodiscard]] static std::string fallbackText(std::string_view status, std::string_view output);
  void logTerminalError(const pb::AgentResult* result) const;
  void captureSession(const google::protobuf::Struct* extra, std::string_view typed_id);
  void logOutboundFailure(std::string_view op, const base::Error& err) const;
  void sendOneShot(const std::string& text);
  void fireTerminal();
  [[nodiscard]] std::string msg(std::string_view what) const { return prefix_ + ": " + std::string(what); }

  const std::string prefix_;
  const std::string app_id_;
  const std::string chat_id_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<LarkSender> sender_;
  base::Logger log_;  // absent: the process-wide logger at each line

  std::mutex mu_;
  std::string content_;              // guarded by mu_
  chatchannel::Throttle throttle_;   // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool placeholder_active_ = false;  // guarded by mu_
  SendOrder order_;                  // tickets taken under mu_

  // The run's thread only.
  std::string last_section_;
  bool answered_ = false;
  std::string captured_;

 private:
  void onTimer();

  std::function<void()> on_terminal_;
  std::once_flag terminal_once_;
};

// `s` without its leading line feeds.
[[nodiscard]] std::string_view TrimLeadingLineFeeds(std::string_view s);

}  // namespace corvane::larkchannel
