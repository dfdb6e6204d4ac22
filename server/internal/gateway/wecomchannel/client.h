// One WeCom AI bot's long connection.
//
// A `Client` dials WeCom's long-connection endpoint, subscribes with the
// bot's id and secret, keeps the connection alive with "ping" commands,
// reconnects by itself with a growing delay (1, 2, 4 ... 30 s, never reset)
// and stops for good when WeCom reports that a newer subscription of the
// same bot took the connection over (Run returns ErrKicked()). Inbound chat
// messages and events go to two handlers, each call on a task of its own;
// answers go out through `Sender`, whose calls block until WeCom
// acknowledges them.
//
// Threads: Run's caller runs the sessions, the subscription and the pings.
// Each session has a reader task; reads and writes of a connection run on
// the strand of the dialer's I/O thread. Sender calls may come from any
// task but the I/O thread, and hold no lock while they wait.
//
//   auto c = wecomchannel::Client::New(bot_id, secret, {.URL = url});
//   c->SetHandlers(on_message, on_event);
//   base::Go([c, ctx] { (void)c->Run(ctx); });
//   (void)c->WaitSubscribed(ctx);
//   (void)c->RespondMarkdown(req_id, "hello");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/internal/gateway/wecomchannel/conn.h"
#include "server/internal/gateway/wecomchannel/frame.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/task.h"

namespace corvane::wecomchannel {

// WeCom's public AI-bot long-connection gateway, and the web origin the
// opening names.
inline constexpr std::string_view kDefaultURL = "wss://openws.work.weixin.qq.com";
inline constexpr std::string_view kOrigin = "https://openws.work.weixin.qq.com";

// `chat_type` of an active message.
inline constexpr int64_t kSendChatTypeSingle = 1;
inline constexpr int64_t kSendChatTypeGroup = 2;

// The errcode WeCom answers a respond command with when it raced another
// answer of the same callback; the command is sent again.
inline constexpr int64_t kResponseVersionConflict = 6000;

// "wecom long connection kicked by a newer subscribe": Run's end when a
// newer subscription elsewhere took the bot over. Compare with IsKicked.
[[nodiscard]] const base::Error& ErrKicked();
[[nodiscard]] bool IsKicked(const base::Error& e);

// Sending to WeCom; each call returns once WeCom acknowledged with errcode 0
// (success) or the wait ended.
class Sender {
 public:
  virtual ~Sender() = default;
  // "aibot_respond_msg" with a markdown body, answering the callback `req_id`.
  [[nodiscard]] virtual base::Result<> RespondMarkdown(std::string_view req_id, std::string_view content) = 0;
  // "aibot_respond_msg" with a stream body.
  [[nodiscard]] virtual base::Result<> RespondStream(std::string_view req_id, std::string_view stream_id,
                                                     std::string_view content, bool finish) = 0;
  // "aibot_respond_welcome_msg" with a text body, answering an event.
  [[nodiscard]] virtual base::Result<> RespondWelcome(std::string_view req_id, std::string_view text) = 0;
  // "aibot_send_msg": an active markdown message to a chat; chat type 0 is
  // sent as kSendChatTypeSingle.
  [[nodiscard]] virtual base::Result<> SendMarkdown(std::string_view chat_id, int64_t chat_type,
                                                    std::string_view content) = 0;
};

// Zero or negative durations and empty values take the defaults.
struct ClientOptions {
  std::string URL;                            // kDefaultURL
  base::Clock::duration HeartbeatInterval{};  // 30s; the read deadline is three of them
  base::Clock::duration SubscribeTimeout{};   // 10s: acknowledgement wait of subscribe, ping, send_msg
  base::Clock::duration ReconnectMin{};       // 1s
  base::Clock::duration ReconnectMax{};       // 30s
  std::shared_ptr<Dialer> Dial;               // NewWSDialer(10s)
};

inline constexpr std::chrono::seconds kDefaultHeartbeat{30};
inline constexpr std::chrono::seconds kDefaultSubscribeWait{10};
inline constexpr std::chrono::seconds kDefaultReconnectMin{1};
inline constexpr std::chrono::seconds kDefaultReconnectMax{30};
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
// The respond commands: acknowledgement wait, first retry pause, retries.
inline constexpr std::chrono::seconds kDefaultResponseWait{3};
inline constexpr std::chrono::milliseconds kDefaultResponseRetryMin{100};
inline constexpr int kDefaultResponseRetries = 3;

class Client final : public Sender, public std::enable_shared_from_this<Client> {
 public:
  using MessageHandler = std::function<void(InboundCallback)>;
  using EventHandler = std::function<void(std::string event_type, InboundCallback)>;

