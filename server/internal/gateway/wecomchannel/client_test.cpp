/*
 * Drives a real Client against a fake WeCom server and checks the frames the server saw, the
 * captured log and the errors returned. Running puts Run on a background task and stops it when
 * the test leaves its scope, while the test body pushes frames, scripts error codes or drops
 * connections. Most tests wait for the subscription first, because sends need a connection. Short
 * intervals keep the timing tests quick, and waits on logs or server frames replace fixed sleeps.
 */
#include "server/internal/gateway/wecomchannel/client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/gateway/wecomchannel/fake_wecom_server.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::wecomchannel {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::WaitForLog;
using testing::FakeWecomServer;

// A client running on a task of its own until the test ends it.
class Running {
 public:
  // The context is set before the task starts, since the task reads it through `this`.
  explicit Running(std::shared_ptr<Client> c) : client(std::move(c)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    (void)tasks_.Go([this] {
      auto r = client->Run(ctx_);
      std::lock_guard lock(mu_);
      // A successful Run would be stored as an empty error, so Result() is meaningful only
      // together with Ended() or after Stop().
      result_ = r ? base::Error() : r.error();
      done_ = true;
    });
  }
  // The task uses this object's members, so it has to finish before they are destroyed. Cancelling
  // first is what makes Run return; after Stop() both calls simply repeat.
  ~Running() {
    cancel_();
    tasks_.Wait();
  }
  void Stop() {
    cancel_();
    tasks_.Wait();
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return done_;
  }
  base::Error Result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  std::shared_ptr<Client> client;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  bool done_ = false;
  base::Error result_;
};

// Delays of 1 to 8 ms let a test see the doubling and the cap within a few failures. The fields
// left at zero take the client's defaults.
ClientOptions fast(const std::string& url) {
  ClientOptions o;
  o.URL = url;
  o.ReconnectMin = 1ms;
  o.ReconnectMax = 8ms;
  return o;
}

// The 20s limit turns a subscription that never comes into a failed assertion instead of a hung
// test.
bool subscribed(const std::shared_ptr<Client>& c) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  return c->WaitSubscribed(ctx).has_value();
}

TEST(ClientTest, DefaultsOfNewClient) {
  ClientOptions o;
  // A negative value here and zeros in the other durations cover both ways of falling back to a
  // default.
  o.HeartbeatInterval = -1s;
  auto c = Client::New("b", "s", o);
  EXPECT_EQ(c->Options().URL, "wss://openws.work.weixin.qq.com");
  EXPECT_EQ(c->Options().HeartbeatInterval, 30s);
  EXPECT_EQ(c->Options().SubscribeTimeout, 10s);
  EXPECT_EQ(c->Options().ReconnectMin, 1s);
  EXPECT_EQ(c->Options().ReconnectMax, 30s);
  EXPECT_NE(c->Options().Dial, nullptr);
  // Run was never called, so conn_ is still null and the send fails without waiting.
  EXPECT_EQ(c->RespondMarkdown("r", "x").error().text(), "wecom ws not connected");
}

TEST(ClientTest, SubscribesWithTheOriginAndKeepsTheSecretOutOfTheLogs) {
  base::ScopedCaptureLogger log;
  FakeWecomServer server;
  Running run(Client::New("bot-1", "top-secret", fast(server.URL())));
  ASSERT_TRUE(subscribed(run.client));
  ASSERT_EQ(server.Origins().size(), 1u);
  EXPECT_EQ(server.Origins()[0], "https://openws.work.weixin.qq.com");
  auto subs = server.FramesOf("aibot_subscribe");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(base::WriteJSON(subs[0].body), R"({"bot_id":"bot-1","secret":"top-secret"})");
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(subs[0].req_id.size(), 36u);
  EXPECT_TRUE(WaitForLog(log.sink(), "wecom_ws: subscribed"));
  // The first outbound entry is the subscription, as nothing is sent before it. Its logged size
  // must equal the raw frame's, which shows that the length stands in for the content.
  EXPECT_EQ(base::AttrText(log.sink().Find("wecom_ws: outbound")[0], "bytes"), std::to_string(subs[0].raw.size()));
  for (const std::string& line : log.sink().Lines()) EXPECT_EQ(line.find("top-secret"), std::string::npos) << line;
}

