// The messengers over the real platform client against the fake platform.
#include "server/internal/gateway/larkchannel/messenger.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/gateway/larkapi/fake_lark_server.h"
#include "server/internal/gateway/larkchannel/messenger_fixture_test.h"
#include "server/internal/gateway/larkchannel/texts.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::larkchannel {
namespace {

using base::testing::Eventually;
using larkapi::testing::Call;
using larkapi::testing::Refusal;
using namespace std::chrono_literals;
using testing::errorPayload;
using testing::kLong;
using testing::kSecret;
using testing::message;
using testing::MessengerFixture;
using testing::result;

class LarkMessengerTest : public MessengerFixture {
 protected:
  std::shared_ptr<LarkMessenger> lark(StreamConfig cfg) {
    return NewLarkMessenger("cli_app", "oc_chat", store, sender, cfg, onTerminal());
  }
};

TEST(LarkCardTest, CardText) {
  EXPECT_EQ(BuildCard("a<b>\n"),
            R"({"body":{"elements":[{"content":"a\u003cb\u003e\n","tag":"markdown"}]},"config":{"update_multi":true},)"
            R"("schema":"2.0"})");
}

TEST_F(LarkMessengerTest, PrimeThenErrorShowsTheReplyAloneAndEndsOnce) {
  // With the one-hour throttle no timer can push during the test, so the single replace counted
  // below must come from the end of the reply.
  auto m = lark({kLong, 28000});
  m->Prime();
  EXPECT_EQ(created(), std::vector<std::string>{std::string(kReplyTexts.placeholder)});
  ASSERT_TRUE(m->SendError(errorPayload("unsupported_agent_type")).has_value());
  ASSERT_EQ(patches().size(), 1u);
  // A replace reads "<message id>|<markdown>"; cutting after the first bar leaves the markdown.
  // Equality, not a search, proves that nothing of the placeholder is left.
  EXPECT_EQ(patches()[0].substr(patches()[0].find('|') + 1), kReplyTexts.agent_not_ready_reply);
  EXPECT_EQ(terminals.load(), 1);
  // A result after an error is a second end. It still reports success, but the once flag holds the
  // terminal count at 1 and the closed card gets no further replace.
  ASSERT_TRUE(m->SendRunResult(result("completed", ""), "runtime:run_complete").has_value());
  EXPECT_EQ(terminals.load(), 1);
  EXPECT_EQ(patches().size(), 1u);  // the card is closed
}

// Covers fallbackText through the whole path: a completed run posts its output, an empty output
// posts nothing, and any other status posts its status line without the partial output.
TEST_F(LarkMessengerTest, WithoutACardTheEndIsOnePost) {
  refuseCards();
  struct Case {
    std::string status, output;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"completed", "the answer", {"the answer"}},
      {"completed", "", {}},
      {"timeout", "partial output", {std::string(kReplyTexts.timeout_status_line)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.output);
    // All cases share one fake platform and its posts add up, so each case compares only the posts
    // made after this count.
    const std::size_t before = posts().size();
    auto m = lark({0s, 28000});
    m->Prime();
    // The streamed text has no card to go to and is not kept for the post, which is built from the
    // status and the output alone.
    ASSERT_TRUE(m->SendRuntimeMessage(message("text", "lost")).has_value());
    ASSERT_TRUE(m->SendRunResult(result(c.status, c.output), "runtime:run_complete").has_value());
    const auto all = posts();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.want);
  }
  // No Prime here: an error on a reply that never had a card must still reach the chat.
  auto m = lark({0s, 28000});
  ASSERT_TRUE(m->SendError(errorPayload("internal")).has_value());
  EXPECT_EQ(posts().back(), kReplyTexts.generic_error_reply);
  EXPECT_FALSE(log.sink().Find("lark_messenger: send failed").empty());
  // The first failure logged is the refused card, so its op names the opening and not the post.
  EXPECT_EQ(base::AttrText(log.sink().Find("lark_messenger: send failed")[0], "op"), "open_stream");
}

