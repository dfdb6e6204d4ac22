// A scriptable WeCom long-connection service for tests and benchmarks, on
// 127.0.0.1 (port 0), over the agent service's Beast fake.
//
// It answers every command on the connection that sent it with an
// acknowledgement: errcode 0 by default, a scripted sequence of errcodes
// per request id, a fixed errcode per command, after a delay, or never.
// It pushes callbacks, drops connections, records every frame with its
// connection and the Origin of every opening, and flags two frames
// outstanding at once under one request id.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/gateway/wsclient/fake_agent_service.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/timer.h"

namespace corvane::wecomchannel::testing {

struct Frame {
  int conn = 0;
  std::string cmd;
  std::string req_id;
  base::Json body;  // null when there is none
  std::string raw;
  std::chrono::steady_clock::time_point at;
};

class FakeWecomServer {
 public:
  FakeWecomServer();
  ~FakeWecomServer();
  FakeWecomServer(const FakeWecomServer&) = delete;
  FakeWecomServer& operator=(const FakeWecomServer&) = delete;

  // "ws://127.0.0.1:<port>/".
  [[nodiscard]] std::string URL() const;

  // Every frame of `cmd` is answered with `errcode` (and `errmsg`).
  void SetErrcode(const std::string& cmd, int64_t errcode, std::string errmsg = "");
  // The next frames under `req_id` get these errcodes, one each, then 0.
  void ScriptErrcodes(const std::string& req_id, std::vector<int64_t> codes);
  // Frames of `cmd` are answered after `delay`, or never.
  void SetDelay(const std::string& cmd, std::chrono::nanoseconds delay);
  void SetSilent(const std::string& cmd, bool silent);
  // Whether upgrades are accepted (else HTTP 503).
  void SetRefuseUpgrades(bool refuse);

  // A callback on the newest connection.
  void PushMessage(const std::string& req_id, const base::Json& body);
  void PushEvent(const std::string& req_id, const base::Json& body);
  void PushRaw(std::string frame);
  void DropNewest();

  [[nodiscard]] std::vector<Frame> Frames() const;
  [[nodiscard]] std::vector<Frame> FramesOf(const std::string& cmd) const;
  // Stream frames (aibot_respond_msg with a stream body) under `req_id`.
  [[nodiscard]] std::vector<Frame> StreamFrames(const std::string& req_id) const;
  [[nodiscard]] int Connections() const;
  [[nodiscard]] std::vector<std::string> Origins() const;
  // Whether a frame came under a request id whose earlier frame was still
  // unanswered.
  [[nodiscard]] bool SawTwoOutstanding() const;

  // When the finishing stream frame under `req_id` arrived, if it did.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> FinishedAt(const std::string& req_id) const;
  // Waits for the finishing stream frame under `req_id`.
  bool WaitForFinish(const std::string& req_id, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Waits until `pred` holds for the frames seen; false after `limit`. The
  // predicate runs under the server's lock: it must not call the server.
  bool WaitFor(const std::function<bool(const std::vector<Frame>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool WaitForConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void onFrame(const wsclient::testing::ReceivedFrame& f);
  void answer(int conn, const std::string& req_id, int64_t errcode, const std::string& errmsg);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::condition_variable finish_cv_;                              // a finishing stream frame arrived
  std::vector<Frame> frames_;                                              // guarded by mu_
  std::map<std::string, std::pair<int64_t, std::string>> errcodes_;        // guarded by mu_
  std::map<std::string, std::deque<int64_t>> scripts_;                     // guarded by mu_
  std::map<std::string, std::chrono::nanoseconds> delays_;                 // guarded by mu_
  std::set<std::string> silent_;                                           // guarded by mu_
  std::set<std::string> outstanding_;                                      // guarded by mu_
  bool saw_two_outstanding_ = false;                                       // guarded by mu_
  std::vector<base::Timer> timers_;                                        // guarded by mu_: delayed answers
  std::map<std::string, std::chrono::steady_clock::time_point> finished_;  // guarded by mu_
  // Last, so it goes first: its I/O thread, which runs onFrame, has ended
  // before the state onFrame writes is destroyed.
  wsclient::testing::FakeAgentService service_;
};

}  // namespace corvane::wecomchannel::testing