  struct Passkey {
    explicit Passkey() = default;
  };
  // Applies the defaults; opens nothing.
  [[nodiscard]] static std::shared_ptr<Client> New(std::string bot_id, std::string secret, ClientOptions opts);
  Client(Passkey, std::string bot_id, std::string secret, ClientOptions opts);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Called before Run.
  void SetHandlers(MessageHandler on_message, EventHandler on_event);

  // Runs sessions until `ctx` ends (its error) or the bot is kicked
  // (ErrKicked()). A second Run while one runs fails at once with "wecom
  // client already running"; after Run returned it may be run again.
  [[nodiscard]] base::Result<> Run(const base::Context& ctx);

  // Returns once the client's first subscription has succeeded (at once
  // when it has); the context's error when `ctx` ends first.
  [[nodiscard]] base::Result<> WaitSubscribed(const base::Context& ctx) const;

  // Sender
  [[nodiscard]] base::Result<> RespondMarkdown(std::string_view req_id, std::string_view content) override;
  [[nodiscard]] base::Result<> RespondStream(std::string_view req_id, std::string_view stream_id,
                                             std::string_view content, bool finish) override;
  [[nodiscard]] base::Result<> RespondWelcome(std::string_view req_id, std::string_view text) override;
  [[nodiscard]] base::Result<> SendMarkdown(std::string_view chat_id, int64_t chat_type,
                                            std::string_view content) override;

  [[nodiscard]] const std::string& BotID() const { return bot_id_; }
  [[nodiscard]] const ClientOptions& Options() const { return opts_; }

 private:
  using AckQueue = base::Queue<WsFrame>;

  [[nodiscard]] base::Result<> session(const base::Context& ctx);
  void readLoop(const base::Context& ctx, std::shared_ptr<WsConn> conn, std::shared_ptr<base::Queue<base::Error>> done);
  // A kick ends the reader (ErrKicked()).
  [[nodiscard]] std::optional<base::Error> handleFrame(std::string_view raw);
  void handleMsgCallback(const WsFrame& f);
  [[nodiscard]] std::optional<base::Error> handleEventCallback(const WsFrame& f);
  void logUnhandled(const WsFrame& f);
  [[nodiscard]] bool deliverAck(const WsFrame& f);

  [[nodiscard]] base::Result<std::shared_ptr<AckQueue>> sendWithReqID(std::string_view cmd, const std::string& req_id,
                                                                      const std::optional<std::string>& body);
  void removePending(const std::string& req_id, const std::shared_ptr<AckQueue>& q);
  // The acknowledgement within `wait` (and before `ctx` ends, when given).
  enum class AckWait { kAck, kTimeout, kClosed, kContext };
  AckWait waitAck(const std::shared_ptr<AckQueue>& q, base::Clock::duration wait, const base::Context* ctx,
                  WsFrame& out);
  [[nodiscard]] base::Result<> respond(std::string_view cmd, std::string_view req_id, const std::string& body);
  [[nodiscard]] base::Result<> ping(const base::Context& ctx);

  const std::string bot_id_;
  const std::string secret_;
  ClientOptions opts_;
  base::Logger log_;

  std::pair<base::Context, base::CancelFunc> subscribed_;  // ends at the first subscription
  std::once_flag subscribed_once_;

  mutable std::mutex mu_;
  std::shared_ptr<WsConn> conn_;                              // guarded by mu_
  std::map<std::string, std::shared_ptr<AckQueue>> pending_;  // guarded by mu_
  bool running_ = false;                                      // guarded by mu_
  MessageHandler on_message_;                                 // guarded by mu_
  EventHandler on_event_;                                     // guarded by mu_

  base::TaskGroup tasks_;  // readers and callbacks
};

}  // namespace corvane::wecomchannel
