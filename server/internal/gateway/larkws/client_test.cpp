// The client against a fake platform: the WebSocket side is the Beast fake
// service on 127.0.0.1, the bootstrap a scripted PostFunc (the open
// platform's HTTP client is not this package's).
#include "server/internal/gateway/larkws/client.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/larkws/protocol.h"
#include "server/internal/gateway/wsclient/fake_agent_service.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::larkws {
namespace {

using base::testing::Eventually;
using wsclient::testing::FakeAgentService;
using wsclient::testing::ReceivedFrame;
using wsclient::testing::Seen;
using namespace std::chrono_literals;

constexpr auto kSecond = 10ms;  // one ClientConfig second in these tests

pb::Frame decode(const std::string& data) {
  pb::Frame f;
  EXPECT_TRUE(f.ParseFromString(data));
  return f;
}

void addHeader(pb::Frame& f, const std::string& key, const std::string& value) {
  pb::Header* h = f.add_headers();
  h->set_key(key);
  h->set_value(value);
}

// A data frame as the platform pushes it.
std::string dataFrame(uint64_t seq_id, const std::string& type, const std::string& payload,
                      const std::string& message_id = "", int sum = 1, int seq = 0) {
  pb::Frame f;
  f.set_seqid(seq_id);
  f.set_logid(seq_id * 100);
  f.set_service(1234);
  f.set_method(kMethodData);
  addHeader(f, "type", type);
  addHeader(f, "message_id", message_id.empty() ? "msg" + std::to_string(seq_id) : message_id);
  addHeader(f, "sum", std::to_string(sum));
  addHeader(f, "seq", std::to_string(seq));
  addHeader(f, "trace_id", "tr" + std::to_string(seq_id));
  f.set_payload(payload);
  return f.SerializeAsString();
}

std::string envelope(const std::string& event_type, const std::string& event = "{}") {
  return R"({"schema":"2.0","header":{"event_id":"ev1","event_type":")" + event_type +
         R"(","create_time":"1700000000000","app_id":"cli_a"},"event":)" + event + "}";
}

const std::string kReceiveEvent = envelope("im.message.receive_v1", R"({
  "sender":{"sender_id":{"open_id":"ou_sender","user_id":"u1"},"sender_type":"user"},
  "message":{"message_id":"om_1","chat_id":"oc_1","chat_type":"group","message_type":"text",
             "create_time":"1700000000123","content":"{\"text\":\"@_user_1 hi\"}",
             "mentions":[{"key":"@_user_1","id":{"open_id":"ou_bot","union_id":"on_1"},"name":"Bot"}]}})");

class RecordingHandler final : public EventHandler {
  template <class F>
  auto locked(F f) const {
    std::lock_guard lock(mu_);
    return f();
  }

