// Load driver of the WeCom channel: one bot on the fake WeCom service
// (127.0.0.1, answering every command at once), mock runs through the real
// run manager, and N chats each sending its next message when the stream of
// the previous one has finished. Reports replies per second and the
// latency from the callback's push to the finishing stream frame (p50, p99).
//
//   wecom_load [replies_per_chat_for_1] [replies_per_chat_for_100]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/load/percentile.h"
#include "server/internal/gateway/backend/mock.h"
#include "server/internal/gateway/router/router.h"
#include "server/internal/gateway/runmanager/manager.h"
#include "server/internal/gateway/wecomchannel/channel.h"
#include "server/internal/gateway/wecomchannel/fake_wecom_server.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One row of the report. Only finished replies count in replies and in the percentiles; a message
// that ran into the wait limit counts in lost, so replies plus lost equals chats times replies per
// chat.
struct Figures {
  int chats = 0;
  int replies = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int lost = 0;
};

// Builds the whole stack anew for one row and tears it down again, so no bot, run or stream of an
// earlier row can colour the figures. Failure to start ends the process, as there would be nothing
// to measure.
Figures runLoad(int chats, int per_chat, wecomchannel::StreamConfig stream) {
  // Declared first and so destroyed last: the channel holds this server's URL and must be gone
  // before the server is.
  wecomchannel::testing::FakeWecomServer server;
  char tmpl[] = "/tmp/corvane-wecom-bench-XXXXXX";
  // mkdtemp writes the final name over the X characters, which is why the template is a writable
  // array and not a pointer to a literal.
  const std::string dir = ::mkdtemp(tmpl);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the store is opened on the directory.
  std::ofstream(dir + "/wecom.json") << R"([{"bot_id":"bench-bot","secret":"s","agent_type":"mock-agent"}])";

  // The key has to equal the agent_type in wecom.json above.
  auto router = std::make_shared<router::Router>(
      std::map<std::string, router::BackendPtr>{{"mock-agent", std::make_shared<backend::MockBackend>("mock-agent")}});
  runmanager::Manager manager(router, trace::Reporter());
  auto store = *wecomchannel::NewFileStore(dir);
  auto channel = wecomchannel::Channel::New(store, router, server.URL());
  channel->SetDispatcher(wecomchannel::NewDispatcher(store, manager.Dispatcher(), stream));
  // A successful Start alone does not show that the one configured bot was taken up, hence the
  // count.
  if (auto started = channel->Start(); !started || channel->BotCount() != 1) {
    std::fprintf(stderr, "channel did not start\n");
    std::exit(1);
  }

  // Guards latencies and lost, which all chat tasks write.
  std::mutex mu;
  std::vector<double> latencies;
  int lost = 0;
  const auto start = Clock::now();
  base::TaskGroup drivers;
  for (int c = 0; c < chats; ++c) {
    (void)drivers.Go([&, c] {
      // A chat has at most one message open, so the number of chats is also the highest number of
      // replies in flight.
      for (int i = 0; i < per_chat; ++i) {
        // Chat 3's first message is "c3-0". The id must be unique over all chats, since the waits
        // and finish times below are looked up by it.
        const std::string req = "c" + std::to_string(c) + "-" + std::to_string(i);
        const auto pushed = Clock::now();
        server.PushMessage(req, {{"msgid", req},
                                 {"aibotid", "bench-bot"},
                                 {"chattype", "single"},
                                 {"from", {{"userid", "user" + std::to_string(c)}}},
                                 {"msgtype", "text"},
                                 {"text", {{"content", "hello"}}}});
        // A lost message does not end the chat, but its wait of up to 60 seconds stays in the
        // run's total time.
        if (!server.WaitForFinish(req, 60s)) {
          std::lock_guard lock(mu);
          ++lost;
          continue;
        }
        // The finish time is asked of the server instead of reading the clock here, which keeps
        // this thread's wake-up delay out of the latency.
        const double ms = std::chrono::duration<double, std::milli>(*server.FinishedAt(req) - pushed).count();
        std::lock_guard lock(mu);
        latencies.push_back(ms);
      }
    });
  }
  // After this no task touches latencies or lost, so they are read below without the lock.
  drivers.Wait();
  // Taken before the shutdown, so that teardown does not lower the replies per second.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  channel->Shutdown();
  (void)manager.WaitIdle(10s);
  std::filesystem::remove_all(dir);

  return {chats,
          static_cast<int>(latencies.size()),
          seconds,
          benchload::Percentile(latencies, 0.50),
          benchload::Percentile(latencies, 0.99),
          lost};
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const int per_one = argc > 1 ? std::atoi(argv[1]) : 40;
  const int per_hundred = argc > 2 ? std::atoi(argv[2]) : 10;
  // The load is the point, not the log.
  base::SetDefaultLogger(base::Logger(std::make_shared<base::TextSink>(2, base::Level::kError)));
  // The two settings differ only in throttle and finish delay, so the gap between their tables is
  // the price of pacing. The labels are plain text and must be changed along with the values.
  const std::pair<const char*, wecomchannel::StreamConfig> configs[] = {
      {"gateway settings (throttle 250ms, finish delay 250ms)",
       {.Throttle = 250ms,
        .StreamTimeout = wecomchannel::kStreamSafetyWindow,
        .FinishDelay = wecomchannel::kDefaultFinishDelay,
        .KeepaliveInterval = wecomchannel::kDefaultKeepaliveInterval}},
      {"no throttle, no finish delay (the channel's own cost)",
       {.Throttle = 0ms,
        .StreamTimeout = wecomchannel::kStreamSafetyWindow,
        .FinishDelay = 0ms,
        .KeepaliveInterval = wecomchannel::kDefaultKeepaliveInterval}},
  };
  for (const auto& [name, stream] : configs) {
    std::printf("%s\n", name);
    std::printf("  %6s %8s %10s %12s %10s %10s %6s\n", "chats", "replies", "seconds", "replies/s", "p50 ms", "p99 ms",
                "lost");
    // By default this makes 1 x 40 = 40 replies for the single chat and 100 x 10 = 1000 for the
    // hundred.
    for (const auto& [chats, per_chat] : {std::pair{1, per_one}, std::pair{100, per_hundred}}) {
      const Figures f = runLoad(chats, per_chat, stream);
      std::printf("  %6d %8d %10.2f %12.1f %10.1f %10.1f %6d\n", f.chats, f.replies, f.seconds,
                  static_cast<double>(f.replies) / f.seconds, f.p50_ms, f.p99_ms, f.lost);
      std::fflush(stdout);
    }
  }
  return 0;
}
