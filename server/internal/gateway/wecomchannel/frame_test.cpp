/*
 * Pins the frame protocol: the exact bytes written, what is accepted and rejected on reading, and
 * how a callback becomes content and a chat id. Outbound text is compared as whole strings, so a
 * change in key order or escaping fails. Callback cases are tables run through the real decoders,
 * with the input attached to a failure message.
 */
#include "server/internal/gateway/wecomchannel/frame.h"

#include <gtest/gtest.h>

#include "server/pkg/base/json.h"

namespace corvane::wecomchannel {
namespace {

TEST(FrameTest, OutboundFramesAndBodiesByteForByte) {
  EXPECT_EQ(
      EncodeFrame("aibot_subscribe", "r1", SubscribeBody("bot", "s<&>")),
      R"({"cmd":"aibot_subscribe","headers":{"req_id":"r1"},"body":{"bot_id":"bot","secret":"s\u003c\u0026\u003e"}})");
  EXPECT_EQ(EncodeFrame("ping", "r2", std::nullopt), R"({"cmd":"ping","headers":{"req_id":"r2"}})");
  // Without a command the key is left out altogether, not written as an empty string.
  EXPECT_EQ(EncodeFrame("", "r3", std::nullopt), R"({"headers":{"req_id":"r3"}})");
  EXPECT_EQ(StreamBody("s1", "hi", false),
            R"({"msgtype":"stream","stream":{"id":"s1","finish":false,"content":"hi"}})");
  EXPECT_EQ(StreamBody("s1", "", true), R"({"msgtype":"stream","stream":{"id":"s1","finish":true,"content":""}})");
  EXPECT_EQ(MarkdownBody("**a**\n"), R"({"msgtype":"markdown","markdown":{"content":"**a**\n"}})");
  EXPECT_EQ(WelcomeTextBody("你好"), R"({"msgtype":"text","text":{"content":"你好"}})");
  EXPECT_EQ(SendMarkdownBody("c1", 2, "x"),
            R"({"chatid":"c1","chat_type":2,"msgtype":"markdown","markdown":{"content":"x"}})");
}

TEST(FrameTest, InboundFramesAreReadLenientlyAboutKeysAndStrictlyAboutTypes) {
  // Mixed-case keys and the unknown "x" must be accepted. The body is compared as text, since it
  // is handed on raw.
  auto f = DecodeFrame(R"({"CMD":"aibot_msg_callback","Headers":{"Req_Id":"r"},"BODY":{"msgid":"m"},"x":1})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->cmd, "aibot_msg_callback");
  EXPECT_EQ(f->req_id, "r");
  EXPECT_EQ(f->body, R"({"msgid":"m"})");
  // null counts as not given: cmd stays empty and the frame still decodes.
  auto ack = DecodeFrame(R"({"headers":{"req_id":"r"},"errcode":6000,"errmsg":null,"cmd":null})");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->errcode, 6000);
  EXPECT_TRUE(ack->cmd.empty());
  EXPECT_FALSE(ack->body.has_value());
  // One wrong type per level: cmd, the nested req_id, errcode as a string, headers as an array,
  // then a non-object frame and text that is not JSON.
  for (const char* bad : {R"({"cmd":7})", R"({"headers":{"req_id":1}})", R"({"errcode":"0"})", R"({"headers":[]})",
                          R"([])", "not json"}) {
    EXPECT_FALSE(DecodeFrame(bad).has_value()) << bad;
  }
  // The full message is compared, so its wording and the record name "wsFrame" passed in
  // DecodeFrame are part of the expectation.
  EXPECT_EQ(DecodeFrame(R"({"errcode":"0"})").error().text(),
            "json: cannot unmarshal string into Go struct field wsFrame.errcode of type int");
}

// Dereferences without a check, so it is only for bodies that decode; failing ones are tested
// directly below.
std::string contentOf(const std::string& body) { return DecodeCallbackBody(body)->content; }

TEST(FrameTest, ContentOfACallback) {
  // In the third case the own text is only an ideographic and a no-break space, which must trim to
  // nothing, so the quote stands alone without its heading. The image and the blank item in the
  // mixed case must leave no empty line between "a" and "b".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":{"content":" hi "},"quote":{"text":{"content":"q"}}})", "hi\n\n引用消息：\nq"},
      {R"({"quote":{"text":{"content":"q"}}})", "q"},
      {R"({"text":{"content":"\u3000\u00a0"},"quote":{"mixed":{"msg_item":[{"text":{"content":"q1"}},{"text":{"content":"q2"}}]}}})",
       "q1\nq2"},
      {R"({"voice":{"content":"spoken"},"text":{"content":"typed"}})", "typed"},
      {R"({"voice":{"content":" spoken "}})", "spoken"},
      {R"({"mixed":{"msg_item":[{"msgtype":"text","text":{"content":"a"}},{"msgtype":"image"},{"text":{"content":" "}},{"text":{"content":"b"}}]}})",
       "a\nb"},
      {R"({"text":{"content":"own"},"mixed":{"msg_item":[{"text":{"content":"more"}}]}})", "own\nmore"},
      {R"({"msgtype":"image"})", ""},
      {"null", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(contentOf(body), want) << body;
  // Type errors below the top level must fail the whole body: a number as content, an object in
  // place of the item list, a string as sender.
  EXPECT_FALSE(DecodeCallbackBody(R"({"text":{"content":5}})").has_value());
  EXPECT_FALSE(DecodeCallbackBody(R"({"mixed":{"msg_item":{}}})").has_value());
  EXPECT_FALSE(DecodeCallbackBody(R"({"from":"u"})").has_value());
}

TEST(FrameTest, ChatTypeAndChatIDOfACallback) {
  struct Case {
    const char* chattype;
    const char* chatid;
    const char* want_type;
    const char* want_id;
  };
  // The sender is u1 throughout, so want_id shows which source won. Only a group with a chat id
  // keeps that id; the padded " Group\t" must be normalized before this choice, and the unknown
  // "channel" keeps its type but is addressed by sender.
  const Case cases[] = {
      {"", "g1", "group", "g1"},        {"", "", "single", "u1"},          {"group", "", "group", "u1"},
      {"single", "c9", "single", "u1"}, {" Group\t", "g2", "group", "g2"}, {"channel", "x", "channel", "u1"},
  };
  for (const Case& c : cases) {
    base::Json body = {{"chattype", c.chattype}, {"chatid", c.chatid}, {"from", {{"userid", "u1"}}}, {"aibotid", "b"}};
    // Going through JSON text tests decoding and ToInbound together.
    auto b = DecodeCallbackBody(base::WriteJSON(body));
    ASSERT_TRUE(b.has_value());
    InboundCallback cb = ToInbound("r", *b);
    EXPECT_EQ(cb.ChatType, c.want_type) << c.chattype << "/" << c.chatid;
    EXPECT_EQ(cb.ChatID, c.want_id) << c.chattype << "/" << c.chatid;
    EXPECT_EQ(cb.BotID, "b");
    EXPECT_EQ(cb.ReqID, "r");
  }
}

TEST(FrameTest, ClippingForLogs) {
  const std::string body(600, 'x');
  EXPECT_EQ(ClipBytes(body), std::string(512, 'x') + "…");
  // Exactly at the limit nothing is cut and no mark is added.
  EXPECT_EQ(ClipBytes(std::string(512, 'y')), std::string(512, 'y'));
  std::string runes;
  // Each character takes three bytes in UTF-8, so 81 of them are one over the limit, and the cut
  // belongs at 80 * 3 = 240 bytes. The spaces around them must be trimmed before counting.
  for (int i = 0; i < 81; ++i) runes += "字";
  EXPECT_EQ(ClipRunes("  " + runes + " "), runes.substr(0, 80 * 3) + "…");
  EXPECT_EQ(ClipRunes(" short "), "short");
}

}  // namespace
}  // namespace corvane::wecomchannel