TEST_F(LarkMessengerTest, SegmentsReplaceThePlaceholderAndAreThrottled) {
  // A long throttle: the segments wait for the end, which pushes them all.
  auto slow = lark({kLong, 28000});
  slow->Prime();
  ASSERT_TRUE(slow->SendRuntimeMessage(message("thinking", "hmm")).has_value());
  ASSERT_TRUE(slow->SendRuntimeMessage(message("text", "A")).has_value());
  ASSERT_TRUE(slow->SendRuntimeMessage(message("text", "B")).has_value());
  EXPECT_TRUE(patches().empty());
  ASSERT_TRUE(slow->SendRunResult(result("completed", "ignored"), "runtime:run_complete").has_value());
  ASSERT_EQ(patches().size(), 1u);
  // The thinking header loses its two leading line feeds at the top of the card, a rule separates
  // the answer from the thinking, and "A" and "B" join directly because they share a section. The
  // output "ignored" is left out since an answer has already streamed.
  EXPECT_EQ(patches()[0].substr(patches()[0].find('|') + 1), "💭 **思考**\n\nhmm\n\n---\n\nAB");

  // No throttle: every segment is pushed at once.
  auto fast = lark({0s, 0});
  fast->Prime();
  for (const char* s : {"1", "2", "3"}) ASSERT_TRUE(fast->SendRuntimeMessage(message("text", s)).has_value());
  // The count takes in the one replace of the slow card: 1 + 3 segments = 4. The card limit of 0
  // turns rollover off.
  EXPECT_EQ(patches().size(), 4u);
  EXPECT_EQ(patches().back().substr(patches().back().find('|') + 1), "123");
}

TEST_F(LarkMessengerTest, TheTrailingTimerPushesTheNewestContent) {
  // The three segments arrive well inside 200 ms in a normal run, so one timer push can carry all
  // of them; the wait asks only that the newest content arrives, not how many pushes it took.
  auto m = lark({std::chrono::milliseconds(200), 28000});
  m->Prime();
  for (const char* s : {"x", "y", "z"}) ASSERT_TRUE(m->SendRuntimeMessage(message("text", s)).has_value());
  ASSERT_TRUE(Eventually([&] { return !patches().empty() && patches().back().ends_with("|xyz"); }));
  ASSERT_TRUE(m->SendRunResult(result("completed", ""), "runtime:run_complete").has_value());
  // An answer has streamed and the status is completed, so the final text equals the streamed one.
  EXPECT_TRUE(patches().back().ends_with("|xyz"));
}

TEST_F(LarkMessengerTest, RolloverAtCardMaxBytes) {
  // The limit counts bytes of markdown, and a card may fill it exactly: 90 + 10 = 100 is still
  // allowed.
  auto m = lark({0s, 100});
  m->Prime();
  const std::string a(90, 'a');
  ASSERT_TRUE(m->SendRuntimeMessage(message("text", a)).has_value());
  // 90 + 10 = 100 stays; the next segment would pass 100.
  ASSERT_TRUE(m->SendRuntimeMessage(message("text", std::string(10, 'b'))).has_value());
  pb::RunMessagePayload tool = message("tool_result", "");
  // For a tool result the shown text comes from the output field, which is why the content is left
  // empty.
  tool.mutable_message()->set_output("out");
  ASSERT_TRUE(m->SendRuntimeMessage(tool).has_value());
  const auto cards = created();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1], "✅ **工具结果**\nout");  // leading line feeds cut
  const auto p = patches();
  // The three replaces are the a's, the a's with the b's, and the end of the first card. The
  // second card is created with its text already in it and needs no replace.
  ASSERT_EQ(p.size(), 3u);
  const std::string first_id = p[0].substr(0, p[0].find('|'));
  EXPECT_EQ(p[1], first_id + "|" + a + std::string(10, 'b'));  // the closing push of the first card

  // A segment longer than the limit right after the placeholder: the
  // placeholder card ends empty, the next card holds the segment alone.
  auto big = lark({0s, 50});
  big->Prime();
  ASSERT_TRUE(big->SendRuntimeMessage(message("text", std::string(60, 'z'))).has_value());
  EXPECT_TRUE(patches().back().ends_with("|"));
  EXPECT_EQ(created().back(), std::string(60, 'z'));
}

