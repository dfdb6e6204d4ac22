// The whole Lark open platform for tests and benchmarks, on 127.0.0.1: the
// REST side (larkapi's FakeLarkServer, whose routes it serves as they are),
// the long connection's bootstrap route "/callback/ws/endpoint" on the same
// address, and the long connection's WebSocket side (plain ws://).
//
// The bootstrap checks the app id and secret and answers the endpoint of the
// WebSocket side with the platform's ClientConfig; answers scripted by the
// test come first. The WebSocket side answers pings with pongs (the payload
// a ClientConfig of the test's choosing), pushes events whole or in parts,
// refuses upgrades with the platform's Handshake headers, closes or drops;
// it records every frame the client sends, decoded, and the close codes.
//
//   larkbot::testing::FakeLarkPlatform lark;
//   ... a bot over lark.URL() ...
//   lark.WaitConnected();
//   lark.PushEvent({.MessageID = "om_1", .ChatID = "oc_1", .Content = TextContent("hi")});
//   lark.WaitAcks(1);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/gateway/larkapi/fake_lark_server.h"
#include "server/internal/gateway/larkws/client.h"
#include "server/internal/gateway/wsclient/fake_agent_service.h"

namespace corvane::larkbot::testing {

inline constexpr int32_t kServiceID = 1234;
// The endpoint's path and query: the service id and the secrets the client
// must keep out of its logs.
inline constexpr std::string_view kEndpointPath =
    "/ws/v2?fpid=493&device_id=d1&access_key=k3y&service_id=1234&ticket=t1ck3t";

// One bootstrap request as it arrived.
struct BootstrapCall {
  std::string url;
  larkws::HTTPHeaders headers;
  std::string body;
};

// A frame the platform pushes. Every field is written as given.
struct FrameSpec {
  uint64_t SeqID = 0;
  uint64_t LogID = 0;
  int32_t Service = kServiceID;
  int32_t Method = 1;  // 0 control, 1 data
  larkws::HTTPHeaders Headers{};
  std::string Payload{};
};
[[nodiscard]] std::string EncodeFrame(const FrameSpec& f);

// A data frame of `type` ("event", "card") as the platform pushes it: LogID
// SeqID * 100, headers "type", "message_id", "sum", "seq", "trace_id".
[[nodiscard]] std::string DataFrame(uint64_t seq_id, std::string_view type, std::string_view payload,
                                    std::string_view message_id, int sum = 1, int seq = 0);

// A frame the client sent, decoded.
struct SentFrame {
  int conn = 0;                              // index of the connection, from 0 in upgrade order
  std::chrono::steady_clock::time_point At;  // when the platform received it
  std::string raw;                           // the bytes as sent
  uint64_t SeqID = 0;
  uint64_t LogID = 0;
  int32_t Service = 0;
  int32_t Method = 0;
  larkws::HTTPHeaders Headers;
  std::string Payload;
  bool decoded = false;  // false: not a frame at all

  // The value of the first header `key`, "" without one.
  [[nodiscard]] std::string Header(std::string_view key) const;
};

// The fields of an "im.message.receive_v1" event.
struct ReceiveEvent {
  std::string SenderOpenID = "ou_user";
  std::string MessageID{};
  std::string ChatID{};
  std::string ChatType = "p2p";
  std::string MessageType = "text";
  std::string CreateTime{};  // milliseconds since the epoch; empty: now
  std::string Content{};     // the content JSON
  std::vector<larkws::Mention> Mentions{};
};
// The event's envelope JSON, as the platform pushes it.
[[nodiscard]] std::string ReceiveEnvelope(const ReceiveEvent& ev);
// An envelope of another event type with `event` (a JSON object) as its event.
[[nodiscard]] std::string Envelope(std::string_view event_type, std::string_view event = "{}");
// The content JSON of a text message.
[[nodiscard]] std::string TextContent(std::string_view text);
// `t` in milliseconds since the epoch, as create_time is sent.
[[nodiscard]] std::string MillisString(std::chrono::system_clock::time_point t);

class FakeLarkPlatform {
 public:
  explicit FakeLarkPlatform(std::string app_id = "cli_test", std::string app_secret = "secret_test");
  ~FakeLarkPlatform();
  FakeLarkPlatform(const FakeLarkPlatform&) = delete;
  FakeLarkPlatform& operator=(const FakeLarkPlatform&) = delete;

