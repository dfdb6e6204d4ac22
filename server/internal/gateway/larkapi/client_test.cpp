/*
 * Checks the client end to end over HTTP against FakeLarkServer, which stands in for the platform
 * on a local port. A test sets the fake's behaviour first (token lifetime, refusals, delays),
 * makes calls through the client, then compares the results with the calls the fake recorded.
 * Calls() fills once an answer is being made, Arrivals() already before the delay, so tests with
 * threads wait on Arrivals() to know that a call is in flight. Token requests appear in neither
 * list and are counted by TokenFetches().
 */
#include "server/internal/gateway/larkapi/client.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/internal/gateway/larkapi/fake_lark_server.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/testing/wait.h"
#include "server/pkg/base/utf8.h"

namespace corvane::larkapi {
namespace {

using testing::Call;
using testing::FakeLarkServer;
using testing::Refusal;

// Given to both the fake and the client, and searched for in error texts by the refusal test, so
// it must be a string that no message would contain by chance.
constexpr const char* kSecret = "s3cr3t-app-secret";

// Each test gets its own server and client, so token counts and recorded calls start from nothing.
// `fake` must stay declared ahead of `client`: members are initialised in that order, and the
// client needs fake.URL(), whose port is known only once the server listens.
class LarkClientTest : public ::testing::Test {
 protected:
  FakeLarkServer fake{"cli_app", kSecret};
  std::shared_ptr<Client> client = NewClient({.AppID = "cli_app", .AppSecret = kSecret, .BaseURL = fake.URL()});
  base::Context ctx;
};

// The URLs are spelled out instead of using the header's constants, so that a changed constant
// fails here.
TEST(LarkRegionTest, BaseURLs) {
  EXPECT_EQ(BaseURLForRegion("lark"), "https://open.larksuite.com");
  EXPECT_EQ(BaseURLForRegion("feishu"), "https://open.feishu.cn");
  EXPECT_EQ(BaseURLForRegion(""), "https://open.feishu.cn");
}

// Four threads race for the first token, and the count of one fetch proves that the others waited
// for it or reused it.
TEST_F(LarkClientTest, SendsEachTypeWithTheTokenAndOneFetchForManyCalls) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto sent = client->Send(ctx, {"oc_chat", "text", "hi <you>"});
      EXPECT_TRUE(sent.has_value()) << sent.error().text();
    });
  }
  // Joining here puts the four text sends at indexes 0 to 3 of the recorded calls; the interactive
  // send is then at kThreads and the post at kThreads + 1, which the checks below rely on.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(client->Send(ctx, {"oc_chat", "interactive", R"({"schema":"2.0"})"}).has_value());
  auto post = client->Send(ctx, {"oc_chat", "post", "**md**"});
  ASSERT_TRUE(post.has_value());
  ASSERT_EQ(post->MessageIDs.size(), 1u);
  EXPECT_EQ(post->MessageIDs[0].rfind("om_", 0), 0u);
  EXPECT_EQ(fake.TokenFetches(), 1);

  const auto calls = fake.CallsTo("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(calls.size(), kThreads + 2u);
  for (const Call& c : calls) {
    EXPECT_EQ(c.query, "receive_id_type=chat_id");
    EXPECT_EQ(c.authorization.rfind("Bearer t-", 0), 0u);
    EXPECT_EQ(base::GetString(c.json, "receive_id"), "oc_chat");
    EXPECT_EQ(base::GetString(c.json, "uuid").size(), 36u);
  }
  // `content` is JSON text inside a JSON string. GetString undoes the outer layer only, so the
  // inner escapes of < and > are still visible here.
  EXPECT_EQ(base::GetString(calls[0].json, "content"), "{\"text\":\"hi \\u003cyou\\u003e\"}");
  EXPECT_EQ(base::GetString(calls[kThreads].json, "msg_type"), "interactive");
  EXPECT_EQ(base::GetString(calls[kThreads].json, "content"), R"({"schema":"2.0"})");
  EXPECT_EQ(base::GetString(calls[kThreads + 1].json, "content"),
            R"({"zh_cn":{"content":[[{"tag":"md","text":"**md**"}]],"title":""}})");
}