// Each case ends one run and checks the last replace, which must carry the whole final text: the
// streamed content, the output if no answer streamed, and the status line unless the run
// completed.
TEST_F(LarkMessengerTest, TheFinalText) {
  struct Case {
    const char* name;
    bool prime;
    std::vector<pb::RunMessagePayload> stream;
    std::string status, output, want;
  };
  pb::RunMessagePayload tool = message("tool_use", "");
  tool.mutable_message()->set_tool("Read");
  // The header carries two leading line feeds that are cut when the block stands first in a card,
  // hence the substr(2).
  const std::string tool_md = std::string(kReplyTexts.tool_use_header).substr(2) + " `Read`";
  const Case cases[] = {
      {"answer streamed", true, {message("text", "hi")}, "completed", "output", "hi"},
      {"tools only", true, {tool}, "completed", "output", tool_md + "\n\n---\n\noutput"},
      {"nothing", true, {}, "completed", "", ""},
      {"failed",
       true,
       {tool},
       "failed",
       "out",
       tool_md + "\n\n---\n\nout" + std::string(kReplyTexts.failed_status_line)},
      {"failed on the placeholder", true, {}, "failed", "", std::string(kReplyTexts.failed_status_line)},
      {"empty status", false, {message("text", "t")}, "", "", "t\n\n[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = lark({kLong, 28000});
    // Without Prime the first segment opens the card itself; the end still replaces it, so this
    // case has a final replace to read too.
    if (c.prime) m->Prime();
    for (const auto& s : c.stream) ASSERT_TRUE(m->SendRuntimeMessage(s).has_value());
    ASSERT_TRUE(m->SendRunResult(result(c.status, c.output), "runtime:run_complete").has_value());
    ASSERT_FALSE(patches().empty());
    // On the bare placeholder the final text starts from nothing: a completed run without output
    // leaves an empty card, a failed one shows only the status line with its own leading line
    // feeds.
    EXPECT_EQ(patches().back().substr(patches().back().find('|') + 1), c.want);
  }
  // Every case had an open card, so none may fall back to a post.
  EXPECT_TRUE(posts().empty());
}

TEST_F(LarkMessengerTest, ADelayedThrottledPushNeverLandsAfterTheFinalOne) {
  // The timer's push is slow at the platform; the end is taken meanwhile.
  fake.SetDelay([](const Call& c) {
    // The final card also contains "slow" and is delayed as well; the order must come from the
    // tickets, not from one call being faster.
    return c.method == "PATCH" && c.body.find("slow") != std::string::npos ? std::chrono::milliseconds(400)
                                                                           : std::chrono::milliseconds(0);
  });
  auto m = lark({std::chrono::milliseconds(20), 28000});
  m->Prime();
  ASSERT_TRUE(m->SendRuntimeMessage(message("text", "slow")).has_value());
  // Waits until a replace has reached the platform, so that the end below is taken while that push
  // can still be in progress.
  ASSERT_TRUE(Eventually([&] {
    const auto a = fake.Arrivals();
    return !a.empty() && a.back().method == "PATCH";
  }));
  ASSERT_TRUE(m->SendRunResult(result("failed", ""), "runtime:run_fail").has_value());
  ASSERT_GE(patches().size(), 2u);
  // The last replace must hold the status line. If the end did not wait for the earlier ticket,
  // the held push could finish later and put the unfinished text back.
  EXPECT_EQ(patches().back().substr(patches().back().find('|') + 1),
            "slow" + std::string(kReplyTexts.failed_status_line));
}

TEST_F(LarkMessengerTest, AnAccessTokenRefusalIsLoggedAsSuchAndNoSecretIsLogged) {
  fake.SetRejectAllTokens(true);
  auto m = lark({0s, 28000});
  m->Prime();
  // No card could be opened, so the end tries a post and is refused too. The call still returns
  // success: delivery failures are logged, not passed to the run.
  ASSERT_TRUE(m->SendRunResult(result("completed", "out"), "runtime:run_complete").has_value());
  const auto auth =
      log.sink().Find("lark_messenger: outbound auth failed (tenant_access_token unusable), replies are being dropped");
  // One line for the card that failed to open in Prime and one for the post at the end.
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0].level, base::Level::kError);
  EXPECT_EQ(base::AttrText(auth[0], "op"), "open_stream");
  EXPECT_EQ(base::AttrText(auth[1], "op"), "send");
  EXPECT_NE(base::AttrText(auth[1], "err").find("99991663"), std::string::npos);
  // Searches every captured line, not just the two above, because the secret could leak through
  // any of them.
  for (const std::string& line : log.sink().Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("t-"), std::string::npos) << line;
  }
}