 public:
  void OnMessage(MessageEvent ev) override {
    std::unique_lock lock(mu_);
    events_.push_back(std::move(ev));
    in_handler_ = true;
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

struct PostCall {
  std::string url;
  HTTPHeaders headers;
  std::string body;
};

// The platform: bootstrap answers (scripted ones first, then the good one)
// and the WebSocket side, which answers every ping with a pong.
class FakeLark {
 public:
  FakeLark() {
    ws.OnFrame([this](const ReceivedFrame& f) { onFrame(f); });
  }

  void Script(std::vector<HTTPResponse> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Runs on the n-th bootstrap call (from 1), before it is answered.
  void OnPost(std::function<void(int n)> f) {
    std::lock_guard lock(mu_);
    on_post_ = std::move(f);
  }
  void SetPong(bool answer, std::string payload = "") {
    std::lock_guard lock(mu_);
    pong_ = answer;
    pong_payload_ = std::move(payload);
  }

  // The good answer.
  HTTPResponse Good() const {
    return {200, R"({"code":0,"msg":"ok","data":{"URL":")" + ws.URL(kPath) + R"(","ClientConfig":{"ReconnectCount":)" +
                     std::to_string(config.ReconnectCount) + R"(,"ReconnectInterval":)" +
                     std::to_string(config.ReconnectInterval) + R"(,"ReconnectNonce":)" +
                     std::to_string(config.ReconnectNonce) + R"(,"PingInterval":)" +
                     std::to_string(config.PingInterval) + "}}}"};
  }

  PostFunc Post() {
    return [this](const base::Context&, const std::string& url, const HTTPHeaders& headers,
                  const std::string& body) -> base::Result<HTTPResponse> {
      std::function<void(int)> hook;
      std::optional<HTTPResponse> scripted;
      int n = 0;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({url, headers, body});
        n = static_cast<int>(calls_.size());
        hook = on_post_;
        if (!script_.empty()) {
          scripted = script_.front();
          script_.pop_front();
        }
      }
      if (hook) hook(n);
      return scripted ? *scripted : Good();
    };
  }

  std::vector<PostCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Posts() const { return static_cast<int>(Calls().size()); }

  // Frames of method `method` the client sent, in order.
  std::vector<pb::Frame> Sent(int32_t method) const {
    std::vector<pb::Frame> out;
    for (const auto& f : ws.Snapshot().frames) {
      pb::Frame d = decode(f.data);
      if (d.method() == method) out.push_back(d);
    }
    return out;
  }
  std::vector<pb::Frame> Acks() const { return Sent(kMethodData); }
  int Pings() const { return static_cast<int>(Sent(kMethodControl).size()); }
  bool WaitAcks(std::size_t n) const {
    return Eventually([&] { return Acks().size() >= n; });
  }

  static constexpr const char* kPath = "/ws/v2?fpid=493&device_id=d1&access_key=k3y&service_id=1234&ticket=t1ck3t";

  ClientConfig config{-1, 1, 1, 100};  // what the good answer hands out

 private:
  void onFrame(const ReceivedFrame& f) {
    pb::Frame d = decode(f.data);
    bool answer = false;
    std::string payload;
    {
      std::lock_guard lock(mu_);
      answer = pong_;
      payload = pong_payload_;
    }
    if (d.method() != kMethodControl || HeaderValue(d, "type") != "ping" || !answer) return;
    pb::Frame pong;
    pong.set_seqid(0);
    pong.set_logid(0);
    pong.set_service(d.service());
    pong.set_method(kMethodControl);
    addHeader(pong, "type", "pong");
    if (!payload.empty()) pong.set_payload(payload);
    ws.Send(pong.SerializeAsString(), true);
  }

  mutable std::mutex mu_;
  std::deque<HTTPResponse> script_;
  std::function<void(int)> on_post_;
  std::vector<PostCall> calls_;
  bool pong_ = true;
  std::string pong_payload_;

 public:
  // Last, so it goes first: its I/O thread, which runs onFrame, has ended
  // before the state onFrame reads is destroyed.
  FakeAgentService ws;
};

// A client running Start on a thread of the test; stopped at the end.
class Running {
 public:
  Running(FakeLark& lark, std::shared_ptr<RecordingHandler> h, base::Context ctx = {})
      : client_(options(lark, std::move(h))) {
    done_ = std::async(std::launch::async, [this, ctx] { return client_.Start(ctx); });
  }
  ~Running() {
    client_.Stop();
    if (done_.valid()) done_.wait();
  }

  Client& client() { return client_; }
  // Start's result, waited for within the wait limit.
  std::optional<base::Result<>> Result() {
    if (done_.wait_for(base::testing::kWaitLimit) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  static Options options(FakeLark& lark, std::shared_ptr<RecordingHandler> h) {
    Options o;
    o.Domain = "https://open.example";
    o.AppID = "cli_a";
    o.AppSecret = "s3cr3t";
    o.Post = lark.Post();
    o.Handler = std::move(h);
    o.Second = kSecond;
    o.Config = lark.config;  // also the settings of the attempts before the first answer
    return o;
  }

  Client client_;
  std::future<base::Result<>> done_;
};

TEST(LarkWSTest, BootstrapThenPingOfTheServiceWithSecretsKeptOutOfLogs) {
  base::ScopedCaptureLogger logs;
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(Eventually([&] { return h->Ready() == 1 && lark.Pings() >= 1; }));

  const auto calls = lark.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "https://open.example/callback/ws/endpoint");
  EXPECT_EQ(calls[0].headers, (HTTPHeaders{{"Content-Type", "application/json"}, {"locale", "zh"}}));
  EXPECT_EQ(base::ParseJSON(calls[0].body).value(),
            base::ParseJSON(R"({"AppID":"cli_a","AppSecret":"s3cr3t"})").value());
  const Seen seen = lark.ws.Snapshot();
  EXPECT_EQ(seen.targets, std::vector<std::string>{FakeLark::kPath});
  ASSERT_FALSE(seen.frames.empty());
  EXPECT_TRUE(seen.frames[0].binary);
  EXPECT_EQ(seen.frames[0].data, EncodePing(1234));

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
  ASSERT_TRUE(lark.ws.WaitFor([](const Seen& s) { return s.upgraded == 1; }));

  const std::string& p = kReceiveEvent;
  const std::size_t third = p.size() / 3;
  const std::string parts[] = {p.substr(0, third), p.substr(third, third), p.substr(2 * third)};
  lark.ws.Send(dataFrame(7, "event", parts[2], "m1", 3, 2), true);
  lark.ws.Send(dataFrame(8, "event", "garbage", "m1", 3, 3), true);
  pb::Frame bad_sum = decode(dataFrame(12, "event", "garbage", "m1", 3, 0));
  bad_sum.mutable_headers(2)->set_value("3x");  // "sum"
  lark.ws.Send(bad_sum.SerializeAsString(), true);
  lark.ws.Send(dataFrame(9, "event", parts[0], "m1", 3, 0), true);
  lark.ws.Send(dataFrame(10, "event", parts[1], "m1", 3, 1), true);
  // A later whole event marks the end of what the client answers.
  lark.ws.Send(dataFrame(11, "event", envelope("im.message.message_read_v1")), true);
  ASSERT_TRUE(lark.WaitAcks(2));

  const auto acks = lark.Acks();
  ASSERT_EQ(acks.size(), 2u);
  const pb::Frame sent = decode(dataFrame(10, "event", parts[1], "m1", 3, 1));
  const pb::Frame& ack = acks[0];
  EXPECT_EQ(ack.seqid(), 10u);
  EXPECT_EQ(ack.logid(), 1000u);
  EXPECT_EQ(ack.service(), 1234);
  EXPECT_EQ(ack.method(), kMethodData);
  ASSERT_EQ(ack.headers_size(), sent.headers_size() + 1);
  for (int i = 0; i < sent.headers_size(); ++i) {
    EXPECT_EQ(ack.headers(i).key(), sent.headers(i).key());
    EXPECT_EQ(ack.headers(i).value(), sent.headers(i).value());
  }
  EXPECT_EQ(ack.headers(sent.headers_size()).key(), "biz_rt");
  EXPECT_GE(std::stoll(ack.headers(sent.headers_size()).value()), 0);
  EXPECT_EQ(ack.payload(), R"({"code":200})");
  EXPECT_EQ(acks[1].seqid(), 11u);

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
  EXPECT_EQ(ev.Raw, kReceiveEvent);
}

TEST(LarkWSTest, AckCodeByHandler) {
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(lark.ws.WaitFor([](const Seen& s) { return s.upgraded == 1; }));
  struct Case {
    std::string type;
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"event", envelope("im.message.message_read_v1"), R"({"code":200})"},  // the no-op
      {"event", envelope("contact.user.created_v3"), R"({"code":500})"},     // no handler
      {"card", R"({"action":{}})", R"({"code":500})"},                       // no card handler
      {"event", "{not json", R"({"code":500})"},
      {"event", kReceiveEvent, R"({"code":200})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) lark.ws.Send(dataFrame(i + 1, cases[i].type, cases[i].payload), true);
  ASSERT_TRUE(lark.WaitAcks(cases.size()));
  const auto acks = lark.Acks();
  ASSERT_EQ(acks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(acks[i].seqid(), i + 1);
    EXPECT_EQ(acks[i].payload(), cases[i].want) << cases[i].payload;
  }
  ASSERT_TRUE(Eventually([&] { return h->Events().size() == 1; }));
  EXPECT_EQ(h->Events()[0].MessageID, "om_1");
}

// The platform re-pushes an unacked event after 3 s, so the ack cannot
// wait for the handler.
TEST(LarkWSTest, AckGoesOutWhileTheHandlerBlocks) {
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  h->SetGate(true);
  Running run(lark, h);
  ASSERT_TRUE(lark.ws.WaitFor([](const Seen& s) { return s.upgraded == 1; }));
  lark.ws.Send(dataFrame(1, "event", kReceiveEvent), true);
  ASSERT_TRUE(Eventually([&] { return h->InHandler(); }));
  ASSERT_TRUE(lark.WaitAcks(1));
  EXPECT_TRUE(h->InHandler());
  EXPECT_EQ(lark.Acks()[0].payload(), R"({"code":200})");
  h->SetGate(false);
}

TEST(LarkWSTest, PongConfigChangesThePingInterval) {
  FakeLark lark;
  lark.config.PingInterval = 1000;  // one ping, then the next only after 10 s
  lark.SetPong(true, R"({"PingInterval":10,"ReconnectCount":-1})");
  auto h = std::make_shared<RecordingHandler>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Running run(lark, h, ctx);
  ASSERT_TRUE(Eventually([&] { return lark.Pings() >= 5; }));

  // A cancelled context closes like Stop, and Start gives its error.
  cancel();
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), base::ErrorCode::kCanceled);
  EXPECT_TRUE(lark.ws.WaitFor([](const Seen& s) { return !s.close_codes.empty() && s.close_codes.back() == 1000; }));
}

TEST(LarkWSTest, ThreePingIntervalsOfSilenceLoseTheConnection) {
  base::ScopedCaptureLogger logs;
  FakeLark lark;
  lark.config.PingInterval = 2;
  lark.SetPong(false);
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(lark.ws.WaitFor([](const Seen& s) { return s.upgraded >= 2; }));
  EXPECT_GE(lark.Posts(), 2);
  EXPECT_GE(h->Disconnected(), 1);
  EXPECT_TRUE(base::testing::WaitForLog(logs.sink(), "larkws: no frame for three ping intervals, connection lost"));
}

TEST(LarkWSTest, PlainCloseReconnectsThroughAFreshBootstrapAndStopClosesNormally) {
  FakeLark lark;
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(Eventually([&] { return lark.Pings() == 1; }));
  lark.ws.Close(1000);
  ASSERT_TRUE(lark.ws.WaitFor([](const Seen& s) { return s.upgraded == 2; }));
  EXPECT_EQ(lark.Posts(), 2);
  ASSERT_TRUE(Eventually([&] { return h->Reconnected() == 1; }));
  EXPECT_EQ(h->Ready(), 1);
  EXPECT_EQ(h->Disconnected(), 1);
  EXPECT_EQ(h->Reconnecting(), 1);

  run.client().Stop();
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << r->error().text();
  EXPECT_TRUE(lark.ws.WaitFor([](const Seen& s) {
    return s.ended == 2 && !s.close_codes.empty() && s.close_codes.back() == 1000;
  })) << "ended "
      << lark.ws.Snapshot().ended << " close codes " << ::testing::PrintToString(lark.ws.Snapshot().close_codes);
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
    lark.ws.SetUpgrade(FakeAgentService::Upgrade::kRefuse);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.status.empty())
      headers = {{"Handshake-Status", c.status}, {"Handshake-Msg", "refused"}, {"Handshake-Autherrcode", c.code}};
    lark.ws.SetRefusal(c.http, headers);
    lark.OnPost([&](int n) {
      if (n == 2) lark.ws.SetUpgrade(FakeAgentService::Upgrade::kAccept);
    });
    auto h = std::make_shared<RecordingHandler>();
    Running run(lark, h);
    if (c.fatal) {
      auto r = run.Result();
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->has_value());
      EXPECT_THAT(r->error().text(), ::testing::HasSubstr("upgrade refused: status=" + std::to_string(c.http)));
      EXPECT_EQ(lark.Posts(), 1);
    } else {
      ASSERT_TRUE(Eventually([&] { return h->Ready() == 1; }));
      EXPECT_EQ(lark.Posts(), 2);
      EXPECT_EQ(h->Errors().size(), 1u);
    }
  }
}

