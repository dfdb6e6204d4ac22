// Messages per second through the Claude Code driver, and the gateway's CPU
// time per message.
//
// The fake agent reads its prompt line, then prints one canned event line N
// times as fast as `yes | head` can, then a result. Each iteration is one
// whole run: Execute, drain every message on this thread, take the result.
// The counters are RunDriverIterations' (driver_bench.h): delivered and
// dropped messages per run, CPU per delivered message and event lines read
// per CPU-second. Each case runs for a few seconds, three times; the median
// is the figure to quote.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/agent/driver_bench.h"
#include "server/pkg/agent/agent.h"

namespace {

using corvane::agent::Config;

const char* const kEvents[] = {
    // 0: a short text block
    R"({"type":"assistant","message":{"id":"msg_01","model":"claude-sonnet-4","role":"assistant","content":[{"type":"text","text":"Let me look at the failing test and the code it exercises."}],"usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":5000,"cache_creation_input_tokens":0}},"session_id":"0b7c5c8e-1d2f-4c1a-9a55-3f0f6c1d2e3a"})",
    // 1: a tool call with an input object
    R"({"type":"assistant","message":{"id":"msg_02","model":"claude-sonnet-4","role":"assistant","content":[{"type":"tool_use","id":"toolu_01ABCDEF","name":"Bash","input":{"command":"go test ./internal/... -run TestDispatch -count=1","description":"Run the dispatcher tests","timeout":120000}}]},"session_id":"0b7c5c8e-1d2f-4c1a-9a55-3f0f6c1d2e3a"})",
    // 2: a tool result of about 2 KiB
    nullptr,
};

std::string toolResultLine() {
  std::string body;
  while (body.size() < 2048) body += "ok  \\tgateway/internal/runmanager\\t0.412s\\n";
  return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01ABCDEF","content":")" +
         body + R"("}]},"session_id":"0b7c5c8e-1d2f-4c1a-9a55-3f0f6c1d2e3a"})";
}

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("agent-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    program = (dir / "claude").string();
    std::ofstream(program) << "#!/bin/sh\n"
                              "IFS= read -r line\n"
                              "yes \"$(cat \"$FAKE_EVENT\")\" | head -n \"$FAKE_N\"\n"
                              "echo '{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"s\"}'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    for (int i = 0; i < 3; ++i) {
      std::ofstream((dir / ("event" + std::to_string(i))).string()) << (kEvents[i] ? kEvents[i] : toolResultLine());
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string program;
};

void BM_ClaudeStream(benchmark::State& state) {
  static Fixture fx;
  const int kind = static_cast<int>(state.range(0));
  const int64_t n = state.range(1);
  Config cfg;
  cfg.ExecutablePath = fx.program;
  cfg.Env = {{"FAKE_EVENT", (fx.dir / ("event" + std::to_string(kind))).string()}, {"FAKE_N", std::to_string(n)}};
  // Only warnings and worse: the per-run INFO records are not what is measured.
  cfg.Logger = corvane::base::Logger(std::make_shared<corvane::base::TextSink>(2, corvane::base::Level::kWarn));
  auto driver = corvane::agent::New("claude", cfg);
  if (!driver) {
    state.SkipWithError(driver.error().text().c_str());
    return;
  }
  RunDriverIterations(state, **driver, n);
  state.counters["line_bytes"] =
      static_cast<double>(std::filesystem::file_size(fx.dir / ("event" + std::to_string(kind))));
}

BENCHMARK(BM_ClaudeStream)
    ->ArgNames({"event", "n"})
    ->Args({0, 100'000})
    ->Args({1, 100'000})
    ->Args({2, 50'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
