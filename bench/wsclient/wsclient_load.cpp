// Load driver for the agent-service WebSocket client.
//
// An in-process agent service on 127.0.0.1 dispatches runs as fast as the
// client takes them, keeping a fixed number in flight. On the gateway side a
// fake run manager answers every dispatched run with five "runtime:run_message"
// frames and one "runtime:run_complete", sent through the client from a small
// worker pool (the run manager sends from run threads, not from the client's
// own thread). The service counts the frames that come back and times each
// run from its dispatch to its "runtime:run_complete".
//
// The same frames then go through a bare Beast client (no queue, no encoding,
// one thread) against the same service: that is the ceiling the client is
// compared with.
//
// Every scenario runs in a child process of its own, so that the peak
// resident memory reported is that scenario's. Each is bounded in runs and in
// time and stops by itself.
//
//   wsclient_load [runs per scenario, default 20000] [gateway|bare|all] [in flight]
// The last two pick a single scenario (for profiling).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/load/ws_load.h"
#include "server/internal/gateway/wsclient/client.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"

namespace {

using namespace std::chrono_literals;
using namespace corvane;

constexpr auto kScenarioTimeLimit = 30s;
constexpr int kMessagesPerRun = 5;
constexpr int kRepeats = 3;

using benchload::LoadFigures;
using benchload::LoadPlan;
using benchload::LoadService;

LoadPlan plan(int total, int window) {
  LoadPlan p;
  p.total = total;
  p.window = window;
  p.agent_type = "mock";
  p.time_limit = kScenarioTimeLimit;
  return p;
}

// The frames the fake run manager sends for run 0, for the bare client.
std::vector<std::string> firstRunFrames() {
  std::vector<std::string> frames;
  for (int seq = 1; seq <= kMessagesPerRun; ++seq) {
    frames.push_back(fmt::format(R"({{"type":"runtime:run_message","payload":{{"run_id":"run-0","seq":"{}",)"
                                 R"("message":{{"type":"text","content":"mock output chunk {}"}}}}}})",
                                 seq, seq));
  }
  frames.push_back(R"({"type":"runtime:run_complete","payload":{"run_id":"run-0","result":)"
                   R"({"status":"completed","output":"done","duration_ms":"1"}}})");
  return frames;
}

struct Outcome {
  LoadFigures figures;
  uint64_t refusals = 0;  // "write channel full" answers, retried
  bool timed_out = false;
};

// The gateway side: the client plus a fake run manager that answers every
// run from a worker pool.
Outcome runGateway(int total, int window) {
  LoadService svc(plan(total, window));
  wsclient::Options o;
  o.AgentServiceWSURL = fmt::format("ws://127.0.0.1:{}/ws", svc.Port());
  o.RuntimeID = "bench";
  o.Version = "0.0.0";
  auto client = wsclient::Client::New(o);

  base::Queue<pb::RunDispatchPayload> runs(static_cast<size_t>(total) + 1);
  std::atomic<uint64_t> refusals = 0;
  std::atomic<bool> stop = false;
  auto sendRetrying = [&](auto&& send) {
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = send();
      if (r.has_value()) return;
      if (r.error().code() != base::ErrorCode::kQueueFull) {
        fmt::print(stderr, "send failed: {}\n", r.error().text());
        return;
      }
      refusals.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(20us);
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto p = runs.Receive()) {
        for (int seq = 1; seq <= kMessagesPerRun; ++seq) {
          pb::RunMessagePayload m;
          m.set_run_id(p->run_id());
          m.set_seq(seq);
          m.mutable_message()->set_type("text");
          m.mutable_message()->set_content(fmt::format("mock output chunk {}", seq));
          sendRetrying([&] { return client->SendRuntimeMessage(m); });
        }
        pb::RunResultPayload res;
        res.set_run_id(p->run_id());
        res.mutable_result()->set_status("completed");
        res.mutable_result()->set_output("done");
        res.mutable_result()->set_duration_ms(1);
        sendRetrying([&] { return client->SendRunResult(res, "runtime:run_complete"); });
      }
    });
  }
  client->OnDispatch([&](pb::RunDispatchPayload p) { (void)runs.TrySend(std::move(p)); });

  Outcome out;
  if (auto r = client->Connect(); !r) {
    fmt::print(stderr, "connect: {}\n", r.error().text());
    std::exit(1);
  }
  if (!svc.WaitReady(kScenarioTimeLimit)) std::exit(1);
  svc.Start();
  out.timed_out = !svc.Wait();
  out.figures = svc.Collect();
  stop = true;
  client->Shutdown();
  runs.Close();
  for (auto& t : workers) t.join();
  out.refusals = refusals.load();
  return out;
}

