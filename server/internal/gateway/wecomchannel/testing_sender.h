// A Sender that records every call, for the messenger's and dispatcher's
// tests; each call can fail or wait as a test scripts it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/gateway/wecomchannel/client.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::wecomchannel::testing {

struct Call {
  std::string kind;  // "stream", "markdown", "welcome", "send"
  std::string req_id;
  std::string stream_id;
  std::string content;
  bool finish = false;
  std::string chat_id;
  int64_t chat_type = 0;
};

class RecordingSender final : public Sender {
 public:
  // Runs inside each call before it is answered (may block); returning an
  // error fails the call.
  std::function<base::Result<>(const Call&)> hook;

  base::Result<> RespondMarkdown(std::string_view req_id, std::string_view content) override {
    return record({"markdown", std::string(req_id), "", std::string(content), false, "", 0});
  }
  base::Result<> RespondStream(std::string_view req_id, std::string_view stream_id, std::string_view content,
                               bool finish) override {
    return record({"stream", std::string(req_id), std::string(stream_id), std::string(content), finish, "", 0});
  }
  base::Result<> RespondWelcome(std::string_view req_id, std::string_view text) override {
    return record({"welcome", std::string(req_id), "", std::string(text), false, "", 0});
  }
  base::Result<> SendMarkdown(std::string_view chat_id, int64_t chat_type, std::string_view content) override {
    return record({"send", "", "", std::string(content), false, std::string(chat_id), chat_type});
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Stream frames as "content|finish" texts ("|F" for a finishing frame).
  std::vector<std::string> Streams() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) {
      if (c.kind == "stream") out.push_back(c.content + (c.finish ? "|F" : ""));
    }
    return out;
  }
  bool WaitForCalls(std::size_t n) const {
    return base::testing::Eventually([&] { return Calls().size() >= n; });
  }
  // Two stream frames of one request id in flight at once.
  bool Overlapped() const { return overlapped_.load(); }

 private:
  base::Result<> record(Call c) {
    const bool stream = c.kind == "stream";
    if (stream && in_flight_.fetch_add(1) > 0) overlapped_ = true;
    base::Result<> r;
    if (hook) r = hook(c);
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
    if (stream) in_flight_.fetch_sub(1);
    return r;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<bool> overlapped_{false};
};

}  // namespace corvane::wecomchannel::testing
