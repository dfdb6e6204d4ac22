/*
 * Plays the server side of the bot's long connection for tests by joining a REST fake and a
 * WebSocket fake behind one object. A bootstrap request, over HTTP or through the Post() function,
 * ends in the same bootstrap() call, which records it and picks the answer; the good answer sends
 * the client to the WebSocket fake. Pushed events are built as JSON, wrapped in protobuf frames
 * and sent there, while incoming frames are decoded afresh from that fake's record whenever a test
 * asks. Settings, script and counters are shared between the test and the servers' callbacks under
 * mu_, which is released before hooks run or frames are sent.
 */
#include "server/internal/gateway/larkbot/fake_lark_platform.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "server/internal/gateway/larkws/frame.pb.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::larkbot::testing {

using base::Json;
using base::testing::Eventually;
using wsclient::testing::FakeAgentService;
using wsclient::testing::ReceivedFrame;
using wsclient::testing::Seen;

namespace {

constexpr std::string_view kBootstrapPath = "/callback/ws/endpoint";

// The connection, time and raw bytes are copied before parsing, so a frame that fails to parse
// still shows where and when it came and what it held; its other fields keep their defaults.
SentFrame decodeSent(const ReceivedFrame& r) {
  SentFrame s;
  s.conn = r.conn;
  s.At = r.at;
  s.raw = r.data;
  larkws::pb::Frame f;
  if (!f.ParseFromString(r.data)) return s;
  s.decoded = true;
  s.SeqID = f.seqid();
  s.LogID = f.logid();
  s.Service = f.service();
  s.Method = f.method();
  for (const auto& h : f.headers()) s.Headers.emplace_back(h.key(), h.value());
  s.Payload = f.payload();
  return s;
}

}  // namespace

std::string EncodeFrame(const FrameSpec& spec) {
  larkws::pb::Frame f;
  f.set_seqid(spec.SeqID);
  f.set_logid(spec.LogID);
  f.set_service(spec.Service);
  f.set_method(spec.Method);
  for (const auto& [key, value] : spec.Headers) {
    larkws::pb::Header* h = f.add_headers();
    h->set_key(key);
    h->set_value(value);
  }
  // An empty payload leaves the field unset instead of setting it to an empty string.
  if (!spec.Payload.empty()) f.set_payload(spec.Payload);
  return f.SerializeAsString();
}

// The "seq" header is the part's index within the message and is independent of seq_id. For
// example, seq_id 7 with sum 3 and seq 1 gives LogID 700, trace_id "tr7", "sum" "3" and "seq" "1".
std::string DataFrame(uint64_t seq_id, std::string_view type, std::string_view payload, std::string_view message_id,
                      int sum, int seq) {
  return EncodeFrame({.SeqID = seq_id,
                      .LogID = seq_id * 100,
                      .Method = 1,
                      .Headers = {{"type", std::string(type)},
                                  {"message_id", std::string(message_id)},
                                  {"sum", std::to_string(sum)},
                                  {"seq", std::to_string(seq)},
                                  {"trace_id", fmt::format("tr{}", seq_id)}},
                      .Payload = std::string(payload)});
}

// The match is exact, case included. A header with an empty value gives the same result as a
// missing one.
std::string SentFrame::Header(std::string_view key) const {
  for (const auto& [k, v] : Headers) {
    if (k == key) return v;
  }
  return "";
}