// The ceiling: a bare Beast client on one thread answering with the same
// frames, written from an in-strand queue.
Outcome runBare(int total, int window) {
  LoadService svc(plan(total, window));
  const benchload::ReplyFrames replies(firstRunFrames());
  benchload::BareClient client(svc.Port(), replies);
  Outcome out;
  if (!svc.WaitReady(kScenarioTimeLimit)) std::exit(1);
  svc.Start();
  out.timed_out = !svc.Wait();
  out.figures = svc.Collect();
  return out;
}

struct Line {
  double runs_per_s = 0;
  double frames_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  long peak_rss_kb = 0;
  int completed = 0;
  uint64_t refusals = 0;
  int timed_out = 0;
};

// Runs one scenario in a child process and reads its figures back.
std::optional<Line> inChild(bool gateway, int total, int window) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(static_cast<unsigned>(std::chrono::seconds(kScenarioTimeLimit).count() + 30));
    // The client's warnings would only disturb the table.
    base::SetDefaultLogger(base::Logger(std::make_shared<base::TextSink>(2, base::Level::kError)));
    Outcome o = gateway ? runGateway(total, window) : runBare(total, window);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Line l;
    const double secs = o.figures.seconds > 0 ? o.figures.seconds : 1e-9;
    l.runs_per_s = o.figures.completed / secs;
    l.frames_per_s = static_cast<double>(o.figures.frames) / secs;
    l.p50_us = o.figures.p50_us;
    l.p99_us = o.figures.p99_us;
    l.peak_rss_kb = ru.ru_maxrss;
    l.completed = o.figures.completed;
    l.refusals = o.refusals;
    l.timed_out = o.timed_out ? 1 : 0;
    (void)!write(fds[1], &l, sizeof l);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  Line l;
  const bool ok = read(fds[0], &l, sizeof l) == static_cast<ssize_t>(sizeof l);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const std::string only = argc > 2 ? argv[2] : "all";
  const int only_window = argc > 3 ? std::atoi(argv[3]) : 0;
  fmt::print("runs per scenario: {}, {} messages + 1 result per run, loopback, median of {}\n\n", total,
             kMessagesPerRun, kRepeats);
  fmt::print("{:<9} {:>9} {:>10} {:>11} {:>10} {:>10} {:>10} {:>10}\n", "side", "in flight", "runs/s", "frames/s",
             "p50 us", "p99 us", "peak RSS", "full-queue");
  int failures = 0;
  for (int window : {1, 100, 1000}) {
    if (only_window > 0 && window != only_window) continue;
    std::optional<Line> lines[2];
    for (int side = 0; side < 2; ++side) {
      const bool gateway = side == 0;
      if (only != "all" && only != (gateway ? "gateway" : "bare")) continue;
      // The median of a few runs, by runs per second: loopback figures jump
      // with whatever else the machine does.
      std::vector<Line> tries;
      for (int i = 0; i < kRepeats; ++i) {
        if (auto l = inChild(gateway, total, window)) tries.push_back(*l);
      }
      if (!tries.empty()) {
        std::sort(tries.begin(), tries.end(), [](const Line& a, const Line& b) { return a.runs_per_s < b.runs_per_s; });
        lines[side] = tries[tries.size() / 2];
      }
      if (!lines[side]) {
        fmt::print("{:<9} {:>9} failed\n", gateway ? "gateway" : "bare", window);
        ++failures;
        continue;
      }
      const Line& l = *lines[side];
      fmt::print("{:<9} {:>9} {:>10.0f} {:>11.0f} {:>10.1f} {:>10.1f} {:>7} MB {:>10}{}\n",
                 gateway ? "gateway" : "bare", window, l.runs_per_s, l.frames_per_s, l.p50_us, l.p99_us,
                 l.peak_rss_kb / 1024, l.refusals,
                 l.timed_out ? fmt::format("  (time limit: {} runs)", l.completed) : "");
    }
    if (lines[0] && lines[1] && lines[1]->runs_per_s > 0) {
      fmt::print("{:<9} {:>9} {:>10.2f}\n\n", "ratio", window, lines[0]->runs_per_s / lines[1]->runs_per_s);
    }
  }
  return failures == 0 ? 0 : 1;
}
