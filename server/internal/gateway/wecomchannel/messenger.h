// The messenger of one WeCom chat run: renders the run's messages as
// markdown into one WeCom stream reply (a sequence of "aibot_respond_msg"
// frames under the callback's request id and a stream id of its own, each
// carrying the whole text so far), records the run's agent session as the
// chat's binding, and tells the dispatcher once, through `on_terminal`, that
// the run is over.
//
// Before the run is dispatched, Prime opens the stream with a placeholder;
// a group chat keeps showing the placeholder, refreshed by a keepalive
// timer, until the first answer text. Updates are throttled by a timer. A
// stream older than StreamTimeout is committed (an update, FinishDelay, the
// finishing frame), and later output goes out as active messages.
//
// Threads: the dispatcher's (Prime; SendError inside the dispatch), the
// run's (the other operations), the throttle timer's and the keepalive's.
// Every call blocks its thread for WeCom's acknowledgements. `mu_` is never
// held during a network call; `send_mu_` keeps one stream frame of the run
// in flight at a time and is always taken before `mu_`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/internal/gateway/chatchannel/throttle.h"
#include "server/internal/gateway/runmanager/messenger.h"
#include "server/internal/gateway/wecomchannel/client.h"
#include "server/internal/gateway/wecomchannel/store.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/timer.h"

namespace corvane::wecomchannel {

// The streaming settings of the channel.
struct StreamConfig {
  base::Clock::duration Throttle{};           // least time between two updates; <= 0: none
  base::Clock::duration StreamTimeout{};      // lifetime of a stream; <= 0: kStreamSafetyWindow
  base::Clock::duration FinishDelay{};        // before the finishing frame; <= 0: none
  base::Clock::duration KeepaliveInterval{};  // placeholder refresh in group chats; <= 0: none
};

inline constexpr std::chrono::seconds kStreamSafetyWindow{540};
inline constexpr std::chrono::milliseconds kDefaultFinishDelay{250};
inline constexpr std::chrono::seconds kDefaultKeepaliveInterval{5};

class WecomMessenger final : public runmanager::Messenger, public std::enable_shared_from_this<WecomMessenger> {
 public:
  // `chat_type` is kSendChatTypeGroup for a group chat, else
  // kSendChatTypeSingle.
  WecomMessenger(std::string bot_id, std::string chat_id, int64_t chat_type, std::string req_id, std::string stream_id,
                 std::shared_ptr<Store> store, std::shared_ptr<Sender> sender, StreamConfig cfg,
                 std::function<void()> on_terminal);
  ~WecomMessenger() override;

  // Opens the stream with the placeholder and waits for WeCom's
  // acknowledgement; nothing when the stream is open or the run is over.
  void Prime();

  // runmanager::Messenger; each returns no error in every case.
  [[nodiscard]] base::Result<> SendCancelAck(const pb::RunCancelAckPayload& ack) override;
  [[nodiscard]] base::Result<> SendError(const pb::ErrorPayload& error) override;
  [[nodiscard]] base::Result<> SendRunResult(const pb::RunResultPayload& result, std::string_view frame_type) override;
  [[nodiscard]] base::Result<> SendRuntimeMessage(const pb::RunMessagePayload& msg) override;

  // Runs on the thread of an update after it took its content and before it
  // waits for its turn to send (tests).
  void SetBeforeUpdateSendForTest(std::function<void()> hook) { before_update_send_ = std::move(hook); }

 private:
  [[nodiscard]] bool expiredLocked(base::Clock::time_point now) const;
  void stopTimersLocked();
  void armKeepaliveLocked();
  void openStream(std::string_view seed);
  void appendSegment(std::string segment);
  void triggerUpdate();
  void onThrottle();
  void pushCurrent();
  void pushUpdate();
  void push(const std::string& text, bool finish);
  void commitStream(const std::string& text);
  void onKeepalive();
  void finish(const pb::AgentResult* result);
  void captureSession(const google::protobuf::Struct* extra, std::string_view typed_id);
  void fireTerminal();

  const std::string bot_id_;
  const std::string chat_id_;
  const int64_t chat_type_;
  const std::string req_id_;
  const std::string stream_id_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Sender> sender_;
  const StreamConfig cfg_;
  std::function<void()> on_terminal_;
  std::once_flag terminal_once_;
  base::Logger log_;
  std::function<void()> before_update_send_;

  std::mutex send_mu_;  // one stream frame in flight; taken before mu_
  std::mutex mu_;
  std::string content_;                                       // guarded by mu_
  bool answered_ = false;                                     // guarded by mu_
  chatchannel::Throttle throttle_;                            // guarded by mu_
  base::Timer keepalive_;                                     // guarded by mu_
  bool keepalive_armed_ = false;                              // guarded by mu_
  bool opened_ = false;                                       // guarded by mu_
  bool finished_ = false;                                     // guarded by mu_
  bool closed_ = false;                                       // guarded by mu_
  bool placeholder_active_ = false;                           // guarded by mu_
  bool fallback_ = false;                                     // guarded by mu_
  std::optional<base::Clock::time_point> stream_started_at_;  // guarded by mu_

  // The run's thread only.
  std::string last_section_;
  std::string captured_;
};

}  // namespace corvane::wecomchannel
