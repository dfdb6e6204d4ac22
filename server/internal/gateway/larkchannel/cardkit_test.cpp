/*
 * Tests the CardKit messenger against a fake API server that records requests and can refuse or
 * delay them. Most tests prime a messenger, feed it text, end the run with a result or an error,
 * and then compare the recorded calls and log lines. The central check is the list of content
 * updates and the closing stop with their sequence numbers, which must rise by one from 1. The
 * others cover the fallback to a plain post, the logging of refusals, and the order kept when an
 * update is slow.
 */
#include "server/internal/gateway/larkchannel/cardkit.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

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
using testing::message;
using testing::result;

// Adds to the shared fixture a messenger over the fake client and two views of the recorded calls.
class CardkitMessengerTest : public testing::MessengerFixture {
 protected:
  std::shared_ptr<CardkitMessenger> cardkit(StreamConfig cfg) {
    return NewCardkitMessenger("cli_app", "oc_chat", store, sender, NewLarkCardkitClient(client), cfg, onTerminal());
  }
  // Content updates and the stop, as "<seq>:<content>" and "<seq>:stop".
  std::vector<std::string> updates() const {
    std::vector<std::string> out;
    for (const Call& c : fake.Calls()) {
      // The trailing slash leaves out the create call, whose path ends at "cards" and which has no
      // sequence.
      if (!c.path.starts_with("/open-apis/cardkit/v1/cards/")) continue;
      const int64_t seq = base::GetInt(c.json, "sequence");
      // Updates are PUT and the stop is PATCH, so the method tells them apart.
      out.push_back(c.method == "PUT" ? fmt::format("{}:{}", seq, base::GetString(c.json, "content"))
                                      : fmt::format("{}:stop", seq));
    }
    return out;
  }
  std::size_t creates() const { return fake.CallsTo("POST", "/open-apis/cardkit/v1/cards").size(); }
};

TEST(CardkitTextsTest, CardAndEntityTexts) {
  EXPECT_EQ(BuildCardkitCard("a&b"),
            R"({"body":{"elements":[{"content":"a\u0026b","element_id":"md_stream","tag":"markdown"}]},)"
            R"("config":{"streaming_mode":true,"update_multi":true},"schema":"2.0"})");
  EXPECT_EQ(EntityCardContent("card_1"), R"({"data":{"card_id":"card_1"},"type":"card"})");
}