// The cast truncates, so a time 1.2349 s after the epoch becomes "1234".
std::string MillisString(std::chrono::system_clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Both arguments are spliced in without escaping, so event must already be valid JSON and
// event_type must need no escapes. The event_id is a hash of the event text: within one run,
// identical text gets the same id, even though create_time is taken anew.
std::string Envelope(std::string_view event_type, std::string_view event) {
  return fmt::format(
      R"({{"schema":"2.0","header":{{"event_id":"ev_{}","event_type":"{}","create_time":"{}","token":"","app_id":"cli_test","tenant_key":"tk"}},"event":{}}})",
      std::hash<std::string_view>{}(event), event_type, MillisString(std::chrono::system_clock::now()), event);
}

// With an empty CreateTime the current time becomes part of the event text, so the event_id can
// differ between two calls with the same ev. Set CreateTime to get the same id again.
std::string ReceiveEnvelope(const ReceiveEvent& ev) {
  Json mentions = Json::array();
  for (const larkws::Mention& m : ev.Mentions) {
    // The union id is derived from the open id, so "ou_a" gives "on_ou_a".
    mentions.push_back(Json{{"key", m.Key},
                            {"id", Json{{"open_id", m.OpenID}, {"union_id", "on_" + m.OpenID}}},
                            {"name", "name of " + m.OpenID},
                            {"tenant_key", "tk"}});
  }
  Json message{{"message_id", ev.MessageID},
               {"chat_id", ev.ChatID},
               {"chat_type", ev.ChatType},
               {"message_type", ev.MessageType},
               {"create_time", ev.CreateTime.empty() ? MillisString(std::chrono::system_clock::now()) : ev.CreateTime},
               {"update_time", ev.CreateTime},
               {"content", ev.Content}};
  // The key is left out altogether when there are no mentions, rather than sent as an empty array.
  if (!ev.Mentions.empty()) message["mentions"] = std::move(mentions);
  Json event{{"sender", Json{{"sender_id", Json{{"open_id", ev.SenderOpenID}, {"union_id", "on_" + ev.SenderOpenID}}},
                             {"sender_type", "user"},
                             {"tenant_key", "tk"}}},
             {"message", std::move(message)}};
  return Envelope("im.message.receive_v1", base::WriteJSON(event));
}

std::string TextContent(std::string_view text) { return base::WriteJSON(Json{{"text", std::string(text)}}); }

FakeLarkPlatform::FakeLarkPlatform(std::string app_id, std::string app_secret)
    : app_id_(std::move(app_id)), app_secret_(std::move(app_secret)), rest_(app_id_, app_secret_) {
  // The base address is put before the path so that the recorded call holds a full URL.
  rest_.SetRoute(std::string(kBootstrapPath), [this](const larkapi::testing::Call& c) {
    larkws::HTTPResponse res = bootstrap(URL() + c.path, c.headers, c.body);
    return larkapi::testing::RawAnswer{.status = res.Status, .body = res.Body};
  });
  ws_.OnFrame([this](const ReceivedFrame& f) { onFrame(f); });
}

FakeLarkPlatform::~FakeLarkPlatform() = default;

std::string FakeLarkPlatform::URL() const { return rest_.URL(); }

void FakeLarkPlatform::SetClientConfig(larkws::ClientConfig c) {
  std::lock_guard lock(mu_);
  config_ = c;
}

larkws::ClientConfig FakeLarkPlatform::GetClientConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

void FakeLarkPlatform::ScriptBootstrap(std::vector<larkws::HTTPResponse> answers) {
  std::lock_guard lock(mu_);
  // This replaces answers still waiting from an earlier script; it doesn't append to them.
  script_.assign(answers.begin(), answers.end());
}

void FakeLarkPlatform::OnBootstrap(std::function<void(int)> f) {
  std::lock_guard lock(mu_);
  on_bootstrap_ = std::move(f);
}

std::string FakeLarkPlatform::EndpointURL() const { return ws_.URL(kEndpointPath); }

// Takes mu_ through GetClientConfig(), so it must be called without the lock held.
larkws::HTTPResponse FakeLarkPlatform::GoodBootstrap() const {
  const larkws::ClientConfig c = GetClientConfig();
  const Json body{{"code", 0},
                  {"msg", "ok"},
                  {"data", Json{{"URL", EndpointURL()},
                                {"ClientConfig", Json{{"ReconnectCount", c.ReconnectCount},
                                                      {"ReconnectInterval", c.ReconnectInterval},
                                                      {"ReconnectNonce", c.ReconnectNonce},
                                                      {"PingInterval", c.PingInterval}}}}}};
  return {200, base::WriteJSON(body)};
}

// Recording, numbering and taking the scripted answer happen under one lock, so concurrent
// requests get distinct numbers and distinct answers. A scripted answer skips the credential
// check.
larkws::HTTPResponse FakeLarkPlatform::bootstrap(const std::string& url, const larkws::HTTPHeaders& headers,
                                                 const std::string& body) {
  std::function<void(int)> hook;
  std::optional<larkws::HTTPResponse> scripted;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({url, headers, body});
    n = static_cast<int>(calls_.size());
    hook = on_bootstrap_;
    if (!script_.empty()) {
      scripted = std::move(script_.front());
      script_.pop_front();
    }
  }
  // Runs unlocked, so the hook may call this object's setters without deadlock. A
  // SetClientConfig() here still shapes this request's good answer, but a ScriptBootstrap() only
  // affects later requests, as this one has already taken its answer.
  if (hook) hook(n);
  if (scripted) return *scripted;
  auto parsed = base::ParseJSON(body);
  if (!parsed || base::GetString(*parsed, "AppID") != app_id_ || base::GetString(*parsed, "AppSecret") != app_secret_) {
    // The refusal travels in the body's code with HTTP status 200. A body that doesn't parse ends
    // here too, like wrong credentials.
    return {200, R"({"code":10003,"msg":"invalid app_id or app_secret","data":{}})"};
  }
  return GoodBootstrap();
}

