// The one-shot drivers: messages per second through the Gemini driver and
// the gateway's CPU time per message, and the Pi sanitiser's throughput.
//
// BM_GeminiStream: a fake gemini prints one assistant "message" event N
// times as fast as `yes | head` can, then a result. Each iteration is one
// whole run, drained on this thread (driver_bench.h).
// BM_PiSanitizerPlain: 64-byte plain text deltas through the sanitiser.
// BM_PiSanitizerHeld: 1 MiB of deltas held behind a stray "call:x{" that
// never closes, then the flush: the cost must stay linear in the text, not
// grow with what is already held.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/agent/driver_bench.h"
#include "server/pkg/agent/agent.h"
#include "server/pkg/agent/oneshot.h"

namespace {

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("oneshot-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    program = (dir / "gemini").string();
    std::ofstream(program)
        << "#!/bin/sh\n"
           "echo '{\"type\":\"init\",\"session_id\":\"s\"}'\n"
           "yes '{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"Let me look at the failing test "
           "and the code it exercises.\",\"delta\":true}' | head -n \"$FAKE_N\"\n"
           "echo "
           "'{\"type\":\"result\",\"status\":\"success\",\"stats\":{\"models\":{\"pro\":{\"input_tokens\":1}}}}'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string program;
};

void BM_GeminiStream(benchmark::State& state) {
  static Fixture fx;
  const int64_t n = state.range(0);
  corvane::agent::Config cfg;
  cfg.ExecutablePath = fx.program;
  cfg.Env = {{"FAKE_N", std::to_string(n)}};
  cfg.Logger = corvane::base::Logger(std::make_shared<corvane::base::TextSink>(2, corvane::base::Level::kWarn));
  auto driver = corvane::agent::New("gemini", cfg);
  if (!driver) {
    state.SkipWithError(driver.error().text().c_str());
    return;
  }
  // The init's status message and the N texts.
  RunDriverIterations(state, **driver, n + 1);
}
BENCHMARK(BM_GeminiStream)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PiSanitizerPlain(benchmark::State& state) {
  const std::string delta = "The failing test exercises the dispatcher's retry path, so we ";
  std::size_t bytes = 0;
  for (auto _ : state) {
    corvane::agent::PiTextBuffer buf;
    for (int i = 0; i < 16384; ++i) {
      std::string out = buf.Drain(delta);
      benchmark::DoNotOptimize(out.data());
    }
    std::string rest = buf.Flush();
    benchmark::DoNotOptimize(rest.data());
    bytes += delta.size() * 16384;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PiSanitizerPlain)->Unit(benchmark::kMillisecond);

void BM_PiSanitizerHeld(benchmark::State& state) {
  const std::string delta(64, 'x');
  const int deltas = (1 << 20) / 64;
  std::size_t bytes = 0;
  for (auto _ : state) {
    corvane::agent::PiTextBuffer buf;
    std::string first = buf.Drain("Here: call:x{");
    benchmark::DoNotOptimize(first.data());
    for (int i = 0; i < deltas; ++i) {
      std::string out = buf.Drain(delta);
      benchmark::DoNotOptimize(out.data());
    }
    std::string rest = buf.Flush();
    benchmark::DoNotOptimize(rest.data());
    bytes += std::size_t{1} << 20;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PiSanitizerHeld)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