TEST_F(LarkMessengerTest, SessionBindingsFollowTheRun) {
  auto m = lark({kLong, 28000});
  pb::RunMessagePayload first = message("text", "a");
  first.mutable_message()->set_session_id("typed-1");
  ASSERT_TRUE(m->SendRuntimeMessage(first).has_value());
  ASSERT_TRUE(m->SendRuntimeMessage(first).has_value());  // the same id: not written again
  // The result carries two ids; the one in the extra fields must win over the typed one.
  pb::RunResultPayload end = result("completed", "");
  end.mutable_result()->set_session_id("typed-2");
  (*end.mutable_result()->mutable_extra()->mutable_fields())["tolvekSessionId"].set_string_value("extra-3");
  ASSERT_TRUE(m->SendRunResult(end, "runtime:run_complete").has_value());
  auto bound = store->GetBinding("cli_app", "oc_chat");
  // Two checks: the first that the lookup worked, the second that it found a binding.
  ASSERT_TRUE(bound.has_value() && bound->has_value());
  EXPECT_EQ((*bound)->tolvek_session_id, "extra-3");
  // Two writes in all, typed-1 and extra-3. The repeated typed-1 is skipped, and a third line
  // would mean typed-2 had been stored on the way.
  EXPECT_EQ(log.sink().Find("lark_messenger: captured session binding").size(), 2u);

  // A cancel acknowledgement is only logged; it neither touches the card nor ends the reply.
  ASSERT_TRUE(m->SendCancelAck(pb::RunCancelAckPayload()).has_value());
  EXPECT_EQ(log.sink().Find("lark_messenger: cancel ack").size(), 1u);
}

TEST_F(LarkMessengerTest, AMockRunThroughTheManager) {
  auto m = lark({0s, 28000});
  m->Prime();
  runMock(m, "run-lark-1");
  EXPECT_EQ(created().size(), 1u);
  const auto p = patches();
  ASSERT_GE(p.size(), 2u);
  // One message, replaced in order, ending with the final card.
  const std::string id = p[0].substr(0, p[0].find('|'));
  for (const auto& one : p) EXPECT_EQ(one.substr(0, one.find('|')), id);
  // Content only grows within a card, so each replace must begin with the one before it. The first
  // replace has already dropped the placeholder, so the rule holds from there on.
  for (std::size_t i = 1; i < p.size(); ++i) EXPECT_TRUE(p[i].starts_with(p[i - 1])) << i;
  EXPECT_NE(p.back().find("I'll help with that."), std::string::npos);
  const std::string bindings = bindingsFile();
  EXPECT_NE(bindings.find("\"tolvek_session_id\": \"mock-session-001\""), std::string::npos) << bindings;
}

}  // namespace
}  // namespace corvane::larkchannel
