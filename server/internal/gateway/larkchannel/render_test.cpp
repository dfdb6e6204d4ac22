// The Lark texts through the shared renderer.
#include <gtest/gtest.h>

#include "server/internal/gateway/larkchannel/texts.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::larkchannel {
namespace {

using chatchannel::RenderFrame;

// Sizes are in UTF-8 bytes, so they catch a changed or invisible character that looks the same on
// screen. The placeholder, for example, is 3 + 1 + 12 + 3 + 9 + 3 = 31 bytes.
TEST(LarkRenderTest, TheTenTextsByteForByte) {
  const auto& t = kReplyTexts;
  EXPECT_EQ(t.placeholder, "\u23f3 \u6b63\u5728\u5904\u7406\uff0c\u8bf7\u7a0d\u5019\u2026");
  EXPECT_EQ(t.placeholder.size(), 31u);
  EXPECT_EQ(t.thinking_header.size(), 19u);
  EXPECT_EQ(t.tool_use_header.size(), 2 + 21u);  // with the block's two line feeds
  EXPECT_EQ(t.tool_result_header.size(), 2 + 20u);
  EXPECT_EQ(t.truncation_marker.size(), 14u);
  EXPECT_EQ(t.failed_status_line.size(), 119u);
  EXPECT_EQ(t.cancelled_status_line.size(), 13u);
  EXPECT_EQ(t.timeout_status_line.size(), 16u);
  EXPECT_EQ(t.generic_error_reply.size(), 111u);
  EXPECT_EQ(t.agent_not_ready_reply.size(), 159u);
  // The warning sign is two code points, U+26A0 and the variation selector U+FE0F, of three bytes
  // each; with the space that makes 7.
  EXPECT_EQ(t.agent_not_ready_reply.substr(0, 7), "\xe2\x9a\xa0\xef\xb8\x8f ");
  EXPECT_EQ(t.thinking_header, "\n\n\U0001f4ad **\u601d\u8003**\n\n");
}

pb::AgentMessage message(const std::string& type, const std::string& content = "") {
  pb::AgentMessage m;
  m.set_type(type);
  m.set_content(content);
  return m;
}

// Repeats a whole unit, so a multi-byte character can be counted by code points where
// std::string's fill constructor takes only a single char.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(LarkRenderTest, ToolBlocksClipMultiByteTextByCodePointsInsideTheFence) {
  struct Case {
    std::size_t code_points;
    bool cut;
  };
  // The input is {"k":"…"}: 8 code points of JSON around the string.
  for (Case c : {Case{800, false}, Case{801, true}}) {
    SCOPED_TRACE(c.code_points);
    pb::AgentMessage m = message("tool_use");
    m.set_tool("Write");
    (*m.mutable_input()->mutable_fields())["k"].set_string_value(repeat("\u4e2d", c.code_points - 8));
    const std::string json = "{\"k\":\"" + repeat("\u4e2d", c.code_points - 8) + "\"}";
    const std::string shown =
        c.cut ? json.substr(0, json.size() - 1) + std::string(kReplyTexts.truncation_marker) : json;
    // The marker belongs before the closing fence; after a cut the fence must still close, or the
    // rest of the card would be drawn as code.
    EXPECT_EQ(RenderFrame(kReplyTexts, "answer", &m).text,
              "\n\n\U0001f527 **\u8c03\u7528\u5de5\u5177** `Write`\n```json\n" + shown + "\n```");
  }
  // Tool results have a limit of their own, 1200 code points. The 1200 characters here take 2400
  // bytes and still pass uncut, so the limit cannot be one of bytes.
  for (Case c : {Case{1200, false}, Case{1201, true}}) {
    SCOPED_TRACE(c.code_points);
    pb::AgentMessage m = message("tool_result");
    m.set_output(repeat("\u00e9", c.code_points));
    const std::string shown =
        c.cut ? repeat("\u00e9", 1200) + std::string(kReplyTexts.truncation_marker) : repeat("\u00e9", c.code_points);
    EXPECT_EQ(RenderFrame(kReplyTexts, "", &m).text, "\n\n\u2705 **\u5de5\u5177\u7ed3\u679c**\n" + shown);
  }
  // Only a cut text is re-encoded; a bad byte counts as one code point.
  pb::AgentMessage bad = message("tool_result");
  // One bad byte and 1199 letters make exactly 1200, so the text passes through with the bad byte
  // unchanged.
  bad.set_output("\xff" + repeat("a", 1199));
  EXPECT_EQ(RenderFrame(kReplyTexts, "", &bad).text, std::string(kReplyTexts.tool_result_header) + "\n" + bad.output());
  // One letter more makes 1201: the cut keeps the bad byte, now as U+FFFD, and 1199 letters.
  bad.set_output("\xff" + repeat("a", 1200));
  EXPECT_EQ(RenderFrame(kReplyTexts, "", &bad).text, std::string(kReplyTexts.tool_result_header) + "\n\ufffd" +
                                                         repeat("a", 1199) +
                                                         std::string(kReplyTexts.truncation_marker));
}

TEST(LarkRenderTest, EdgesOfToolBlocksStatusesAndErrors) {
  pb::AgentMessage bare = message("tool_use");
  // With no tool name and no input, the block is the header alone, without empty backquotes.
  EXPECT_EQ(RenderFrame(kReplyTexts, "", &bare).text, kReplyTexts.tool_use_header);
  bare.mutable_input();  // a structure with no fields: no fence
  EXPECT_EQ(RenderFrame(kReplyTexts, "", &bare).text, kReplyTexts.tool_use_header);
  pb::AgentMessage html = message("tool_use");
  (*html.mutable_input()->mutable_fields())["s"].set_string_value("<b>");
  // Angle brackets in tool input are escaped the same way as in the card JSON.
  EXPECT_NE(RenderFrame(kReplyTexts, "", &html).text.find("{\"s\":\"\\u003cb\\u003e\"}"), std::string::npos);
  pb::AgentMessage thinking = message("thinking", "t");
  EXPECT_EQ(RenderFrame(kReplyTexts, "", &thinking).text, std::string(kReplyTexts.thinking_header) + "t");

  // A status without a text of its own is shown in brackets, and an empty one gives empty
  // brackets; "aborted" shares the line of a cancelled run.
  EXPECT_EQ(chatchannel::RenderStatus(kReplyTexts, ""), "\n\n[]");
  EXPECT_EQ(chatchannel::RenderStatus(kReplyTexts, "partial"), "\n\n[partial]");
  EXPECT_EQ(chatchannel::RenderStatus(kReplyTexts, "aborted"), kReplyTexts.cancelled_status_line);
  pb::ErrorPayload err;
  err.set_code("unsupported_agent_type");
  err.set_message("secret detail");
  EXPECT_EQ(chatchannel::ErrorReply(kReplyTexts, err), kReplyTexts.agent_not_ready_reply);
  // The code is matched with its case: in capitals it falls to the generic reply. Both replies are
  // fixed texts, so the error's message does not reach the chat.
  err.set_code("UNSUPPORTED_AGENT_TYPE");
  EXPECT_EQ(chatchannel::ErrorReply(kReplyTexts, err), kReplyTexts.generic_error_reply);
}

}  // namespace
}  // namespace corvane::larkchannel