std::vector<BootstrapCall> FakeLarkPlatform::BootstrapCalls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeLarkPlatform::Bootstraps() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(calls_.size());
}

// The function captures this, so it must not be called after the platform is destroyed. It ignores
// the context, and even a refusal comes back as a response, not as an error result.
larkws::PostFunc FakeLarkPlatform::Post() {
  return
      [this](const base::Context&, const std::string& url, const larkws::HTTPHeaders& headers,
             const std::string& body) -> base::Result<larkws::HTTPResponse> { return bootstrap(url, headers, body); };
}

void FakeLarkPlatform::SetPong(bool answer, std::string payload) {
  std::lock_guard lock(mu_);
  pong_ = answer;
  pong_payload_ = std::move(payload);
}

void FakeLarkPlatform::RefuseUpgrades(int http_status, std::string status, std::string code, std::string msg) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a status, code and msg are dropped too, and the refusal carries the HTTP status alone.
  if (!status.empty()) {
    headers = {{"Handshake-Status", std::move(status)},
               {"Handshake-Msg", std::move(msg)},
               {"Handshake-Autherrcode", std::move(code)}};
  }
  // The refusal is set before the mode is switched, so an upgrade arriving in between can't be
  // refused with an earlier status.
  ws_.SetRefusal(http_status, std::move(headers));
  ws_.SetUpgrade(FakeAgentService::Upgrade::kRefuse);
}

void FakeLarkPlatform::AcceptUpgrades() { ws_.SetUpgrade(FakeAgentService::Upgrade::kAccept); }

bool FakeLarkPlatform::WaitConnected(int n) const {
  return ws_.WaitFor([n](const Seen& s) { return s.upgraded >= n; });
}

int FakeLarkPlatform::Connections() const { return ws_.Snapshot().upgraded; }

// Numbers start at 1 and are shared by PushEvent() and PushPayload(); frames given to PushFrame()
// take none.
uint64_t FakeLarkPlatform::nextSeq() {
  std::lock_guard lock(mu_);
  return ++seq_;
}

