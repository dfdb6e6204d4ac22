// The messenger tests' fixture: the fake platform, the real client over it,
// a store in a fresh directory, and readers of what the platform received.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/gateway/backend/mock.h"
#include "server/internal/gateway/larkapi/fake_lark_server.h"
#include "server/internal/gateway/larkchannel/sender.h"
#include "server/internal/gateway/larkchannel/store.h"
#include "server/internal/gateway/runmanager/manager.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/testing/temp_dir.h"
#include "server/pkg/base/testing/wait.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::larkchannel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larkapi::testing::Call;
using larkapi::testing::FakeLarkServer;
using larkapi::testing::Refusal;

// This value is both the client's app secret and the text the log search in
// AnAccessTokenRefusalIsLoggedAsSuchAndNoSecretIsLogged looks for, so it has to stay distinctive
// enough not to turn up in an ordinary log line.
inline constexpr const char* kSecret = "very-secret-app-secret";
inline constexpr auto kLong = std::chrono::hours(1);  // a throttle whose timer never fires in a test

// Sets the type and content only; a test that needs a session id, tool name or tool output adds it
// to the returned payload.
inline pb::RunMessagePayload message(const std::string& type, const std::string& content) {
  pb::RunMessagePayload p;
  p.mutable_message()->set_type(type);
  p.mutable_message()->set_content(content);
  return p;
}

// The error field stays empty, so a failed result built here makes logTerminalError return without
// a line.
inline pb::RunResultPayload result(const std::string& status, const std::string& output) {
  pb::RunResultPayload p;
  p.set_run_id("r1");
  p.mutable_result()->set_status(status);
  p.mutable_result()->set_output(output);
  return p;
}

inline pb::ErrorPayload errorPayload(const std::string& code) {
  pb::ErrorPayload e;
  e.set_run_id("r1");
  e.set_code(code);
  e.set_message("no backend");
  return e;
}

// The markdown of a card text.
inline std::string markdownOf(const std::string& card) {
  auto parsed = base::ParseJSON(card);
  // Text that does not parse gives a marker instead of an exception, so a broken card shows up as
  // a readable mismatch in the comparison.
  if (!parsed) return "<not json>";
  return (*parsed)["body"]["elements"][0]["content"].get<std::string>();
}

// Gives each test its own fake platform, store directory and terminal counter. The constructor
// body runs after the member initializers, so `dir` and `client` are ready when the store and the
// sender are built from them.
class MessengerFixture : public ::testing::Test {
 protected:
  MessengerFixture() {
    store = *NewFileStore(dir);
    sender = NewAPISender(client);
  }

  std::function<void()> onTerminal() {
    // The callback holds a bare pointer to the fixture, so a messenger must not end a run after
    // the test object is gone.
    return [this] { ++terminals; };
  }
  // One mock-backend run through the run manager, to its end.
  void runMock(const runmanager::MessengerPtr& m, const std::string& run_id) {
    auto router = std::make_shared<router::Router>();
    router->Add("mock-agent", std::make_shared<backend::MockBackend>("mock-agent"));
    runmanager::Manager manager(router, trace::Reporter());
    pb::RunDispatchPayload d;
    d.set_run_id(run_id);
    d.set_agent_type("mock-agent");
    manager.Start(d, m, runmanager::kSourceLark);
    // The counter is not reset between runs, so this wait fits only the first reply a test brings
    // to its end.
    EXPECT_TRUE(base::testing::Eventually([&] { return terminals.load() == 1; }));
    // The terminal callback fires inside SendRunResult, before the run has returned; waiting for
    // idle lets the run finish before the local manager and router go away.
    EXPECT_TRUE(manager.WaitIdle(std::chrono::seconds(10)));
  }
  // A file that does not exist reads as an empty string, so a missing binding fails the caller's
  // search, not this helper.
  [[nodiscard]] std::string bindingsFile() const {
    std::ifstream in(dir + "/bindings.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Interactive cards created, as their markdown.
  std::vector<std::string> created() const {
    std::vector<std::string> out;
    for (const Call& c : fake.CallsTo("POST", "/open-apis/im/v1/messages")) {
      // Cards and posts are created at the same path; only msg_type tells them apart, and posts()
      // filters the other way.
      if (base::GetString(c.json, "msg_type") == "interactive")
        out.push_back(markdownOf(base::GetString(c.json, "content")));
    }
    return out;
  }
  // Replaces, as "<message id>|<markdown>".
  std::vector<std::string> patches() const {
    std::vector<std::string> out;
    for (const Call& c : fake.CallsTo("PATCH", "/open-apis/im/v1/messages/")) {
      // The last path segment is the id of the replaced message, which lets a test check which
      // card a replace went to.
      out.push_back(c.segments.back() + "|" + markdownOf(base::GetString(c.json, "content")));
    }
    return out;
  }
  // Post texts.
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const Call& c : fake.CallsTo("POST", "/open-apis/im/v1/messages")) {
      if (base::GetString(c.json, "msg_type") != "post") continue;
      // The content field is itself a JSON text inside the JSON body, so it takes a second parse.
      auto content = base::ParseJSON(base::GetString(c.json, "content"));
      out.push_back((*content)["zh_cn"]["content"][0][0]["text"].get<std::string>());
    }
    return out;
  }
  void refuseCards() {
    fake.SetScript([](const Call& c) -> std::optional<Refusal> {
      const bool card_create = c.method == "POST" && c.path == "/open-apis/cardkit/v1/cards";
      // Refuses both ways to open a card, the interactive message and the CardKit card. A post
      // matches neither and goes through, which leaves the fallback path open.
      if (base::GetString(c.json, "msg_type") == "interactive" || card_create) {
        return Refusal{400, 230001, "card refused"};
      }
      return std::nullopt;
    });
  }

  base::ScopedCaptureLogger log;
  // Order matters from here on: `client` reads the URL of `fake` and `dir` reads the path of
  // `tmp_`, and members are initialized in declaration order and destroyed in reverse.
  FakeLarkServer fake{"cli_app", kSecret};
  std::shared_ptr<larkapi::Client> client =
      larkapi::NewClient({.AppID = "cli_app", .AppSecret = kSecret, .BaseURL = fake.URL()});
  base::testing::TempDir tmp_;
  const std::string dir = tmp_.path();
  std::shared_ptr<Store> store;
  std::shared_ptr<LarkSender> sender;
  // Atomic because the callback may run on the run's thread while the test thread polls it.
  std::atomic<int> terminals{0};
};

}  // namespace corvane::larkchannel::testing
