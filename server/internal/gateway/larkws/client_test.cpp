// The client against the fake platform: its WebSocket side on 127.0.0.1,
// its bootstrap answered in process through a PostFunc (the open platform's
// HTTP client is not this package's).
#include "server/internal/gateway/larkws/client.h"

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/larkbot/fake_lark_platform.h"
#include "server/internal/gateway/larkws/protocol.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::larkws {
namespace {

using base::testing::Eventually;
using larkbot::testing::DataFrame;
using larkbot::testing::Envelope;
using larkbot::testing::FakeLarkPlatform;
using larkbot::testing::kEndpointPath;
using larkbot::testing::ReceiveEnvelope;
using larkbot::testing::SentFrame;
using wsclient::testing::Seen;
using namespace std::chrono_literals;

// Periods of the settings shrink by a factor of 100: a PingInterval of 100 lasts 1 s here, a
// ReconnectInterval of 1 only 10 ms.
constexpr auto kSecond = 10ms;  // one ClientConfig second in these tests

// Bytes that don't parse fail the test without ending it, and the caller still gets a frame,
// perhaps an incomplete one.
pb::Frame decode(const std::string& data) {
  pb::Frame f;
  EXPECT_TRUE(f.ParseFromString(data));
  return f;
}

// By default a whole event (sum 1, seq 0) with an id made from its seq_id, so seq_id 7 gives
// "msg7" and separate events don't share an id. Parts of one event need the same explicit
// message_id.
std::string dataFrame(uint64_t seq_id, const std::string& type, const std::string& payload,
                      const std::string& message_id = "", int sum = 1, int seq = 0) {
  return DataFrame(seq_id, type, payload, message_id.empty() ? "msg" + std::to_string(seq_id) : message_id, sum, seq);
}

const std::string kReceiveEvent = ReceiveEnvelope({.SenderOpenID = "ou_sender",
                                                   .MessageID = "om_1",
                                                   .ChatID = "oc_1",
                                                   .ChatType = "group",
                                                   .MessageType = "text",
                                                   .CreateTime = "1700000000123",
                                                   .Content = R"({"text":"@_user_1 hi"})",
                                                   .Mentions = {{"@_user_1", "ou_bot"}}});

// Written from two threads of the client (lifecycle hooks on the connection's, OnMessage on the
// delivery task) and read from the test's, so all state is guarded by mu_.
class RecordingHandler final : public EventHandler {
  // Returns by value: the copy is made before the lock is released, so a test can go on using it
  // while the client records more.
  template <class F>
  auto locked(F f) const {
    std::lock_guard lock(mu_);
    return f();
  }

 public:
  void OnMessage(MessageEvent ev) override {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so Events shows a message even while its handler call is held at
    // the gate.
    events_.push_back(std::move(ev));
    in_handler_ = true;
    // Waiting releases mu_, which lets the getters and SetGate in. With the gate open the lock is
    // never given up here, so InHandler is seen true only for a call that had to wait.
    cv_.wait(lock, [&] { return !gate_closed_; });
    in_handler_ = false;
  }
  void OnReady() override { bump(ready_); }
  void OnError(const base::Error& err) override {
    std::lock_guard lock(mu_);
    errors_.push_back(err.text());
  }
  void OnDisconnected() override { bump(disconnected_); }
  void OnReconnecting() override { bump(reconnecting_); }
  void OnReconnected() override { bump(reconnected_); }

  void SetGate(bool closed) {
    {
      std::lock_guard lock(mu_);
      gate_closed_ = closed;
    }
    // Notified after the lock is released, so a woken OnMessage can take it at once. Closing the
    // gate notifies too, but a waiter rechecks the predicate and stays.
    cv_.notify_all();
  }
  std::vector<MessageEvent> Events() const {
    return locked([&] { return events_; });
  }
  std::vector<std::string> Errors() const {
    return locked([&] { return errors_; });
  }
  bool InHandler() const {
    return locked([&] { return in_handler_; });
  }
  int Ready() const {
    return locked([&] { return ready_; });
  }
  int Disconnected() const {
    return locked([&] { return disconnected_; });
  }
  int Reconnecting() const {
    return locked([&] { return reconnecting_; });
  }
  int Reconnected() const {
    return locked([&] { return reconnected_; });
  }