// The parts share one message_id and sum, while each frame has its own SeqID. As sum stays at
// parts whatever order holds, an order of {0, 0} with parts 2 sends the first part twice and never
// the second. With parts at 1 or below, order is ignored.
uint64_t FakeLarkPlatform::PushEvent(const ReceiveEvent& ev, int parts, std::vector<int> order) {
  const std::string payload = ReceiveEnvelope(ev);
  const std::string id = "msg_" + ev.MessageID;
  if (parts <= 1) {
    const uint64_t seq = nextSeq();
    ws_.Send(DataFrame(seq, "event", payload, id), true);
    return seq;
  }
  if (order.empty()) {
    order.resize(static_cast<std::size_t>(parts));
    std::iota(order.begin(), order.end(), 0);
  }
  // Rounded up so that the parts cover the whole payload: 10 bytes in 4 parts gives size 3 and
  // parts of 3, 3, 3 and 1 bytes.
  const std::size_t size = (payload.size() + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
  uint64_t seq = 0;
  for (int i : order) {
    // Capped because substr throws when the start is past the end. With 5 bytes in 4 parts the
    // size is 2, and index 3 would start at 6; the cap makes it 5, which yields an empty last
    // part.
    const std::size_t at = std::min(payload.size(), static_cast<std::size_t>(i) * size);
    seq = nextSeq();
    ws_.Send(DataFrame(seq, "event", std::string_view(payload).substr(at, size), id, parts, i), true);
  }
  return seq;
}

uint64_t FakeLarkPlatform::PushPayload(std::string_view type, std::string_view payload) {
  const uint64_t seq = nextSeq();
  // The message id comes from the sequence number, so pushing the same payload twice gives two
  // different messages.
  ws_.Send(DataFrame(seq, type, payload, fmt::format("msg_{}", seq)), true);
  return seq;
}

void FakeLarkPlatform::PushFrame(std::string raw) { ws_.Send(std::move(raw), true); }

void FakeLarkPlatform::Close(uint16_t code, std::string reason) { ws_.Close(code, std::move(reason)); }

void FakeLarkPlatform::Drop() { ws_.Drop(); }

std::vector<SentFrame> FakeLarkPlatform::Sent() const {
  std::vector<SentFrame> out;
  for (const ReceivedFrame& f : ws_.Snapshot().frames) out.push_back(decodeSent(f));
  return out;
}

std::vector<SentFrame> FakeLarkPlatform::Acks() const {
  std::vector<SentFrame> out;
  // Sent() returns a fresh vector, so moving frames out of it leaves the record intact. Any data
  // frame counts as an ack; its payload and SeqID aren't compared with what was pushed.
  for (SentFrame& f : Sent()) {
    if (f.decoded && f.Method == 1) out.push_back(std::move(f));
  }
  return out;
}

std::vector<SentFrame> FakeLarkPlatform::Pings() const {
  std::vector<SentFrame> out;
  for (SentFrame& f : Sent()) {
    if (f.decoded && f.Method == 0 && f.Header("type") == "ping") out.push_back(std::move(f));
  }
  return out;
}

// The count runs over all acks so far, not those since the last wait, so a test that waits twice
// must raise n.
bool FakeLarkPlatform::WaitAcks(std::size_t n) const {
  return Eventually([&] { return Acks().size() >= n; });
}

bool FakeLarkPlatform::WaitPings(std::size_t n) const {
  return Eventually([&] { return Pings().size() >= n; });
}

std::vector<int> FakeLarkPlatform::CloseCodes() const { return ws_.Snapshot().close_codes; }

bool FakeLarkPlatform::WaitClose(int code) const {
  return ws_.WaitFor([code](const Seen& s) {
    // A matching code that arrived before the call counts as well.
    return std::find(s.close_codes.begin(), s.close_codes.end(), code) != s.close_codes.end();
  });
}

void FakeLarkPlatform::onFrame(const ReceivedFrame& r) {
  const SentFrame f = decodeSent(r);
  bool answer = false;
  std::string payload;
  {
    // The settings are copied under the lock so that the pong can be sent without holding it.
    std::lock_guard lock(mu_);
    answer = pong_;
    payload = pong_payload_;
  }
  if (!f.decoded || f.Method != 0 || f.Header("type") != "ping" || !answer) return;
  // The pong goes to the connection the ping came from, which need not be the newest one, and
  // repeats the ping's service id. Its SeqID and LogID stay 0.
  ws_.SendTo(r.conn,
             EncodeFrame({.Service = f.Service, .Method = 0, .Headers = {{"type", "pong"}}, .Payload = payload}), true);
}

}  // namespace corvane::larkbot::testing
