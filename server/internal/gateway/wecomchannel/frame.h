// The WeCom long-connection frame protocol: one JSON object per WebSocket
// message, its commands and bodies, and what a callback hands the channel.
// Private to the package (the client and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/pkg/base/error.h"

namespace corvane::wecomchannel {

inline constexpr std::string_view kCmdSubscribe = "aibot_subscribe";
inline constexpr std::string_view kCmdPing = "ping";
inline constexpr std::string_view kCmdRespondMsg = "aibot_respond_msg";
inline constexpr std::string_view kCmdRespondWelcome = "aibot_respond_welcome_msg";
inline constexpr std::string_view kCmdSendMsg = "aibot_send_msg";
inline constexpr std::string_view kCmdMsgCallback = "aibot_msg_callback";
inline constexpr std::string_view kCmdEventCallback = "aibot_event_callback";

inline constexpr std::string_view kEventDisconnected = "disconnected_event";

// Bytes of a raw frame or body shown in a log record, and characters of a
// user's text.
inline constexpr std::size_t kLogBodyBytes = 512;
inline constexpr std::size_t kLogPreviewRunes = 80;

// One frame. Outbound: cmd (omitted when empty), headers.req_id, body
// (omitted when absent). Inbound also errcode and errmsg.
struct WsFrame {
  std::string cmd;
  std::string req_id;
  std::optional<std::string> body;  // raw JSON
  int64_t errcode = 0;
  std::string errmsg;
};

// The outbound text of a frame: {"cmd":...,"headers":{"req_id":...},"body":...}.
[[nodiscard]] std::string EncodeFrame(std::string_view cmd, std::string_view req_id,
                                      const std::optional<std::string>& body);
// Keys without regard to case, unknown keys ignored, null leaves a field
// empty; a member of the wrong type fails the whole frame.
[[nodiscard]] base::Result<WsFrame> DecodeFrame(std::string_view text);

// Bodies, keys in the order written.
[[nodiscard]] std::string SubscribeBody(std::string_view bot_id, std::string_view secret);
[[nodiscard]] std::string StreamBody(std::string_view stream_id, std::string_view content, bool finish);
[[nodiscard]] std::string MarkdownBody(std::string_view content);
[[nodiscard]] std::string WelcomeTextBody(std::string_view text);
[[nodiscard]] std::string SendMarkdownBody(std::string_view chat_id, int64_t chat_type, std::string_view content);

// What a callback hands to the channel.
struct InboundCallback {
  std::string ReqID;
  std::string MsgID;
  std::string BotID;
  std::string ChatID;
  std::string ChatType;
  std::string FromUser;
  std::string Content;

  friend bool operator==(const InboundCallback&, const InboundCallback&) = default;
};

// A callback's body as read, with what the logs show of it.
struct CallbackBody {
  std::string msgid, aibotid, chatid, chattype, from_user, msgtype, event_type;
  bool has_text = false;    // a non-blank own text
  bool has_mixed = false;   // a "mixed" part
  int64_t mixed_items = 0;  // its items of any kind
  bool has_quote = false;
  std::string content;  // the extracted content
};
[[nodiscard]] base::Result<CallbackBody> DecodeCallbackBody(std::string_view body);
[[nodiscard]] InboundCallback ToInbound(std::string_view req_id, const CallbackBody& b);

// The chat type trimmed and lower-cased; empty becomes "group" with a chat
// id, else "single".
[[nodiscard]] std::string NormalizeChatType(std::string_view raw, std::string_view chat_id);

// A raw text longer than kLogBodyBytes as its first kLogBodyBytes bytes and
// "…".
[[nodiscard]] std::string ClipBytes(std::string_view s);
// `s` trimmed; with more than `max` characters (max > 0), its first `max`
// characters and "…".
[[nodiscard]] std::string ClipRunes(std::string_view s, std::size_t max = kLogPreviewRunes);

}  // namespace corvane::wecomchannel
