/*
 * Turns agent messages into the text of a chat reply. RenderFrame returns a frame's text with the
 * section it ends in; passed back as last_section with the next frame, that decides whether a
 * header or separator comes first. Tool frames go through their own renderers, which shorten long
 * content with Truncate. ComposeFinal then finishes the accumulated text by the run's outcome.
 * Nothing is remembered between calls.
 */
#include "server/internal/gateway/chatchannel/render.h"

#include "server/pkg/base/json.h"
#include "server/pkg/base/utf8.h"

namespace corvane::chatchannel {

Segment RenderFrame(const ReplyTexts& texts, std::string_view last_section, const pb::AgentMessage* msg) {
  // A null message gets the empty type, which matches no branch below, so msg is never
  // dereferenced when null.
  const std::string_view type = msg != nullptr ? std::string_view(msg->type()) : std::string_view();
  if (type == "text" && !msg->content().empty()) {
    if (last_section.empty() || last_section == kSectionAnswer) return {msg->content(), std::string(kSectionAnswer)};
    return {std::string(texts.section_separator) + msg->content(), std::string(kSectionAnswer)};
  }
  if (type == "thinking" && !msg->content().empty()) {
    // Thinking that continues is appended bare, so a run of such frames shares one header.
    if (last_section == kSectionThinking) return {msg->content(), std::string(kSectionThinking)};
    return {std::string(texts.thinking_header) + msg->content(), std::string(kSectionThinking)};
  }
  if (type == "tool_use") return {RenderToolUse(texts, *msg), std::string(kSectionTool)};
  if (type == "tool_result") return {RenderToolResult(texts, *msg), std::string(kSectionTool)};
  // Other types, and empty text or thinking, add nothing and keep the section, so an answer goes
  // on after them without a separator.
  return {"", std::string(last_section)};
}

namespace {

void appendToolName(std::string& out, const pb::AgentMessage& msg) {
  if (msg.tool().empty()) return;
  out += " `";
  out += msg.tool();
  out += '`';
}

}  // namespace

std::string RenderToolUse(const ReplyTexts& texts, const pb::AgentMessage& msg) {
  std::string out(texts.tool_use_header);
  appendToolName(out, msg);
  const std::string input = FormatStruct(msg.has_input() ? &msg.input() : nullptr);
  if (!input.empty()) {
    out += "\n```json\n";
    // Shortened before the closing fence is added, so a long input cannot leave the code block
    // open.
    out += Truncate(texts, input, kMaxToolInputLen);
    out += "\n```";
  }
  return out;
}

std::string RenderToolResult(const ReplyTexts& texts, const pb::AgentMessage& msg) {
  std::string out(texts.tool_result_header);
  appendToolName(out, msg);
  if (!msg.output().empty()) {
    out += '\n';
    out += Truncate(texts, msg.output(), kMaxToolOutputLen);
  }
  return out;
}

std::string FormatStruct(const google::protobuf::Struct* s) {
  if (s == nullptr || s->fields().empty()) return "";
  return base::WriteJSON(runtime::StructToJson(*s));
}

std::string Truncate(const ReplyTexts& texts, std::string_view s, std::size_t max) {
  std::size_t count = 0;
  std::size_t cut = 0;  // byte offset after `max` code points
  for (std::size_t i = 0; i < s.size(); ++count) {
    // With max 2 and "aéb", the third code point starts at byte 3, so cut is 3 and "aé" is kept. A
    // text of exactly max code points never gets here with count at max, and cut goes unused.
    if (count == max) cut = i;
    const base::DecodedRune r = base::DecodeUTF8Rune(s.substr(i));
    i += r.width;
  }
  if (count <= max) return std::string(s);
  // Only a shortened text is made valid UTF-8; one within the limit is returned byte for byte. The
  // marker comes on top of max.
  std::string out = base::ToValidUTF8(s.substr(0, cut));
  out += texts.truncation_marker;
  return out;
}

std::string RenderStatus(const ReplyTexts& texts, std::string_view status) {
  if (status == "failed") return std::string(texts.failed_status_line);
  if (status == "aborted" || status == "cancelled") return std::string(texts.cancelled_status_line);
  if (status == "timeout") return std::string(texts.timeout_status_line);
  return "\n\n[" + std::string(status) + "]";
}

// Edits content in place. With a placeholder showing, no answer, output "done" and status
// "completed", content becomes just "done"; with status "failed" the failure line follows it.
void ComposeFinal(const ReplyTexts& texts, std::string& content, bool placeholder_showing, bool answered,
                  std::string_view status, std::string_view output) {
  if (placeholder_showing) content.clear();
  // Once an answer has been shown the output is ignored, so it does not appear twice.
  if (!answered && !output.empty()) {
    if (!content.empty()) content += texts.section_separator;
    content += output;
  }
  if (status != "completed") content += RenderStatus(texts, status);
}

std::string_view ErrorReply(const ReplyTexts& texts, const pb::ErrorPayload& error) {
  return error.code() == "unsupported_agent_type" ? texts.agent_not_ready_reply : texts.generic_error_reply;
}

std::string ResolveSessionID(const google::protobuf::Struct* extra, std::string_view typed_id) {
  if (extra != nullptr) {
    auto it = extra->fields().find("tolvekSessionId");
    // A missing key, a value that is not a string and an empty string all fall back to the typed
    // id.
    if (it != extra->fields().end() && it->second.kind_case() == google::protobuf::Value::kStringValue &&
        !it->second.string_value().empty()) {
      return it->second.string_value();
    }
  }
  return std::string(typed_id);
}

}  // namespace corvane::chatchannel
