// The measuring loop the driver benchmarks share: whole runs through one
// driver, drained by a counting consumer on the benchmark's thread.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "server/pkg/agent/agent.h"

// User plus system time of the whole process so far, in nanoseconds.
inline int64_t processCpuNs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& tv) { return int64_t{tv.tv_sec} * 1'000'000'000 + int64_t{tv.tv_usec} * 1000; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// One run per iteration: Execute, every message drained, the result, which
// must be "completed". `expected` messages make a run. Per run on average:
// "delivered" what the consumer received, "dropped" what the 256-place queue
// refused because the consumer fell behind. "cpu_ns_per_msg" is this
// process's CPU time per delivered message, "events_per_cpu_s" the expected
// messages (the agent's events, delivered or not) per second of that time;
// the agent program's own CPU is in neither.
inline void RunDriverIterations(benchmark::State& state, corvane::agent::Backend& driver, int64_t expected) {
  int64_t delivered = 0, dropped = 0, cpu = 0;
  for (auto _ : state) {
    const int64_t cpu0 = processCpuNs();
    auto s = driver.Execute(corvane::base::Context::Background(), "go", corvane::agent::ExecOptions{});
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    int64_t got = 0;
    while (auto m = s->Messages->Receive()) {
      benchmark::DoNotOptimize(m->Content.size() + m->Output.size());
      ++got;
    }
    auto r = s->Result->Receive();
    if (!r || r->Status != "completed") {
      state.SkipWithError(r ? ("run ended " + r->Status + ": " + r->Error).c_str() : "no result");
      return;
    }
    cpu += processCpuNs() - cpu0;
    delivered += got;
    dropped += expected - got;
  }
  state.SetItemsProcessed(delivered);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["cpu_ns_per_msg"] = delivered > 0 ? static_cast<double>(cpu) / static_cast<double>(delivered) : 0;
  const double runs = static_cast<double>(state.iterations());
  state.counters["delivered"] = static_cast<double>(delivered) / runs;
  state.counters["dropped"] = static_cast<double>(dropped) / runs;
  state.counters["events_per_cpu_s"] =
      cpu > 0 ? static_cast<double>(expected) * runs / (static_cast<double>(cpu) / 1e9) : 0;
}