TEST(ClientTest, ASecondRunFailsAtOnceAndRunWorksAgainAfterwards) {
  FakeWecomServer server;
  auto c = Client::New("b", "s", fast(server.URL()));
  {
    Running first(c);
    ASSERT_TRUE(subscribed(c));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // This call returns straight away although its own context is never cancelled: the flag is
    // checked before any dial.
    EXPECT_EQ(c->Run(ctx).error().text(), "wecom client already running");
    EXPECT_FALSE(first.Ended());
    first.Stop();
    EXPECT_EQ(first.Result().text(), "context canceled");
  }
  // Works only because the first Run cleared its flag on the way out; the second connection proves
  // that it dialled again.
  Running again(c);
  EXPECT_TRUE(server.WaitForConnections(2));
}

std::vector<std::string> reconnectWaits(const base::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.Find("wecom_ws: session ended")) out.push_back(base::AttrText(r, "reconnect_in"));
  return out;
}

TEST(ClientTest, BacksOffDoublingToTheMaximumAndNeverResets) {
  base::ScopedCaptureLogger log;
  FakeWecomServer server;
  server.SetRefuseUpgrades(true);
  Running run(Client::New("b", "s", fast(server.URL())));
  // Five refused dials give the waits 1, 2, 4, 8 and 8 ms, enough to see the doubling stop at the
  // maximum.
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_ws: session ended", 5));
  server.SetRefuseUpgrades(false);
  ASSERT_TRUE(subscribed(run.client));
  // Counted while the session is up, so `before` is also the index of the entry that dropping the
  // connection will add.
  const std::size_t before = log.sink().Find("wecom_ws: session ended").size();
  server.DropNewest();
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_ws: session ended", before + 1));
  auto waits = reconnectWaits(log.sink());
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 5),
            (std::vector<std::string>{"1ms", "2ms", "4ms", "8ms", "8ms"}));
  // A reset after the successful subscription would show 1ms here.
  EXPECT_EQ(waits[before], "8ms");  // after a session that subscribed
  const auto ended = log.sink().Find("wecom_ws: session ended");
  EXPECT_NE(base::AttrText(ended[0], "err").find("dial " + server.URL() + ": websocket: bad handshake (HTTP 503)"),
            std::string::npos)
      << base::AttrText(ended[0], "err");
}

TEST(ClientTest, EndingTheContextEndsADialAtOnce) {
  wsclient::testing::FakeAgentService hanging;
  hanging.SetUpgrade(wsclient::testing::FakeAgentService::Upgrade::kHang);
  Running run(Client::New("b", "s", fast(hanging.URL("/"))));
  // Waits until the request has reached the server, so that Stop() interrupts a dial in progress
  // rather than one not yet begun.
  ASSERT_TRUE(hanging.WaitFor([](const wsclient::testing::Seen& s) { return !s.targets.empty(); }));
  run.Stop();
  EXPECT_EQ(run.Result().text(), "context canceled");
}

TEST(ClientTest, PingsEveryHeartbeatAndASilentServiceEndsTheSessionAtTheReadDeadline) {
  base::ScopedCaptureLogger log;
  FakeWecomServer server;
  ClientOptions o = fast(server.URL());
  // The read deadline becomes 3 * 40 = 120 ms. The 30 ms acknowledgement wait is shorter than the
  // interval, so a ping times out and is logged before that deadline ends the session.
  o.HeartbeatInterval = 40ms;
  o.SubscribeTimeout = 30ms;
  Running run(Client::New("b", "s", o));
  ASSERT_TRUE(server.WaitFor([](const std::vector<testing::Frame>& fs) {
    int pings = 0;
    // Counts only pings on the first connection, so a reconnect cannot make up the number.
    for (const auto& f : fs) pings += f.cmd == "ping" && f.conn == 0;
    return pings >= 2;
  }));
  EXPECT_TRUE(log.sink().Find("wecom_ws: ping failed").empty());
  server.SetSilent("ping", true);
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_ws: ping failed"));
  EXPECT_EQ(base::AttrText(log.sink().Find("wecom_ws: ping failed")[0], "err"), "ping timeout");
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_ws: session ended"));
  // The session ends with the reader's timeout and not with "ping timeout", which shows that
  // failed pings alone do not close it.
  EXPECT_EQ(base::AttrText(log.sink().Find("wecom_ws: session ended")[0], "err"), "i/o timeout");
  EXPECT_TRUE(server.WaitForConnections(2));
  for (const auto& f : server.FramesOf("ping")) EXPECT_FALSE(f.raw.find("\"body\"") != std::string::npos);
}