 private:
  void bump(int& n) {
    std::lock_guard lock(mu_);
    ++n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MessageEvent> events_;
  std::vector<std::string> errors_;
  bool gate_closed_ = false;
  bool in_handler_ = false;
  int ready_ = 0, disconnected_ = 0, reconnecting_ = 0, reconnected_ = 0;
};

// The platform with short periods (in kSecond units); the bootstrap is
// answered in process, the WebSocket side answers every ping with a pong.
class FakeLark : public FakeLarkPlatform {
 public:
  // Retries 10 ms apart without end, a random wait below 10 ms after a loss, and pings 1 s apart,
  // so a short test normally sees just the first ping of a connection.
  FakeLark() : FakeLarkPlatform("cli_a", "s3cr3t") { SetClientConfig({-1, 1, 1, 100}); }
  // Changes a copy and sets it back, leaving the other fields as they were. Call it before
  // creating Running, which copies the settings into the client's Options.
  void Change(const std::function<void(ClientConfig&)>& f) {
    ClientConfig c = GetClientConfig();
    f(c);
    SetClientConfig(c);
  }
};

// A client running Start on a thread of the test; stopped at the end.
class Running {
 public:
  Running(FakeLark& lark, std::shared_ptr<RecordingHandler> h, base::Context ctx = {})
      : client_(options(lark, std::move(h))) {
    // The async policy forces a thread of its own; a deferred Start would run only once somebody
    // waited for it. The task holds `this`, so the object must stay in place until Start has
    // returned.
    done_ = std::async(std::launch::async, [this, ctx] { return client_.Start(ctx); });
  }
  ~Running() {
    // Stop comes before the wait because Start blocks until told to end. This also covers a test
    // left early by a failed ASSERT.
    client_.Stop();
    // The future is no longer valid once Result has taken its value, and waiting on it then would
    // be undefined.
    if (done_.valid()) done_.wait();
  }

  Client& client() { return client_; }
  // Start's result, waited for within the wait limit.
  std::optional<base::Result<>> Result() {
    // On a timeout the future stays valid, so the destructor still waits for Start.
    if (done_.wait_for(base::testing::kWaitLimit) != std::future_status::ready) return std::nullopt;
    // Takes the value out of the future, so Result may give an outcome only once per object.
    return done_.get();
  }

 private:
  // Static because it runs in the initializer of client_, before any member exists.
  static Options options(FakeLark& lark, std::shared_ptr<RecordingHandler> h) {
    Options o;
    o.Domain = "https://open.example";
    o.AppID = "cli_a";
    o.AppSecret = "s3cr3t";
    o.Post = lark.Post();
    o.Handler = std::move(h);
    // Scales the ClientConfig periods only; FragmentIdle, HandshakeTimeout and WriteDeadline keep
    // their defaults in real seconds.
    o.Second = kSecond;
    o.Config = lark.GetClientConfig();  // also the settings of the attempts before the first answer
    return o;
  }

