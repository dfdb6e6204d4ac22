// Load driver of the Lark messengers: one run's thread drains N streamed
// text messages through the card messenger and the CardKit messenger, over
// our platform client, into the fake platform (127.0.0.1) answering at once
// or after 50 ms, with the default throttle (250 ms) and card size (28000
// bytes). Reports messages per second drained by the run's thread, and the
// bytes of one push (the request body) once the content is 28000 and
// 100000 bytes long.
//
//   lark_load [messages]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/internal/gateway/larkapi/fake_lark_server.h"
#include "server/internal/gateway/larkchannel/cardkit.h"
#include "server/internal/gateway/larkchannel/messenger.h"
#include "server/pkg/base/log.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using larkapi::testing::Call;
using larkapi::testing::FakeLarkServer;

struct Setup {
  FakeLarkServer fake{"cli_bench", "secret"};
  std::shared_ptr<larkapi::Client> client =
      larkapi::NewClient({.AppID = "cli_bench", .AppSecret = "secret", .BaseURL = fake.URL()});
  std::string dir;
  std::shared_ptr<larkchannel::Store> store;

  explicit Setup(std::chrono::milliseconds latency) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-lark-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    store = *larkchannel::NewFileStore(dir);
    fake.SetDelay([latency](const Call&) { return latency; });
  }
  ~Setup() { std::filesystem::remove_all(dir); }

  std::shared_ptr<larkchannel::StreamReply> messenger(bool cardkit, larkchannel::StreamConfig cfg) {
    auto sender = larkchannel::NewAPISender(client);
    if (cardkit) {
      return larkchannel::NewCardkitMessenger("cli_bench", "oc_bench", store, sender,
                                              larkchannel::NewLarkCardkitClient(client), cfg, nullptr);
    }
    return larkchannel::NewLarkMessenger("cli_bench", "oc_bench", store, sender, cfg, nullptr);
  }
};

pb::RunMessagePayload text(const std::string& s) {
  pb::RunMessagePayload p;
  p.mutable_message()->set_type("text");
  p.mutable_message()->set_content(s);
  return p;
}

pb::RunResultPayload completed() {
  pb::RunResultPayload p;
  p.mutable_result()->set_status("completed");
  return p;
}

// Messages per second the run's thread drains, the end included.
double drainRate(bool cardkit, std::chrono::milliseconds latency, int messages) {
  Setup s(latency);
  auto m = s.messenger(cardkit, {250ms, 28000});
  m->Prime();
  const std::string segment(40, 'x');
  const auto start = Clock::now();
  for (int i = 0; i < messages; ++i) (void)m->SendRuntimeMessage(text(segment + "\n"));
  (void)m->SendRunResult(completed(), "runtime:run_complete");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return messages / secs;
}

// The body bytes of the largest push while the content grows to
// `content_bytes` (no throttle, so every segment is pushed): the card
// messenger rolls over at 28000 bytes, CardKit keeps one card.
std::size_t pushBytes(bool cardkit, std::size_t content_bytes) {
  Setup s(0ms);
  auto m = s.messenger(cardkit, {0s, 28000});
  m->Prime();
  const std::string segment(999, 'y');
  std::size_t sent = 0;
  while (sent < content_bytes) {
    const std::size_t n = std::min<std::size_t>(segment.size() + 1, content_bytes - sent);
    (void)m->SendRuntimeMessage(text(segment.substr(0, n - 1) + "\n"));
    sent += n;
  }
  const std::string method = cardkit ? "PUT" : "PATCH";
  const auto calls = s.fake.CallsTo(method, cardkit ? "/open-apis/cardkit/v1/cards/" : "/open-apis/im/v1/messages/");
  (void)m->SendRunResult(completed(), "runtime:run_complete");
  std::size_t largest = 0;
  for (const Call& c : calls) largest = std::max(largest, c.body.size());
  return largest;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
  base::SetDefaultLogger(base::Logger(std::make_shared<base::TextSink>(2, base::Level::kError)));
  for (bool cardkit : {false, true}) {
    const char* name = cardkit ? "cardkit" : "card";
    for (auto latency : {0ms, 50ms}) {
      std::printf("%-8s latency %3lld ms: %9.0f messages/s drained (%d messages)\n", name,
                  static_cast<long long>(latency.count()), drainRate(cardkit, latency, messages), messages);
    }
    for (std::size_t bytes : {std::size_t{28000}, std::size_t{100000}}) {
      std::printf("%-8s content %6zu bytes: %7zu bytes in the largest push\n", name, bytes, pushBytes(cardkit, bytes));
    }
  }
  return 0;
}