TEST(ClientTest, CallbacksGoToTheHandlersOnTasksOfTheirOwnAndOddFramesAreLogged) {
  base::ScopedCaptureLogger log;
  FakeWecomServer server;
  auto c = Client::New("b", "s", fast(server.URL()));
  // The handlers run on other tasks, and the queue carries their calls back to the test thread.
  base::Queue<std::pair<std::string, InboundCallback>> got(4);
  c->SetHandlers(
      [&](InboundCallback cb) {
        (void)got.TrySend({"message", cb});
      },
      [&](std::string type, InboundCallback cb) {
        (void)got.TrySend({type, cb});
      });
  Running run(c);
  ASSERT_TRUE(subscribed(c));
  server.PushMessage("m-req", {{"msgid", "m1"},
                               {"aibotid", "b"},
                               {"chattype", "single"},
                               {"from", {{"userid", "u1"}}},
                               {"msgtype", "text"},
                               {"text", {{"content", " hi "}}}});
  auto m = got.Receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, "message");
  // The content arrives without its surrounding spaces, and as a single chat brings no chat id,
  // the sender's id stands in both places.
  EXPECT_EQ(m->second, (InboundCallback{"m-req", "m1", "b", "u1", "single", "u1", "hi"}));
  server.PushEvent("e-req", {{"chatid", "g"}, {"chattype", "group"}, {"event", {{"eventtype", "enter_chat"}}}});
  auto e = got.Receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->first, "enter_chat");
  EXPECT_EQ(e->second.ChatID, "g");

  // The first three frames end as unhandled: an id nobody waits for, no id at all, and an unknown
  // command. The fourth fails to decode because its cmd is a number, and the fifth because its
  // text is a string where an object is expected.
  server.PushRaw(R"({"headers":{"req_id":"nobody"},"errcode":0})");
  server.PushRaw(R"({"headers":{},"errcode":0})");
  server.PushRaw(R"({"cmd":"aibot_other","headers":{"req_id":"x"}})");
  server.PushRaw(R"({"cmd":1})");
  server.PushRaw(R"({"cmd":"aibot_msg_callback","headers":{"req_id":"x"},"body":{"text":"flat"}})");
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_ws: unhandled frame", 3));
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_ws: bad frame"));
  ASSERT_TRUE(WaitForLog(log.sink(), "wecom_ws: bad msg callback"));
  EXPECT_EQ(base::AttrText(log.sink().Find("wecom_ws: unhandled frame")[0], "req_id"), "nobody");
  EXPECT_TRUE(WaitForLog(log.sink(), "wecom_ws: inbound"));
  EXPECT_EQ(server.Connections(), 1);  // the connection stays
}

TEST(ClientTest, AKickEndsRunWithoutAnotherDialOrTheEventHandler) {
  base::ScopedCaptureLogger log;
  FakeWecomServer server;
  auto c = Client::New("b", "s", fast(server.URL()));
  std::atomic<int> events{0};
  // The null message handler is allowed, since the client checks a handler before calling it. The
  // counter would show a kick that reached the event handler.
  c->SetHandlers(nullptr, [&](std::string, InboundCallback) { ++events; });
  Running run(c);
  ASSERT_TRUE(subscribed(c));
  server.PushEvent("k", {{"event", {{"eventtype", "disconnected_event"}}}});
  ASSERT_TRUE(Eventually([&] { return run.Ended(); }));
  EXPECT_TRUE(IsKicked(run.Result()));
  EXPECT_EQ(run.Result().text(), "wecom long connection kicked by a newer subscribe");
  EXPECT_TRUE(WaitForLog(log.sink(), "wecom_ws: kicked by newer connection"));
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(events.load(), 0);
  // Run returns on a kick before it logs a session end, so an entry here would mean it had gone on
  // to reconnect.
  EXPECT_TRUE(log.sink().Find("wecom_ws: session ended").empty());
}