  // Declared before done_ and so destroyed after it: the thread must have left Start before the
  // client goes.
  Client client_;
  std::future<base::Result<>> done_;
};

TEST(LarkWSTest, BootstrapThenPingOfTheServiceWithSecretsKeptOutOfLogs) {
  base::ScopedCaptureLogger logs;
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(Eventually([&] { return h->Ready() == 1 && lark.Pings().size() >= 1; }));

  const auto calls = lark.BootstrapCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "https://open.example/callback/ws/endpoint");
  EXPECT_EQ(calls[0].headers, (HTTPHeaders{{"Content-Type", "application/json"}, {"locale", "zh"}}));
  // Compared as parsed JSON, so the spacing of the body doesn't matter.
  EXPECT_EQ(base::ParseJSON(calls[0].body).value(),
            base::ParseJSON(R"({"AppID":"cli_a","AppSecret":"s3cr3t"})").value());
  const Seen seen = lark.WS().Snapshot();
  EXPECT_EQ(seen.targets, std::vector<std::string>{std::string(kEndpointPath)});
  ASSERT_FALSE(seen.frames.empty());
  EXPECT_TRUE(seen.frames[0].binary);
  // The first frame on the connection is the ping, carrying service 1234, the number the acks
  // carry too.
  EXPECT_EQ(seen.frames[0].data, EncodePing(1234));

  // Waiting for this line makes sure the log holds the connection's output; the loop below would
  // pass on an empty log.
  ASSERT_TRUE(base::testing::WaitForLog(logs.sink(), "larkws: connected"));
  for (const std::string& line : logs.sink().Lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("k3y")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("t1ck3t")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("s3cr3t")));
  }
}

// Parts 2, 0, 1 with a part of seq >= sum and one whose sum is no number in
// between: one event, one ack, for the completing frame.
TEST(LarkWSTest, EventInPartsDeliveredOnceAndAckedByItsCompletingFrame) {
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  // Frames can be pushed only once a connection is up, so the test waits for the upgrade first.
  ASSERT_TRUE(lark.WS().WaitFor([](const Seen& s) { return s.upgraded == 1; }));

  const std::string& p = kReceiveEvent;
  // Rounded down, with the last part taking the rest: 100 bytes would be cut into 33, 33 and 34.
  const std::size_t third = p.size() / 3;
  const std::string parts[] = {p.substr(0, third), p.substr(third, third), p.substr(2 * third)};
  lark.WS().Send(dataFrame(7, "event", parts[2], "m1", 3, 2), true);
  // With sum 3 the valid seq values are 0 to 2, so this part must neither fill a place nor spoil
  // the set.
  lark.WS().Send(dataFrame(8, "event", "garbage", "m1", 3, 3), true);
  pb::Frame bad_sum = decode(dataFrame(12, "event", "garbage", "m1", 3, 0));
  // Starts with a digit on purpose: a lenient number parser would read 3 and let the garbage in as
  // part 0.
  bad_sum.mutable_headers(2)->set_value("3x");  // "sum"
  lark.WS().Send(bad_sum.SerializeAsString(), true);
  lark.WS().Send(dataFrame(9, "event", parts[0], "m1", 3, 0), true);
  // The fifth frame sent for "m1" but only its third valid part, so a client that merely counted
  // frames would have finished too early.
  lark.WS().Send(dataFrame(10, "event", parts[1], "m1", 3, 1), true);
  // A later whole event marks the end of what the client answers.
  lark.WS().Send(dataFrame(11, "event", Envelope("im.message.message_read_v1")), true);
  // One ack for the completed event and one for the marker. As acks keep the order of the frames,
  // an ack for any other part would have come before the marker's.
  ASSERT_TRUE(lark.WaitAcks(2));

  const auto acks = lark.Acks();
  ASSERT_EQ(acks.size(), 2u);
  const pb::Frame sent = decode(dataFrame(10, "event", parts[1], "m1", 3, 1));
  const SentFrame& ack = acks[0];
  EXPECT_EQ(ack.SeqID, 10u);
  EXPECT_EQ(ack.LogID, 1000u);
  EXPECT_EQ(ack.Service, 1234);
  EXPECT_EQ(ack.Method, kMethodData);
  // The ack repeats the headers of the completing frame in their order and adds one, "biz_rt", at
  // the end.
  ASSERT_EQ(ack.Headers.size(), static_cast<std::size_t>(sent.headers_size()) + 1);
  for (int i = 0; i < sent.headers_size(); ++i) {
    EXPECT_EQ(ack.Headers[i].first, sent.headers(i).key());
    EXPECT_EQ(ack.Headers[i].second, sent.headers(i).value());
  }
  EXPECT_EQ(ack.Headers.back().first, "biz_rt");
  // stoll throws on text that doesn't start with a number, which fails the test as well.
  EXPECT_GE(std::stoll(ack.Headers.back().second), 0);
  EXPECT_EQ(ack.Payload, R"({"code":200})");
  EXPECT_EQ(acks[1].SeqID, 11u);

  // The ack is queued before the handler runs, so having seen it doesn't mean the event has been
  // delivered yet.
  ASSERT_TRUE(Eventually([&] { return h->Events().size() == 1; }));
  const MessageEvent ev = h->Events()[0];
  EXPECT_EQ(ev.SenderOpenID, "ou_sender");
  EXPECT_EQ(ev.MessageID, "om_1");
  EXPECT_EQ(ev.ChatID, "oc_1");
  EXPECT_EQ(ev.ChatType, "group");
  EXPECT_EQ(ev.MessageType, "text");
  EXPECT_EQ(ev.CreateTime, "1700000000123");
  EXPECT_EQ(ev.Content, R"({"text":"@_user_1 hi"})");
  EXPECT_EQ(ev.Mentions, (std::vector<Mention>{{"@_user_1", "ou_bot"}}));
  // Equal only if the parts were joined by seq (0, 1, 2) and not in the order they arrived (2, 0,
  // 1).
  EXPECT_EQ(ev.Raw, kReceiveEvent);
}

