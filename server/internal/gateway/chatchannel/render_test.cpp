/*
 * Pins the exact text of the rendering functions, with a small table of texts standing for a
 * channel's own. The first test passes each returned section into the next call, so its rows form
 * one conversation and depend on their order. The others call one function at a time on messages
 * that a local helper builds. Expected strings are written out in full, so a changed separator,
 * escape or clip limit shows as a mismatch.
 */
#include "server/internal/gateway/chatchannel/render.h"

#include <gtest/gtest.h>

namespace corvane::chatchannel {
namespace {

// The texts all differ, so a mismatch tells which one was used. Headers and status lines bring
// their own leading line feeds, because rendering adds none before them.
constexpr ReplyTexts kTexts{
    .placeholder = "wait",
    .section_separator = "\n\n---\n\n",
    .thinking_header = "\n\n*T*\n\n",
    .tool_use_header = "\n\n*U*",
    .tool_result_header = "\n\n*R*",
    .truncation_marker = "…(cut)",
    .failed_status_line = "\n\n[failed]",
    .cancelled_status_line = "\n\n[cancelled]",
    .timeout_status_line = "\n\n[timeout]",
    .generic_error_reply = "error",
    .agent_not_ready_reply = "not ready",
};

pb::AgentMessage msg(const std::string& type, const std::string& content = "") {
  pb::AgentMessage m;
  m.set_type(type);
  m.set_content(content);
  return m;
}

TEST(RenderTest, SectionsJoinOrSeparate) {
  struct Step {
    pb::AgentMessage m;
    const char* segment;
    const char* section;
  };
  pb::AgentMessage tool = msg("tool_use");
  const Step steps[] = {
      {msg("text", "a"), "a", "answer"},
      {msg("text", "b"), "b", "answer"},
      {msg("status", "busy"), "", "answer"},
      {msg("text"), "", "answer"},
      {msg("text", "c"), "c", "answer"},
      {msg("thinking", "t1"), "\n\n*T*\n\nt1", "thinking"},
      {msg("thinking", "t2"), "t2", "thinking"},
      {msg("text", "d"), "\n\n---\n\nd", "answer"},
      {tool, "\n\n*U*", "tool"},
      {msg("thinking", "t3"), "\n\n*T*\n\nt3", "thinking"},
      {msg("tool_result"), "\n\n*R*", "tool"},
      {msg("log", "x"), "", "tool"},
      {msg("text", "e"), "\n\n---\n\ne", "answer"},
  };
  // Empty before the first row, which is why "a" appears without a separator.
  std::string section;
  for (const Step& s : steps) {
    Segment seg = RenderFrame(kTexts, section, &s.m);
    EXPECT_EQ(seg.text, s.segment) << s.m.type() << " " << s.m.content();
    EXPECT_EQ(seg.section, s.section);
    section = seg.section;
  }
  // A null message must not reset the section either, or the next segment would join the wrong
  // one.
  EXPECT_EQ(RenderFrame(kTexts, "tool", nullptr).section, "tool");
}

TEST(RenderTest, ToolBlocksShowTheNameTheInputAsJsonAndTheOutput) {
  pb::AgentMessage use = msg("tool_use");
  use.set_tool("Read");
  (*use.mutable_input()->mutable_fields())["path"].set_string_value("<b>&");
  (*use.mutable_input()->mutable_fields())["limit"].set_number_value(5000);
  // "limit" comes first although it was set second, as keys are sorted, and 5000 has no fraction
  // although a Struct stores numbers as doubles.
  EXPECT_EQ(RenderToolUse(kTexts, use),
            "\n\n*U* `Read`\n```json\n{\"limit\":5000,\"path\":\"\\u003cb\\u003e\\u0026\"}\n```");
  pb::AgentMessage empty_input = msg("tool_use");
  // This makes the input present but without fields, which must give no json fence at all.
  empty_input.mutable_input();
  EXPECT_EQ(RenderToolUse(kTexts, empty_input), "\n\n*U*");

  pb::AgentMessage res = msg("tool_result");
  res.set_tool("Read");
  res.set_output("line");
  EXPECT_EQ(RenderToolResult(kTexts, res), "\n\n*R* `Read`\nline");
}

TEST(RenderTest, ToolInputAndOutputAreClippedByCodePoints) {
  pb::AgentMessage use = msg("tool_use");
  // {"k":"..."} puts 8 code points around the value: 800 in all, then 801.
  (*use.mutable_input()->mutable_fields())["k"].set_string_value(std::string(792, 'x'));
  EXPECT_EQ(RenderToolUse(kTexts, use), "\n\n*U*\n```json\n{\"k\":\"" + std::string(792, 'x') + "\"}\n```");
  (*use.mutable_input()->mutable_fields())["k"].set_string_value(std::string(793, 'x'));
  // With 801 code points the closing brace is what gets cut, and the marker lands inside the
  // fence, which is still closed.
  EXPECT_EQ(RenderToolUse(kTexts, use), "\n\n*U*\n```json\n{\"k\":\"" + std::string(793, 'x') + "\"…(cut)\n```");

  pb::AgentMessage res = msg("tool_result");
  std::string out;
  // Each character is one code point but three bytes, so 1200 of them take 3600 bytes and a limit
  // counted in bytes would clip too early.
  for (int i = 0; i < 1200; ++i) out += "字";
  res.set_output(out);
  EXPECT_EQ(RenderToolResult(kTexts, res), "\n\n*R*\n" + out);
  res.set_output(out + "x");
  EXPECT_EQ(RenderToolResult(kTexts, res), "\n\n*R*\n" + out + "…(cut)");

  // The stray byte is the third code point and comes out re-encoded because the text is clipped.
  // The literal is split since "c" and "d" would otherwise be read as part of the hex escape.
  EXPECT_EQ(Truncate(kTexts,
                     "ab\xff"
                     "cd",
                     3),
            "ab\xEF\xBF\xBD…(cut)");
  EXPECT_EQ(Truncate(kTexts, "ab\xff", 3), "ab\xff");
}

TEST(RenderTest, StatusLinesAndErrorReplies) {
  EXPECT_EQ(RenderStatus(kTexts, "failed"), "\n\n[failed]");
  EXPECT_EQ(RenderStatus(kTexts, "aborted"), "\n\n[cancelled]");
  EXPECT_EQ(RenderStatus(kTexts, "cancelled"), "\n\n[cancelled]");
  EXPECT_EQ(RenderStatus(kTexts, "timeout"), "\n\n[timeout]");
  EXPECT_EQ(RenderStatus(kTexts, "killed"), "\n\n[killed]");
  EXPECT_EQ(RenderStatus(kTexts, ""), "\n\n[]");
  pb::ErrorPayload e;
  e.set_code("unsupported_agent_type");
  e.set_message("hidden");
  EXPECT_EQ(ErrorReply(kTexts, e), "not ready");
  // Codes are compared with case, so this one falls through to the generic reply.
  e.set_code("UNSUPPORTED_AGENT_TYPE");
  EXPECT_EQ(ErrorReply(kTexts, e), "error");
}

TEST(RenderTest, ResolveSessionIDPrefersANonEmptyStringInExtra) {
  google::protobuf::Struct extra;
  EXPECT_EQ(ResolveSessionID(nullptr, "typed"), "typed");
  EXPECT_EQ(ResolveSessionID(&extra, "typed"), "typed");
  (*extra.mutable_fields())["tolvekSessionId"].set_string_value("");
  EXPECT_EQ(ResolveSessionID(&extra, "typed"), "typed");
  (*extra.mutable_fields())["tolvekSessionId"].set_number_value(3);
  // A protobuf Value holds one kind at a time, so the number replaces the string and this checks
  // the type, not just emptiness.
  EXPECT_EQ(ResolveSessionID(&extra, "typed"), "typed");
  (*extra.mutable_fields())["tolvekSessionId"].set_string_value("extra");
  EXPECT_EQ(ResolveSessionID(&extra, "typed"), "extra");
}

}  // namespace
}  // namespace corvane::chatchannel
