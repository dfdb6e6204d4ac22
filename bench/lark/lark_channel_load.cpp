// Load driver of the Lark channel end to end: one bot on the fake platform
// (127.0.0.1: the bootstrap, the long connection, the REST and CardKit
// routes, answering at once), the real channel, dispatcher and run manager
// with the mock backend, CardKit replies with the gateway's settings
// (throttle 250 ms, cards of 28000 bytes). N chats each push their next
// text event over the long connection once the reply to the previous one
// has stopped streaming, after one unmeasured event per chat (the token,
// the chat's first worker). Reports events per second, and the latency from
// the event's push to its ack and to the reply's CardKit card reaching the
// chat (its create answered and the message that shows it sent), p50 and
// p99.
//
//   lark_channel_load [events_per_chat_for_1] [events_per_chat_for_100]
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/load/percentile.h"
#include "server/internal/gateway/backend/mock.h"
#include "server/internal/gateway/larkbot/fake_lark_platform.h"
#include "server/internal/gateway/larkchannel/channel.h"
#include "server/internal/gateway/larkchannel/dispatcher.h"
#include "server/internal/gateway/router/router.h"
#include "server/internal/gateway/runmanager/manager.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using larkapi::testing::Call;

constexpr const char* kAppID = "cli_bench";
constexpr const char* kSecret = "secret_bench";

struct Figures {
  int chats = 0;
  int events = 0;
  double seconds = 0;
  double ack_p50_ms = 0, ack_p99_ms = 0;
  double card_p50_ms = 0, card_p99_ms = 0;
  int lost = 0;
};

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// What the platform saw of each chat's replies: when each card reached the
// chat, and how many replies stopped streaming.
class Replies {
 public:
  // The fake platform's hook on every call as it arrives.
  std::chrono::milliseconds Observe(const Call& c) {
    const auto now = Clock::now();
    if (c.method == "POST" && c.path == "/open-apis/im/v1/messages" &&
        base::GetString(c.json, "msg_type") == "interactive") {
      auto content = base::ParseJSON(base::GetString(c.json, "content"));
      const std::string card = content ? base::GetString((*content)["data"], "card_id") : "";
      std::lock_guard lock(mu_);
      const std::string chat = base::GetString(c.json, "receive_id");
      chat_of_card_[card] = chat;
      shown_[chat].push_back(now);
    } else if (c.method == "PATCH" && c.path.ends_with("/settings") && c.segments.size() >= 5) {
      std::lock_guard lock(mu_);
      if (auto it = chat_of_card_.find(c.segments[4]); it != chat_of_card_.end()) ++stopped_[it->second];
      cv_.notify_all();
    }
    return 0ms;
  }

  // Whether `n` replies of the chat stopped streaming within `limit`.
  bool WaitStopped(const std::string& chat, int n, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stopped_[chat] >= n; });
  }
  [[nodiscard]] std::vector<Clock::time_point> Shown(const std::string& chat) {
    std::lock_guard lock(mu_);
    return shown_[chat];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> chat_of_card_;              // guarded by mu_
  std::map<std::string, std::vector<Clock::time_point>> shown_;  // guarded by mu_
  std::map<std::string, int> stopped_;                           // guarded by mu_
};