  // The base address of the REST side and of the bootstrap:
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] larkapi::testing::FakeLarkServer& Rest() { return rest_; }
  [[nodiscard]] wsclient::testing::FakeAgentService& WS() { return ws_; }

  // ---- bootstrap

  // What the good answer hands out from now on (by default the platform's
  // defaults).
  void SetClientConfig(larkws::ClientConfig c);
  [[nodiscard]] larkws::ClientConfig GetClientConfig() const;
  // The next bootstrap requests get these answers, in order; then the good
  // one again.
  void ScriptBootstrap(std::vector<larkws::HTTPResponse> answers);
  // Runs on the n-th bootstrap request (from 1), before it is answered.
  void OnBootstrap(std::function<void(int n)> f);
  // The good answer: the endpoint URL and the ClientConfig.
  [[nodiscard]] larkws::HTTPResponse GoodBootstrap() const;
  // "ws://127.0.0.1:<port>" + kEndpointPath.
  [[nodiscard]] std::string EndpointURL() const;
  [[nodiscard]] std::vector<BootstrapCall> BootstrapCalls() const;
  [[nodiscard]] int Bootstraps() const;
  // The bootstrap answered in this process, without HTTP, for a long
  // connection under test on its own; recorded like a request to the route.
  [[nodiscard]] larkws::PostFunc Post();

  // ---- WebSocket side

  // Whether pings get a pong from now on, and its payload ("" none).
  void SetPong(bool answer, std::string payload = "");
  // Upgrades from now on are refused with `http_status` and, when `status`
  // is not empty, the headers Handshake-Status, Handshake-Msg and
  // Handshake-Autherrcode.
  void RefuseUpgrades(int http_status, std::string status = "", std::string code = "", std::string msg = "refused");
  void AcceptUpgrades();
  // Whether `n` connections were upgraded so far.
  bool WaitConnected(int n = 1) const;
  [[nodiscard]] int Connections() const;

  // Pushes the event on the newest connection whole (parts 1) or in
  // `parts` frames sent in the order of `order` (indexes; empty: 0, 1, ...).
  // Returns the SeqID of the last frame sent.
  uint64_t PushEvent(const ReceiveEvent& ev, int parts = 1, std::vector<int> order = {});
  // Pushes `payload` as one frame of `type`.
  uint64_t PushPayload(std::string_view type, std::string_view payload);
  // Pushes frame bytes as they are.
  void PushFrame(std::string raw);
  // Closes the newest connection with a close frame, or drops it without one.
  void Close(uint16_t code = 1000, std::string reason = "");
  void Drop();

  // Every frame the client sent so far, in order.
  [[nodiscard]] std::vector<SentFrame> Sent() const;
  // Data frames (acks) and pings.
  [[nodiscard]] std::vector<SentFrame> Acks() const;
  [[nodiscard]] std::vector<SentFrame> Pings() const;
  bool WaitAcks(std::size_t n) const;
  bool WaitPings(std::size_t n) const;
  // The codes of the close frames the client sent, in order.
  [[nodiscard]] std::vector<int> CloseCodes() const;
  // Whether a close frame with `code` arrives.
  bool WaitClose(int code) const;

 private:
  larkws::HTTPResponse bootstrap(const std::string& url, const larkws::HTTPHeaders& headers, const std::string& body);
  void onFrame(const wsclient::testing::ReceivedFrame& f);
  uint64_t nextSeq();

  const std::string app_id_;
  const std::string app_secret_;
  mutable std::mutex mu_;
  larkws::ClientConfig config_;              // guarded by mu_
  std::deque<larkws::HTTPResponse> script_;  // guarded by mu_
  std::function<void(int)> on_bootstrap_;    // guarded by mu_
  std::vector<BootstrapCall> calls_;         // guarded by mu_
  bool pong_ = true;                         // guarded by mu_
  std::string pong_payload_;                 // guarded by mu_
  uint64_t seq_ = 0;                         // guarded by mu_

  // The servers last, the WebSocket side after the REST side: each calls
  // back into the state above from its own threads, so each must be gone
  // before that state, and the WebSocket side's thread first.
  larkapi::testing::FakeLarkServer rest_;
  wsclient::testing::FakeAgentService ws_;
};

}  // namespace corvane::larkbot::testing