// With a throttle of 0 each of the three segments goes out as its own update, numbers 1 to 3. The
// end of the run sends the text once more as 4 and the stop as 5. The output "out" does not
// appear, because text was already streamed.
TEST_F(CardkitMessengerTest, SequencesRiseFromOneToTheFinalAndTheStop) {
  auto m = cardkit({0s, 10});  // CardMaxBytes has no effect
  m->Prime();
  ASSERT_EQ(creates(), 1u);
  const auto create = fake.CallsTo("POST", "/open-apis/cardkit/v1/cards")[0];
  EXPECT_EQ(base::GetString(create.json, "type"), "card_json");
  EXPECT_EQ(base::GetString(create.json, "data"), BuildCardkitCard(kReplyTexts.placeholder));
  const auto entity = fake.CallsTo("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(entity.size(), 1u);
  EXPECT_EQ(base::GetString(entity[0].json, "msg_type"), "interactive");
  const std::string entity_content = base::GetString(entity[0].json, "content");
  ASSERT_TRUE(entity_content.starts_with(R"({"data":{"card_id":"card_)")) << entity_content;

  // Far above the limit of 10 in the config, yet it must stay in the same card.
  const std::string big(100000, 'm');
  for (const std::string& s : {std::string("\n\nfirst"), std::string(" second"), big}) {
    ASSERT_TRUE(m->SendRuntimeMessage(message("text", s)).has_value());
  }
  ASSERT_TRUE(m->SendRunResult(result("completed", "out"), "runtime:run_complete").has_value());
  const auto u = updates();
  const std::vector<std::string> want = {"1:first", "2:first second", "3:first second" + big, "4:first second" + big,
                                         "5:stop"};
  EXPECT_EQ(u, want);
  std::set<std::string> uuids;
  for (const Call& c : fake.Calls()) {
    if (c.path.starts_with("/open-apis/cardkit/v1/cards/")) {
      // The text form of a UUID is 32 hex digits and 4 hyphens.
      EXPECT_EQ(base::GetString(c.json, "uuid").size(), 36u);
      uuids.insert(base::GetString(c.json, "uuid"));
    }
  }
  // Four updates and one stop, each with a UUID of its own.
  EXPECT_EQ(uuids.size(), 5u);
  const auto stop = fake.CallsTo("PATCH", "/open-apis/cardkit/v1/cards/");
  ASSERT_EQ(stop.size(), 1u);
  // Segments count from 0: open-apis, cardkit, v1, cards, then the card id at 4.
  const std::string card_id = stop[0].segments[4];
  EXPECT_EQ(entity_content, EntityCardContent(card_id));
  EXPECT_EQ(stop[0].path, "/open-apis/cardkit/v1/cards/" + card_id + "/settings");
  EXPECT_EQ(base::GetString(stop[0].json, "settings"), "{\"config\":{\"streaming_mode\":false}}");
  EXPECT_EQ(fake.CallsTo("PUT", "/open-apis/cardkit/v1/cards/" + card_id + "/elements/md_stream/content").size(), 4u);
  EXPECT_EQ(terminals.load(), 1);
  EXPECT_TRUE(log.sink().Find("cardkit_messenger: send failed").empty());
}

// The error text takes the place of the placeholder instead of following it, and the long throttle
// does not hold back the final update.
TEST_F(CardkitMessengerTest, PrimeThenErrorIsOneUpdateAndTheStop) {
  auto m = cardkit({kLong, 0});
  m->Prime();
  ASSERT_TRUE(m->SendError(errorPayload("unsupported_agent_type")).has_value());
  EXPECT_EQ(updates(), (std::vector<std::string>{"1:" + std::string(kReplyTexts.agent_not_ready_reply), "2:stop"}));
  EXPECT_EQ(terminals.load(), 1);
}

// Whichever step fails, the run must try one create, log one failure under that step's name, and
// end in one post.
TEST_F(CardkitMessengerTest, AFailedCreateOrDeliveryFallsBackToOnePost) {
  struct Case {
    const char* name;
    const char* refused;  // "create", "deliver", "empty id"
    std::string status, output;
    std::string want_post;
    const char* op;
  };
  const Case cases[] = {
      {"create, completed", "create", "completed", "the output", "the output", "cardkit_create"},
      {"create, timeout", "create", "timeout", "the output", std::string(kReplyTexts.timeout_status_line),
       "cardkit_create"},
      {"deliver, completed", "deliver", "completed", "o", "o", "cardkit_deliver"},
      {"empty id", "empty id", "completed", "o", "o", "cardkit_create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = c.refused;
    // Here the create call succeeds but its answer has an empty id, which the client must turn
    // into an error.
    fake.SetEmptyCardIDs(refused == "empty id");
    fake.SetScript([refused](const Call& call) -> std::optional<Refusal> {
      if (refused == "create" && call.method == "POST" && call.path == "/open-apis/cardkit/v1/cards") {
        return Refusal{400, 10002, "bad card"};
      }
      if (refused == "deliver" && base::GetString(call.json, "msg_type") == "interactive") {
        return Refusal{400, 230002, "bot not in chat"};
      }
      return std::nullopt;
    });
    // The log is cleared and the creates counted per case, because the fixture is shared by the
    // whole loop.
    log.sink().Clear();
    const std::size_t creates_before = creates();
    auto m = cardkit({0s, 0});
    m->Prime();
    // These segments arrive after the failure and are dropped; the expected post holds the output,
    // not "ab".
    for (const char* s : {"a", "b"}) ASSERT_TRUE(m->SendRuntimeMessage(message("text", s)).has_value());
    ASSERT_TRUE(m->SendRunResult(result(c.status, c.output), "runtime:run_complete").has_value());
    EXPECT_EQ(creates() - creates_before, 1u);  // never tried again
    ASSERT_FALSE(posts().empty());
    EXPECT_EQ(posts().back(), c.want_post);
    const auto failed = log.sink().Find("cardkit_messenger: send failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(base::AttrText(failed[0], "op"), c.op);
    if (refused == "empty id") {
      EXPECT_EQ(base::AttrText(failed[0], "err"), "cardkit create: empty card_id");
    } else if (refused == "create") {
      EXPECT_EQ(base::AttrText(failed[0], "err"), "cardkit create: code=10002 msg=bad card");
    }
  }
  fake.SetScript(nullptr);
  fake.SetEmptyCardIDs(false);
  // The same fallback for a run that ends in an error: an empty error code gives the generic
  // reply.
  refuseCards();
  auto m = cardkit({0s, 0});
  m->Prime();
  ASSERT_TRUE(m->SendError(errorPayload("")).has_value());
  EXPECT_EQ(posts().back(), kReplyTexts.generic_error_reply);
}

// The refusal is installed after Prime, so the card opens normally and just the update fails. It
// must be logged as a send failure with the code in its text, and not as the outbound auth
// failure.
TEST_F(CardkitMessengerTest, AnAccessTokenCodeThroughCardkitIsAPlainSendFailure) {
  auto m = cardkit({0s, 0});
  m->Prime();
  fake.SetScript([](const Call& c) -> std::optional<Refusal> {
    if (c.method == "PUT") return Refusal{400, 99991663, "token"};
    return std::nullopt;
  });
  ASSERT_TRUE(m->SendRuntimeMessage(message("text", "a")).has_value());
  const auto failed = log.sink().Find("cardkit_messenger: send failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(base::AttrText(failed[0], "op"), "update_content");
  EXPECT_EQ(base::AttrText(failed[0], "err"), "cardkit content: code=99991663 msg=token");
  EXPECT_TRUE(log.sink()
                  .Find("cardkit_messenger: outbound auth failed (tenant_access_token unusable), replies are "
                        "being dropped")
                  .empty());
}

// The final text must wait for a slow earlier update. Without the turns, number 2 could reach the
// server while 1 is still being handled.
TEST_F(CardkitMessengerTest, ADelayedThrottledUpdateNeverMakesASequenceFall) {
  fake.SetDelay([](const Call& c) {
    return c.method == "PUT" && c.body.find("slow") != std::string::npos && c.body.find("end") == std::string::npos
               ? std::chrono::milliseconds(400)
               : std::chrono::milliseconds(0);
  });
  auto m = cardkit({20ms, 0});
  m->Prime();
  ASSERT_TRUE(m->SendRuntimeMessage(message("text", "slow")).has_value());
  // Waits until the first update has arrived, so that the run ends while that update is held up
  // for 400 ms.
  ASSERT_TRUE(Eventually([&] { return fake.Arrivals().back().method == "PUT"; }));
  ASSERT_TRUE(m->SendRunResult(result("completed", "end"), "runtime:run_complete").has_value());
  ASSERT_TRUE(Eventually([&] { return fake.CallsTo("PATCH", "/open-apis/cardkit/v1/cards/").size() == 1; }));
  EXPECT_EQ(updates(), (std::vector<std::string>{"1:slow", "2:slow", "3:stop"}));
  EXPECT_TRUE(log.sink().Find("cardkit_messenger: send failed").empty());
}

// Runs a whole mock run. The number of updates is left open, but the sequences must have no gap:
// entry i starts with i + 1 and the last is the stop. The single message is the one that shows the
// card.
TEST_F(CardkitMessengerTest, AMockRunThroughTheManager) {
  auto m = cardkit({0s, 28000});
  m->Prime();
  runMock(m, "run-cardkit-1");
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ(fake.CallsTo("POST", "/open-apis/im/v1/messages").size(), 1u);
  const auto u = updates();
  // At least two content updates and the stop.
  ASSERT_GE(u.size(), 3u);
  for (std::size_t i = 0; i < u.size(); ++i) EXPECT_TRUE(u[i].starts_with(fmt::format("{}:", i + 1))) << u[i];
  EXPECT_EQ(u.back(), fmt::format("{}:stop", u.size()));
  // The run must also have stored its session id in the bindings file.
  EXPECT_NE(bindingsFile().find("\"tolvek_session_id\": \"mock-session-001\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::larkchannel