TEST(LarkWSTest, AckCodeByHandler) {
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(lark.WS().WaitFor([](const Seen& s) { return s.upgraded == 1; }));
  struct Case {
    std::string type;
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"event", Envelope("im.message.message_read_v1"), R"({"code":200})"},  // the no-op
      {"event", Envelope("contact.user.created_v3"), R"({"code":500})"},     // no handler
      {"card", R"({"action":{}})", R"({"code":500})"},                       // no card handler
      {"event", "{not json", R"({"code":500})"},
      {"event", kReceiveEvent, R"({"code":200})"},
  };
  // Sequence numbers start at 1 and also give each case its own message id, so no case is taken
  // for a part of another.
  for (std::size_t i = 0; i < cases.size(); ++i)
    lark.WS().Send(dataFrame(i + 1, cases[i].type, cases[i].payload), true);
  ASSERT_TRUE(lark.WaitAcks(cases.size()));
  const auto acks = lark.Acks();
  ASSERT_EQ(acks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(acks[i].SeqID, i + 1);
    EXPECT_EQ(acks[i].Payload, cases[i].want) << cases[i].payload;
  }
  // The receive event is sent last and delivery keeps the order, so an earlier case wrongly passed
  // to the handler would make the count 2.
  ASSERT_TRUE(Eventually([&] { return h->Events().size() == 1; }));
  EXPECT_EQ(h->Events()[0].MessageID, "om_1");
}

// The platform re-pushes an unacked event after 3 s, so the ack cannot
// wait for the handler.
TEST(LarkWSTest, AckGoesOutWhileTheHandlerBlocks) {
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  // Closed before the client starts, so the first event cannot slip through.
  h->SetGate(true);
  Running run(lark, h);
  ASSERT_TRUE(lark.WS().WaitFor([](const Seen& s) { return s.upgraded == 1; }));
  lark.WS().Send(dataFrame(1, "event", kReceiveEvent), true);
  ASSERT_TRUE(Eventually([&] { return h->InHandler(); }));
  ASSERT_TRUE(lark.WaitAcks(1));
  // Still inside the same call after the ack arrived, so the ack did not wait for the handler to
  // return.
  EXPECT_TRUE(h->InHandler());
  EXPECT_EQ(lark.Acks()[0].Payload, R"({"code":200})");
  // Must precede the destruction of `run`: Start returns only after the handler's call in progress
  // has, and the destructor waits for Start.
  h->SetGate(false);
}

