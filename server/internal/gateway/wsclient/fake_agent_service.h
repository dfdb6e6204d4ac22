// A scriptable agent service for the client's tests: a Beast WebSocket
// server on 127.0.0.1 (port 0) with its own I/O thread.
//
// It records the request target and headers of every upgrade request and
// every frame it receives with its arrival time; it sends frames (text or
// binary), closes with a code or drops the TCP connection without a close
// frame on the newest connection (or a chosen one); and it can refuse
// upgrades (with a status and headers of the test's choosing), leave upgrade
// requests unanswered, or stop reading (so that it never answers pings). The
// Lark long connection's tests use it as the platform's WebSocket side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/pkg/base/testing/wait.h"

namespace corvane::wsclient::testing {

struct ReceivedFrame {
  int conn = 0;  // index of the connection, from 0 in upgrade order
  std::string data;
  bool binary = false;
  std::chrono::steady_clock::time_point at;
};

// What the service has seen so far.
struct Seen {
  std::vector<std::string> targets;  // of every upgrade request, refused ones included
  // The header fields of every upgrade request, in the order of `targets`.
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;
  std::vector<ReceivedFrame> frames;
  std::vector<int> close_codes;  // of close frames received from the client
  std::vector<std::string> close_reasons;
  int pings = 0;
  int upgraded = 0;                       // connections upgraded; Send, Close and Drop reach the last one
  int ended = 0;                          // upgraded connections whose read side has ended
  std::vector<std::string> server_names;  // SNI of every TLS handshake ("" without)

  // Data of the frames of connection `conn`, in arrival order.
  [[nodiscard]] std::vector<std::string> FramesOf(int conn) const;
};

// A certificate and its key, PEM encoded.
struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};
// A self-signed certificate for the given subject alternative names
// ("DNS:localhost", "IP:127.0.0.1").
[[nodiscard]] CertPair MakeSelfSignedCert(const std::string& san);

class FakeAgentService {
 public:
  enum class Upgrade { kAccept, kRefuse, kHang };

  // Plain WebSocket, or TLS with `tls` when given.
  explicit FakeAgentService(const CertPair* tls = nullptr);
  ~FakeAgentService();
  FakeAgentService(const FakeAgentService&) = delete;
  FakeAgentService& operator=(const FakeAgentService&) = delete;

  [[nodiscard]] uint16_t Port() const { return port_; }
  // "ws://127.0.0.1:<port><path>" ("wss://" with TLS).
  [[nodiscard]] std::string URL(std::string_view path = "/ws", std::string_view host = "127.0.0.1") const;

  // Behaviour for upgrade requests from now on: accept, refuse (see
  // SetRefusal), or never answer.
  void SetUpgrade(Upgrade u);
  // What a refused upgrade is answered with from now on (by default 503 and
  // no extra headers).
  void SetRefusal(int status, std::vector<std::pair<std::string, std::string>> headers = {});
  // Whether connections upgraded from now on read frames (and so answer
  // pings); a connection that does not read never answers a ping.
  void SetReading(bool read);
  // Every frame received is passed to `f` on the service's thread, which
  // may answer through Send.
  void OnFrame(std::function<void(const ReceivedFrame&)> f);

  // On the newest connection; asked for before the first one is upgraded,
  // on that one once it is.
  void Send(std::string frame, bool binary = false);
  void Close(uint16_t code, std::string reason = "");
  void Drop();
  // On connection `conn` (its index in upgrade order), while it lives.
  void SendTo(int conn, std::string frame, bool binary = false);
  void DropConn(int conn);

  [[nodiscard]] Seen Snapshot() const;
  // Waits until `pred` holds for what was seen; false after `timeout`.
  bool WaitFor(const std::function<bool(const Seen&)>& pred,
               std::chrono::milliseconds timeout = base::testing::kWaitLimit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace corvane::wsclient::testing
