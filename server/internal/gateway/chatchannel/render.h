// Reply rendering shared by the chat channels: each streamed agent message
// of a chat run becomes a markdown segment to append to the run's one reply
// text, and a run's end or error becomes a fixed line or reply. The texts
// differ per channel (Lark's carry emoji, WeCom's do not), so every function
// takes the channel's table of texts. All functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/pkg/proto/runtime/codec.h"

namespace corvane::chatchannel {

// The fixed texts of one channel's replies ("\n" is a line feed).
struct ReplyTexts {
  std::string_view placeholder;            // the reply before its first segment
  std::string_view section_separator;      // before an answer after other sections, and before a run's output
  std::string_view thinking_header;        // before reasoning that does not continue reasoning
  std::string_view tool_use_header;        // heading of a tool call block, with its leading line feeds
  std::string_view tool_result_header;     // heading of a tool result block, with its leading line feeds
  std::string_view truncation_marker;      // after clipped tool input or output
  std::string_view failed_status_line;     // status "failed"
  std::string_view cancelled_status_line;  // "aborted" and "cancelled"
  std::string_view timeout_status_line;    // "timeout"
  std::string_view generic_error_reply;    // an error of any code but "unsupported_agent_type"
  std::string_view agent_not_ready_reply;  // code "unsupported_agent_type"
};

// Sections: the kind of the last segment added to a reply ("" before any).
inline constexpr std::string_view kSectionAnswer = "answer";
inline constexpr std::string_view kSectionThinking = "thinking";
inline constexpr std::string_view kSectionTool = "tool";

// Code points of a tool call's input and of a tool result's output shown.
inline constexpr std::size_t kMaxToolInputLen = 800;
inline constexpr std::size_t kMaxToolOutputLen = 1200;

struct Segment {
  std::string text;     // empty: the message shows nothing
  std::string section;  // the section after this message
};

// The segment of `msg` after a segment of `last_section`: "text" and
// "thinking" join their own section directly and open a new one with the
// separator or the thinking header; "tool_use" and "tool_result" are blocks;
// anything else (or empty content, or no message) shows nothing and keeps
// the section.
[[nodiscard]] Segment RenderFrame(const ReplyTexts& texts, std::string_view last_section, const pb::AgentMessage* msg);
// The tool header, " `name`" when named, then the input as compact JSON in
// a json fence, clipped to kMaxToolInputLen code points.
[[nodiscard]] std::string RenderToolUse(const ReplyTexts& texts, const pb::AgentMessage& msg);
// The result header, " `name`" when named, then a line feed and the output
// (unfenced), clipped to kMaxToolOutputLen code points.
[[nodiscard]] std::string RenderToolResult(const ReplyTexts& texts, const pb::AgentMessage& msg);
// The structure as compact JSON, keys sorted, "<", ">" and "&" escaped;
// empty for no structure or one without fields.
[[nodiscard]] std::string FormatStruct(const google::protobuf::Struct* s);
// `s` when it has at most `max` code points (a byte that is not UTF-8
// counts as one), else its first `max` code points, re-encoded (such a byte
// becomes U+FFFD), and the truncation marker.
[[nodiscard]] std::string Truncate(const ReplyTexts& texts, std::string_view s, std::size_t max);
// The status line of a run that did not complete: the table's lines for
// "failed", "aborted"/"cancelled" and "timeout", else "\n\n[" status "]".
[[nodiscard]] std::string RenderStatus(const ReplyTexts& texts, std::string_view status);
// The final text of a streamed reply, in `content`: emptied first when it
// still shows the placeholder, then the output (after the section separator
// when there is text before it) when no answer streamed, then the status
// line unless the status is "completed".
void ComposeFinal(const ReplyTexts& texts, std::string& content, bool placeholder_showing, bool answered,
                  std::string_view status, std::string_view output);
// The reply to an error of the run manager; its message is never shown.
[[nodiscard]] std::string_view ErrorReply(const ReplyTexts& texts, const pb::ErrorPayload& error);

// The agent session a chat stores and resumes: "tolvekSessionId" of the
// extra structure when it holds a non-empty string, else the typed id.
[[nodiscard]] std::string ResolveSessionID(const google::protobuf::Struct* extra, std::string_view typed_id);

}  // namespace corvane::chatchannel
