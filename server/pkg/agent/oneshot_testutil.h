// The fake one-shot program (testdata/fake_oneshot) under the six drivers'
// names, and the output lines each driver reads as text or as a failure.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/pkg/agent/agent.h"
#include "server/pkg/agent/testutil.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"

namespace corvane::agent::testing {

struct OneShotDriver {
  std::string type;
  std::string program;  // the default program name, the fake's link
  std::string label;    // the name in texts
  std::string stderr_prefix;
};

inline const std::vector<OneShotDriver> kOneShotDrivers = {
    {"pi", "pi", "pi", "[pi:stderr] "},
    {"openclaw", "openclaw", "openclaw", "[openclaw:stderr] "},
    {"cursor", "cursor-agent", "cursor-agent", "[cursor:stderr] "},
    {"copilot", "copilot", "copilot", "[copilot:stderr] "},
    {"gemini", "gemini", "gemini", "[gemini:stderr] "},
    {"antigravity", "agy", "agy", "[agy:stderr] "},
};

// One output line that the driver of `type` takes as answer text.
inline std::string TextLine(const std::string& type, const std::string& text) {
  const std::string t = base::WriteJSON(base::Json(text));
  if (type == "pi")
    return R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":)" + t + "}}";
  if (type == "openclaw") return R"({"type":"text","text":)" + t + "}";
  if (type == "cursor") return R"({"type":"text","part":{"text":)" + t + "}}";
  if (type == "copilot") return R"({"type":"assistant.message_delta","data":{"deltaContent":)" + t + "}}";
  if (type == "gemini") return R"({"type":"message","role":"assistant","content":)" + t + "}";
  return text;
}

// Output that fails the run with "boom" (Cursor: only sets the error;
// Antigravity: plain text), and sends a message first.
inline std::string FailingLine(const std::string& type) {
  if (type == "pi") return R"({"type":"error","message":"boom"})";
  if (type == "openclaw") return R"({"type":"error","text":"boom"})";
  if (type == "cursor") return R"({"type":"error","error":"boom"})";
  if (type == "copilot") return R"({"type":"session.error","data":{"message":"boom"}})";
  if (type == "gemini")
    return "{\"type\":\"error\",\"message\":\"boom\"}\n"
           R"({"type":"result","status":"error","error":{"message":"boom"}})";
  return "boom";
}

// A temporary directory holding the fake under every name; the fake reads
// what to do from files there. HOME points there too (Pi's session files).
class OneShotFake : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const OneShotDriver& d : kOneShotDrivers) {
      ASSERT_EQ(::symlink(FAKE_ONESHOT, dir_.At(d.program).c_str()), 0);
    }
    env_.Set("HOME", dir_.path());
  }

  BackendPtr Make(const OneShotDriver& d, std::map<std::string, std::string> env = {}) {
    Config cfg;
    cfg.ExecutablePath = dir_.At(d.program);
    cfg.Env = std::move(env);
    cfg.Logger = base::Logger(log_);
    cfg.Stop = stop_;
    auto b = New(d.type, std::move(cfg));
    EXPECT_TRUE(b.has_value());
    return b ? *b : nullptr;
  }

  Drained Run(const OneShotDriver& d, const std::string& prompt, ExecOptions opts = {},
              std::map<std::string, std::string> env = {}) {
    auto s = Make(d, std::move(env))->Execute(base::Context::Background(), prompt, std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (!s) return {};
    Drained r = Drain(*s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.result.has_value());
    return r;
  }

  static const OneShotDriver& Of(const std::string& type) {
    for (const OneShotDriver& d : kOneShotDrivers) {
      if (d.type == type) return d;
    }
    return kOneShotDrivers.front();
  }

  [[nodiscard]] int StartedPid(const OneShotDriver& d) const {
    auto started = log_->Find(d.label + " started");
    return started.empty() ? -1 : std::stoi(base::AttrText(started.back(), "pid"));
  }

  // The last run's arguments.
  [[nodiscard]] std::vector<std::string> Argv() const {
    std::vector<std::string> out;
    const std::string raw = dir_.Read("argv");
    std::size_t from = 0;
    for (std::size_t nul = raw.find('\0'); nul != std::string::npos; nul = raw.find('\0', from)) {
      out.push_back(raw.substr(from, nul - from));
      from = nul + 1;
    }
    return out;
  }

  TempDir dir_;
  ScopedEnv env_;
  StopPlan stop_;
  std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
};

}  // namespace corvane::agent::testing