Figures runLoad(int chats, int per_chat) {
  larkbot::testing::FakeLarkPlatform lark(kAppID, kSecret);
  Replies replies;
  lark.Rest().SetDelay([&replies](const Call& c) { return replies.Observe(c); });

  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-lark-chan-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir + "/lark.json") << R"([{"app_id":")" << kAppID << R"(","app_secret":")" << kSecret
                                    << R"(","agent_type":"mock-agent"}])";

  auto router = std::make_shared<router::Router>(
      std::map<std::string, router::BackendPtr>{{"mock-agent", std::make_shared<backend::MockBackend>("mock-agent")}});
  runmanager::Manager manager(router, trace::Reporter());
  auto store = *larkchannel::NewFileStore(dir);
  larkchannel::ChannelOptions opts;
  opts.BaseURL = lark.URL();
  auto channel = larkchannel::Channel::New(store, router, {}, opts);
  channel->SetDispatcher(larkchannel::NewDispatcher(store, manager.Dispatcher(), nullptr,
                                                    {.Throttle = 250ms, .CardMaxBytes = 28000, .UseCardkit = true}));
  if (auto started = channel->Start(); !started || !lark.WaitConnected()) {
    std::fprintf(stderr, "channel did not connect\n");
    std::exit(1);
  }

  std::mutex mu;
  std::map<uint64_t, Clock::time_point> pushed_at;  // by the event frame's SeqID
  std::vector<double> card_ms;
  int lost = 0;
  // Each chat's events [from, to), one after the other; measured or not.
  auto drive = [&](int from, int to, bool measure) {
    base::TaskGroup drivers;
    for (int c = 0; c < chats; ++c) {
      (void)drivers.Go([&, c] {
        const std::string chat = "oc_bench_" + std::to_string(c);
        std::vector<std::pair<int, Clock::time_point>> pushes;
        for (int i = from; i < to; ++i) {
          const auto at = Clock::now();
          const uint64_t seq = lark.PushEvent({.MessageID = "om_" + std::to_string(c) + "_" + std::to_string(i),
                                               .ChatID = chat,
                                               .Content = larkbot::testing::TextContent("hello")});
          if (measure) {
            std::lock_guard lock(mu);
            pushed_at[seq] = at;
          }
          if (!replies.WaitStopped(chat, i + 1, 60s)) break;
          pushes.emplace_back(i, at);
        }
        const auto shown = replies.Shown(chat);
        std::lock_guard lock(mu);
        lost += to - from - static_cast<int>(pushes.size());
        if (!measure) return;
        for (const auto& [i, at] : pushes) {
          if (static_cast<std::size_t>(i) < shown.size()) card_ms.push_back(ms(at, shown[static_cast<std::size_t>(i)]));
        }
      });
    }
    drivers.Wait();
  };
  drive(0, 1, false);  // warm-up: the token, the chats' first workers
  const auto start = Clock::now();
  drive(1, per_chat + 1, true);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  channel->Shutdown();
  (void)manager.WaitIdle(10s);
  std::filesystem::remove_all(dir);

  std::vector<double> ack_ms;
  for (const auto& f : lark.Acks()) {
    if (auto it = pushed_at.find(f.SeqID); it != pushed_at.end()) ack_ms.push_back(ms(it->second, f.At));
  }
  Figures out{chats, static_cast<int>(card_ms.size()), seconds, 0, 0, 0, 0, lost};
  out.ack_p50_ms = benchload::Percentile(ack_ms, 0.50);
  out.ack_p99_ms = benchload::Percentile(ack_ms, 0.99);
  out.card_p50_ms = benchload::Percentile(card_ms, 0.50);
  out.card_p99_ms = benchload::Percentile(card_ms, 0.99);
  return out;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const int per_one = argc > 1 ? std::atoi(argv[1]) : 400;
  const int per_hundred = argc > 2 ? std::atoi(argv[2]) : 20;
  // The load is the point, not the log.
  base::SetDefaultLogger(base::Logger(std::make_shared<base::TextSink>(2, base::Level::kError)));
  std::printf("long connection -> channel -> dispatcher -> mock runs, CardKit replies (throttle 250ms)\n");
  std::printf("  %6s %7s %9s %10s %12s %12s %13s %13s %5s\n", "chats", "events", "seconds", "events/s", "ack p50 ms",
              "ack p99 ms", "card p50 ms", "card p99 ms", "lost");
  for (const auto& [chats, per_chat] : {std::pair{1, per_one}, std::pair{100, per_hundred}}) {
    const Figures f = runLoad(chats, per_chat);
    std::printf("  %6d %7d %9.2f %10.1f %12.2f %12.2f %13.2f %13.2f %5d\n", f.chats, f.events, f.seconds,
                static_cast<double>(f.events) / f.seconds, f.ack_p50_ms, f.ack_p99_ms, f.card_p50_ms, f.card_p99_ms,
                f.lost);
    std::fflush(stdout);
  }
  return 0;
}