TEST(LarkWSTest, PongConfigChangesThePingInterval) {
  FakeLark lark;
  lark.Change([](ClientConfig& c) { c.PingInterval = 1000; });  // one ping, then the next only after 10 s
  lark.SetPong(true, R"({"PingInterval":10,"ReconnectCount":-1})");
  auto h = std::make_shared<RecordingHandler>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Running run(lark, h, ctx);
  // The pong's interval of 10 is 100 ms, so five pings take about 0.4 s; at the bootstrap's 10 s
  // they would take 40.
  ASSERT_TRUE(Eventually([&] { return lark.Pings().size() >= 5; }));

  // A cancelled context closes like Stop, and Start gives its error.
  cancel();
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), base::ErrorCode::kCanceled);
  EXPECT_TRUE(lark.WS().WaitFor([](const Seen& s) { return !s.close_codes.empty() && s.close_codes.back() == 1000; }));
}

TEST(LarkWSTest, ThreePingIntervalsOfSilenceLoseTheConnection) {
  base::ScopedCaptureLogger logs;
  FakeLark lark;
  // Pings every 20 ms, so the connection counts as lost after about 60 ms without a frame.
  lark.Change([](ClientConfig& c) { c.PingInterval = 2; });
  // The test pushes no events, so without pongs the client receives nothing at all.
  lark.SetPong(false);
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  // At least two, not exactly: the new connection is just as silent and may be lost again before
  // the check.
  ASSERT_TRUE(lark.WS().WaitFor([](const Seen& s) { return s.upgraded >= 2; }));
  EXPECT_GE(lark.Bootstraps(), 2);
  EXPECT_GE(h->Disconnected(), 1);
  EXPECT_TRUE(base::testing::WaitForLog(logs.sink(), "larkws: no frame for three ping intervals, connection lost"));
}

TEST(LarkWSTest, PlainCloseReconnectsThroughAFreshBootstrapAndStopClosesNormally) {
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(Eventually([&] { return lark.Pings().size() == 1; }));
  // Even a normal close counts as a loss when it comes from the platform; only Stop or the context
  // ends the client.
  lark.WS().Close(1000);
  ASSERT_TRUE(lark.WS().WaitFor([](const Seen& s) { return s.upgraded == 2; }));
  EXPECT_EQ(lark.Bootstraps(), 2);
  // The platform can count the upgrade before the client's hook has run. Once this hook has, those
  // of the loss before it have run too, as they share one thread.
  ASSERT_TRUE(Eventually([&] { return h->Reconnected() == 1; }));
  EXPECT_EQ(h->Ready(), 1);
  EXPECT_EQ(h->Disconnected(), 1);
  EXPECT_EQ(h->Reconnecting(), 1);

  run.client().Stop();
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << r->error().text();
  // Start may return before the platform has registered the close, so this is waited for: both
  // connections ended, the last with 1000.
  EXPECT_TRUE(lark.WS().WaitFor([](const Seen& s) {
    return s.ended == 2 && !s.close_codes.empty() && s.close_codes.back() == 1000;
  })) << "ended "
      << lark.WS().Snapshot().ended << " close codes " << ::testing::PrintToString(lark.WS().Snapshot().close_codes);
}