TEST(ClientTest, RespondCommandsRetryVersionConflicts) {
  base::ScopedCaptureLogger log;
  FakeWecomServer server;
  auto c = Client::New("b", "s", fast(server.URL()));
  Running run(c);
  ASSERT_TRUE(subscribed(c));

  // Four conflicts use up the first send and all three retries, so the last errcode is what the
  // caller gets.
  server.ScriptErrcodes("four", {6000, 6000, 6000, 6000});
  auto failed = c->RespondMarkdown("four", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "wecom response failed: cmd=aibot_respond_msg req_id=four errcode=6000 errmsg=scripted");
  std::vector<testing::Frame> sends;
  for (auto& f : server.FramesOf("aibot_respond_msg")) {
    if (f.req_id == "four") sends.push_back(f);
  }
  ASSERT_EQ(sends.size(), 4u);
  for (const auto& f : sends) EXPECT_EQ(f.raw, sends[0].raw);  // the same frame each time
  std::vector<std::string> pauses;
  for (const auto& r : log.sink().Find("wecom_ws: response version conflict; retrying")) {
    pauses.push_back(base::AttrText(r, "retry_in"));
  }
  // Three pauses for four sends: the last conflict returns without sleeping.
  EXPECT_EQ(pauses, (std::vector<std::string>{"100ms", "200ms", "400ms"}));

  server.ScriptErrcodes("once", {6000, 0});
  ASSERT_TRUE(c->RespondStream("once", "st", "text", false).has_value());
  auto ok = log.sink().Find("wecom_ws: response ack ok");
  // The answer under "four" never succeeded, so the only success logged is this one, at its second
  // attempt.
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(base::AttrText(ok[0], "attempt"), "2");

  // An errcode other than the conflict is not retried, so a single scripted code is enough.
  server.ScriptErrcodes("other", {40001});
  EXPECT_EQ(c->RespondWelcome("other", "w").error().text(),
            "wecom response failed: cmd=aibot_respond_welcome_msg req_id=other errcode=40001 errmsg=scripted");
  const std::size_t frames = server.Frames().size();
  EXPECT_EQ(c->RespondMarkdown("", "x").error().text(), "wecom response req_id is empty");
  // The frame count is unchanged, so the empty id was refused before anything was written.
  EXPECT_EQ(server.Frames().size(), frames);
}

TEST(ClientTest, ActiveMessagesAndRequestsUnderOneIdOneAtATime) {
  base::ScopedCaptureLogger log;
  FakeWecomServer server;
  auto c = Client::New("b", "s", fast(server.URL()));
  Running run(c);
  ASSERT_TRUE(subscribed(c));
  // Chat type 0 goes in, and the body below must carry 1, the single chat type.
  ASSERT_TRUE(c->SendMarkdown("chat", 0, "**x**").has_value());
  auto sent = server.FramesOf("aibot_send_msg");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::WriteJSON(sent[0].body),
            R"({"chat_type":1,"chatid":"chat","markdown":{"content":"**x**"},"msgtype":"markdown"})");
  EXPECT_TRUE(WaitForLog(log.sink(), "wecom_ws: send_msg ack ok"));
  server.SetErrcode("aibot_send_msg", 93000, "no");
  EXPECT_EQ(c->SendMarkdown("chat", 2, "y").error().text(), "send_msg failed: errcode=93000 errmsg=no");

  // A respond that waits holds its request id; a second one fails at once.
  server.SetDelay("aibot_respond_msg", 300ms);
  base::TaskGroup tasks;
  std::atomic<bool> first_ok{false};
  ASSERT_TRUE(tasks.Go([&] { first_ok = c->RespondMarkdown("same", "1").has_value(); }).has_value());
  // Once the server has seen the frame, its id is surely registered, because registration comes
  // before the write. Without this wait the second call could take the id first.
  ASSERT_TRUE(server.WaitFor([](const std::vector<testing::Frame>& fs) {
    for (const auto& f : fs) {
      if (f.req_id == "same") return true;
    }
    return false;
  }));
  EXPECT_EQ(c->RespondMarkdown("same", "2").error().text(), "wecom request already pending: req_id=same");
  tasks.Wait();
  EXPECT_TRUE(first_ok.load());
  // The refused call never reached the server, so at no time were two commands with one id open
  // there.
  EXPECT_FALSE(server.SawTwoOutstanding());
}

}  // namespace
}  // namespace corvane::wecomchannel