TEST_F(LarkClientTest, TokensAreRenewedBeforeExpiryAndAfterARefusal) {
  // An answer of 7200 s lasts; one of 180 s or less is renewed at every call.
  fake.SetTokenExpire(180);
  ASSERT_TRUE(client->BotInfo(ctx).has_value());
  ASSERT_TRUE(client->BotInfo(ctx).has_value());
  EXPECT_EQ(fake.TokenFetches(), 2);
  // The token now held had 180 s and is already due, so the next BotInfo makes fetch three. That
  // one counts as fresh for 7200 - 180 = 7020 s, so Send starts with it, is refused, and makes
  // fetch four.
  fake.SetTokenExpire(7200);
  ASSERT_TRUE(client->BotInfo(ctx).has_value());
  // The platform drops the token: the call is made again with a new one,
  // with the same uuid.
  fake.ExpireTokens();
  ASSERT_TRUE(client->Send(ctx, {"oc", "text", "again"}).has_value());
  EXPECT_EQ(fake.TokenFetches(), 4);
  const auto sends = fake.CallsTo("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(base::GetString(sends[0].json, "uuid"), base::GetString(sends[1].json, "uuid"));
  EXPECT_NE(sends[0].authorization, sends[1].authorization);
}

// Goes through the ways a call can be refused and keeps the error texts, which are searched
// together at the end.
TEST_F(LarkClientTest, RefusalsCarryTheCodeAndNeverTheSecretOrToken) {
  base::ScopedCaptureLogger log;
  // Still refused after the retry: the code error reaches the caller.
  fake.SetRejectAllTokens(true);
  auto sent = client->Send(ctx, {"oc", "text", "x"});
  ASSERT_FALSE(sent.has_value());
  // Wrapped before the lookup, to show that the detail is still found beneath an added layer.
  const base::Error wrapped = sent.error().Wrap("reply");
  ASSERT_NE(wrapped.Detail<CodeError>(), nullptr);
  EXPECT_EQ(wrapped.Detail<CodeError>()->code, kErrTenantAccessTokenInvalid);
  EXPECT_EQ(sent.error().text(), "send message: code=99991663 msg=Invalid access token for authorization.");
  // One fetch for the first attempt and one for the single retry; a higher count would mean that
  // the client keeps retrying.
  EXPECT_EQ(fake.TokenFetches(), 2);
  fake.SetRejectAllTokens(false);

  // A scripted refusal of a PATCH through a stream.
  auto stream = client->Stream(ctx, {"oc", "interactive", "{}"});
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  // Only the PATCH is refused; for nullopt the fake goes on to its normal answer. The script stays
  // set for the rest of the test, where no other PATCH reaches the check.
  fake.SetScript([](const Call& c) -> std::optional<Refusal> {
    if (c.method == "PATCH") return Refusal{400, 230020, "rate limited"};
    return std::nullopt;
  });
  auto replaced = (*stream)->Replace(ctx, "{}");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().Detail<CodeError>()->code, 230020);
  ASSERT_TRUE((*stream)->Close().has_value());
  EXPECT_EQ((*stream)->Replace(ctx, "{}").error().code(), base::ErrorCode::kClosed);

  // A refused token request and a bad secret.
  fake.ExpireTokens();
  // With the cached token forgotten by the fake, BotInfo has to ask for a new one and meets this
  // refusal.
  fake.SetTokenRefusal(10003);
  auto info = client->BotInfo(ctx);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text(), "tenant access token: code=10003 msg=token refused");
  // The fake tests this code before it compares the secret, so it must be back at 0 for the wrong
  // secret itself to be what is refused.
  fake.SetTokenRefusal(0);
  auto wrong = NewClient({.AppID = "cli_app", .AppSecret = "wrong", .BaseURL = fake.URL()})->BotInfo(ctx);
  ASSERT_FALSE(wrong.has_value());
  for (const std::string& text :
       {sent.error().text(), replaced.error().text(), info.error().text(), wrong.error().text()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    // The fake's tokens are "t-" and a number, so the prefix covers each of them. An error wording
    // that happens to contain "t-" would fail here too.
    EXPECT_EQ(text.find("t-"), std::string::npos) << text;
  }
  EXPECT_TRUE(log.sink().Records().empty());  // the client logs nothing of its own
}

TEST_F(LarkClientTest, ReplacesApplyInHandInOrder) {
  auto stream = client->Stream(ctx, {"oc", "interactive", "{}"});
  ASSERT_TRUE(stream.has_value());
  // The first replace is slow; the second, handed in meanwhile, waits.
  fake.SetDelay([](const Call& c) {
    return c.method == "PATCH" && c.body.find("first") != std::string::npos ? std::chrono::milliseconds(300)
                                                                            : std::chrono::milliseconds(0);
  });
  std::thread first([&] { EXPECT_TRUE((*stream)->Replace(ctx, "first").has_value()); });
  // Proves that the first replace is being held in its 300 ms delay before the second is handed
  // in. Without this wait the main thread could get in first.
  EXPECT_TRUE(base::testing::Eventually([&] { return fake.Arrivals().back().method == "PATCH"; }));
  EXPECT_TRUE((*stream)->Replace(ctx, "second").has_value());
  first.join();
  // The fake records these after the delay. Had the client sent both at once, "second" would have
  // been recorded ahead of "first".
  const auto patches = fake.CallsTo("PATCH", "/open-apis/im/v1/messages/");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(base::GetString(patches[0].json, "content"), "first");
  EXPECT_EQ(base::GetString(patches[1].json, "content"), "second");
}