TEST(LarkWSTest, RefusedUpgrade) {
  struct Case {
    int http;
    std::string status, code;
    bool fatal;
  };
  const std::vector<Case> cases = {
      {514, "514", "1000040350", true},
      {403, "403", "", true},
      {403, "", "", true},  // no platform headers: the HTTP status
      {514, "514", "1000040343", false},
      {503, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.code + "/" + std::to_string(c.http));
    FakeLark lark;
    lark.RefuseUpgrades(c.http, c.status, c.code);
    // Opens the way at the second bootstrap, so a retried case connects on its second attempt with
    // one error recorded. A fatal case never gets that far.
    lark.OnBootstrap([&](int n) {
      if (n == 2) lark.AcceptUpgrades();
    });
    auto h = std::make_shared<RecordingHandler>();
    Running run(lark, h);
    if (c.fatal) {
      auto r = run.Result();
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->has_value());
      EXPECT_THAT(r->error().text(), ::testing::HasSubstr("upgrade refused: status=" + std::to_string(c.http)));
      EXPECT_EQ(lark.Bootstraps(), 1);
    } else {
      ASSERT_TRUE(Eventually([&] { return h->Ready() == 1; }));
      EXPECT_EQ(lark.Bootstraps(), 2);
      EXPECT_EQ(h->Errors().size(), 1u);
    }
  }
}

TEST(LarkWSTest, BootstrapAnswersRetriedOrFatal) {
  FakeLark lark;
  // Four answers that each fail in a different way but are retried; the fifth bootstrap is
  // answered normally, hence five bootstraps and four errors.
  lark.ScriptBootstrap({
      {200, R"({"code":1,"msg":"system busy"})"},
      {200, R"({"code":1000040343,"msg":"rate limited"})"},
      {502, "bad gateway"},
      {200, R"({"code":0,"data":{"ClientConfig":{"PingInterval":100}}})"},
  });
  auto h = std::make_shared<RecordingHandler>();
  {
    Running run(lark, h);
    ASSERT_TRUE(Eventually([&] { return h->Ready() == 1; }));
    EXPECT_EQ(lark.Bootstraps(), 5);
    EXPECT_THAT(h->Errors(), ::testing::ElementsAre("bootstrap: code=1 msg=system busy",
                                                    "bootstrap: code=1000040343 msg=rate limited",
                                                    "bootstrap: HTTP 502", "bootstrap: answer has no URL"));
  }

  FakeLark fatal;
  // A code other than 1 and 1000040343 ends Start at the first attempt, before any WebSocket is
  // dialled.
  fatal.ScriptBootstrap({{200, R"({"code":10003,"msg":"invalid app"})"}});
  Running run(fatal, std::make_shared<RecordingHandler>());
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().text(), "bootstrap: code=10003 msg=invalid app");
  EXPECT_EQ(fatal.Bootstraps(), 1);
  EXPECT_EQ(fatal.WS().Snapshot().targets.size(), 0u);
}

TEST(LarkWSTest, ReconnectCountBoundsTheAttempts) {
  FakeLark lark;
  // The first connection hands out ReconnectCount 2; then it drops and the
  // platform answers nothing but 503.
  lark.Change([](ClientConfig& c) { c.ReconnectCount = 2; });
  lark.OnBootstrap([&](int n) {
    // Set while the first bootstrap is served, so the failures meet the later ones. Ten are more
    // than the two retries can use up.
    if (n == 1) lark.ScriptBootstrap(std::vector<HTTPResponse>(10, {503, "down"}));
  });
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(lark.WS().WaitFor([](const Seen& s) { return s.upgraded == 1; }));
  lark.WS().Drop();
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().text(), "bootstrap: HTTP 503");
  // One bootstrap for the connection that came up, then the two retries allowed after its loss.
  EXPECT_EQ(lark.Bootstraps(), 3);
}

TEST(LarkWSTest, StopBeforeStartReturnsAtOnce) {
  FakeLark lark;
  Options o;
  o.Post = lark.Post();
  o.Handler = std::make_shared<RecordingHandler>();
  Client c(std::move(o));
  c.Stop();
  // Called directly on the test's thread: after an earlier Stop it doesn't block, reports no error
  // and makes no bootstrap, so Domain and the app's credentials can stay unset.
  EXPECT_TRUE(c.Start(base::Context::Background()).has_value());
  EXPECT_EQ(lark.Bootstraps(), 0);
}

}  // namespace
}  // namespace corvane::larkws