TEST(LarkWSTest, BootstrapAnswersRetriedOrFatal) {
  FakeLark lark;
  lark.Script({
      {200, R"({"code":1,"msg":"system busy"})"},
      {200, R"({"code":1000040343,"msg":"rate limited"})"},
      {502, "bad gateway"},
      {200, R"({"code":0,"data":{"ClientConfig":{"PingInterval":100}}})"},
  });
  auto h = std::make_shared<RecordingHandler>();
  {
    Running run(lark, h);
    ASSERT_TRUE(Eventually([&] { return h->Ready() == 1; }));
    EXPECT_EQ(lark.Posts(), 5);
    EXPECT_THAT(h->Errors(), ::testing::ElementsAre("bootstrap: code=1 msg=system busy",
                                                    "bootstrap: code=1000040343 msg=rate limited",
                                                    "bootstrap: HTTP 502", "bootstrap: answer has no URL"));
  }

  FakeLark fatal;
  fatal.Script({{200, R"({"code":10003,"msg":"invalid app"})"}});
  Running run(fatal, std::make_shared<RecordingHandler>());
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().text(), "bootstrap: code=10003 msg=invalid app");
  EXPECT_EQ(fatal.Posts(), 1);
  EXPECT_EQ(fatal.ws.Snapshot().targets.size(), 0u);
}

TEST(LarkWSTest, ReconnectCountBoundsTheAttempts) {
  FakeLark lark;
  // The first connection hands out ReconnectCount 2; then it drops and the
  // platform answers nothing but 503.
  lark.config.ReconnectCount = 2;
  lark.OnPost([&](int n) {
    if (n == 1) lark.Script(std::vector<HTTPResponse>(10, {503, "down"}));
  });
  auto h = std::make_shared<RecordingHandler>();
  Running run(lark, h);
  ASSERT_TRUE(lark.ws.WaitFor([](const Seen& s) { return s.upgraded == 1; }));
  lark.ws.Drop();
  auto r = run.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().text(), "bootstrap: HTTP 503");
  EXPECT_EQ(lark.Posts(), 3);
}

TEST(LarkWSTest, StopBeforeStartReturnsAtOnce) {
  FakeLark lark;
  Options o;
  o.Post = lark.Post();
  o.Handler = std::make_shared<RecordingHandler>();
  Client c(std::move(o));
  c.Stop();
  EXPECT_TRUE(c.Start(base::Context::Background()).has_value());
  EXPECT_EQ(lark.Posts(), 0);
}

}  // namespace
}  // namespace corvane::larkws