TEST_F(LarkClientTest, LongPostsSplitBelowTheLimitAtLineBreaksAndCharacters) {
  std::string md;
  // A line is 17 bytes plus its digits in UTF-8, together 61,890 bytes. With the 40,000 and the
  // last 6 that makes 101,896 before escaping, more than three bodies of 30,720 can hold, hence at
  // least four posts below.
  for (int i = 0; i < 3000; ++i) md += fmt::format("line {} \u4e2d\u6587 <&>\n", i);
  md += std::string(40000, 'x');  // one line too long for a post
  // Two bytes each in UTF-8, like the three-byte characters above: a cut that counted bytes alone
  // could fall inside one.
  md += "\u00e9\u00e9\u00e9";
  auto sent = client->Send(ctx, {"oc", "post", md});
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const auto posts = fake.CallsTo("POST", "/open-apis/im/v1/messages");
  ASSERT_GE(posts.size(), 4u);
  EXPECT_EQ(sent->MessageIDs.size(), posts.size());
  std::string joined;
  for (const Call& c : posts) {
    EXPECT_LE(c.body.size(), kMaxPostBodyBytes);
    auto content = base::ParseJSON(base::GetString(c.json, "content"));
    ASSERT_TRUE(content.has_value());
    const std::string text = (*content)["zh_cn"]["content"][0][0]["text"];
    EXPECT_TRUE(base::IsValidUTF8(text));
    joined += text;
  }
  EXPECT_EQ(joined, md);
  // Cut after line feeds while lines fit.
  auto first = base::ParseJSON(base::GetString(posts[0].json, "content"));
  // The lines at the front are far shorter than a piece, so the first cut has a line feed to fall
  // behind.
  EXPECT_EQ(std::string((*first)["zh_cn"]["content"][0][0]["text"]).back(), '\n');
}

TEST_F(LarkClientTest, ResourcesBotInfoAndGenericCalls) {
  // The length is given because the bytes contain a NUL, at which a plain C string would end: 1 +
  // 3 + 1 + 5 = 10.
  fake.AddResource("img_1", std::string("\x89PNG\0bytes", 10));
  auto res = client->GetMessageResource(ctx, "om_1", "img_1", "image");
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->code, 0);
  EXPECT_EQ(*res->body, std::string("\x89PNG\0bytes", 10));
  EXPECT_EQ(fake.Calls().back().path, "/open-apis/im/v1/messages/om_1/resources/img_1");
  EXPECT_EQ(fake.Calls().back().query, "type=image");
  // A refusal by the platform is a successful result with a code, not an error, since
  // GetMessageResource leaves the wording to its caller.
  auto missing = client->GetMessageResource(ctx, "om_1", "k/../x", "file");
  ASSERT_TRUE(missing.has_value());
  // This code comes only from the fake's resource route, which wants seven path segments.
  // Unescaped, the key would have made nine and got a 404.
  EXPECT_EQ(missing->code, 234003);
  EXPECT_EQ(missing->msg, "File not in msg.");
  EXPECT_FALSE(missing->body.has_value());
  EXPECT_EQ(fake.Calls().back().segments.back(), "k/../x");  // one escaped segment
  EXPECT_EQ(fake.Calls().back().query, "type=file");

  fake.SetBotInfo("ou_42", "Helper");
  auto info = client->BotInfo(ctx);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->OpenID, "ou_42");
  EXPECT_EQ(info->Name, "Helper");

  auto card = client->Call(ctx, "POST", "/open-apis/cardkit/v1/cards", base::Json{{"type", "card_json"}});
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->code, 0);
  EXPECT_EQ(base::GetString(card->body["data"], "card_id").rfind("card_", 0), 0u);
}

TEST_F(LarkClientTest, ACallEndsWithItsLimitOrTheContext) {
  // Only the GET is slow, and longer than both ways of ending it. The fake does not delay token
  // requests, so the 100 ms limit runs out in the bot info call.
  fake.SetDelay(
      [](const Call& c) { return c.method == "GET" ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0); });
  auto quick = NewClient(
      {.AppID = "cli_app", .AppSecret = kSecret, .BaseURL = fake.URL(), .CallTimeout = std::chrono::milliseconds(100)});
  auto timed_out = quick->BotInfo(ctx);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(base::ErrorCode::kDeadlineExceeded)) << timed_out.error().text();
  EXPECT_EQ(timed_out.error().text(),
            fmt::format("Get \"{}/open-apis/bot/v3/info\": context deadline exceeded", fake.URL()));

  auto [cctx, cancel] = base::WithCancel(ctx);
  std::thread canceller([&] {
    // The timed-out call arrived first; wait for this one.
    EXPECT_TRUE(base::testing::Eventually([&] { return fake.Arrivals().size() >= 2; }));
    // Cancelled only once the second GET has arrived, so the cancellation meets a call in flight
    // and not one that has yet to start. This client has the default limit of 30 s, which cannot
    // be what ends it.
    cancel();
  });
  auto cancelled = client->BotInfo(cctx);
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::ErrorCode::kCanceled)) << cancelled.error().text();
}

}  // namespace
}  // namespace corvane::larkapi
