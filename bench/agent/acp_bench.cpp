// Messages per second through an ACP driver (Hermes), and the gateway's CPU
// time per message (RunDriverIterations, driver_bench.h).
//
// The fake ACP agent answers the session requests, then streams N session
// updates as fast as it can write them, then the prompt's reply. Streams: 0,
// text chunks; 1, tool-call pairs (a "tool_call" with its input, then its
// completed "tool_call_update" with a 2 KiB output: two messages).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/agent/driver_bench.h"
#include "server/pkg/agent/agent.h"
#include "server/pkg/base/json.h"

namespace {

using corvane::agent::Config;
using corvane::base::Json;

// The updates one step of the stream sends, and the messages they give.
struct Stream {
  Json updates;
  int messages;
};

Stream stream(int kind) {
  if (kind == 0) {
    return {Json::array(
                {Json{{"update",
                       {{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", "Let me look at the failing test and the code "}}}}}}}),
            1};
  }
  std::string output;
  while (output.size() < 2048) output += "ok  \tgateway/internal/runmanager\t0.412s\n";
  return {Json::array({Json{{"update",
                             {{"sessionUpdate", "tool_call"},
                              {"toolCallId", "call_01ABCDEF"},
                              {"title", "terminal: go test ./internal/..."},
                              {"kind", "execute"},
                              {"rawInput",
                               {{"command", "go test ./internal/... -run TestDispatch -count=1"},
                                {"description", "Run the dispatcher tests"},
                                {"timeout", 120000}}}}}},
                       Json{{"update",
                             {{"sessionUpdate", "tool_call_update"},
                              {"toolCallId", "call_01ABCDEF"},
                              {"status", "completed"},
                              {"rawOutput", output}}}}}),
          2};
}

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("acp-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // A scenario streaming `n` steps of `kind`.
  std::string scenario(int kind, int64_t n) const {
    Json on = {
        {"initialize", Json::array({Json{{"result", {{"protocolVersion", 1}}}}})},
        {"session/new", Json::array({Json{{"result", {{"sessionId", "bench-session"}}}}})},
        {"session/prompt",
         Json::array({Json{{"repeat", n}, {"do", stream(kind).updates}},
                      Json{{"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 1}}}}}}})},
    };
    const std::string path = (dir / ("scenario-" + std::to_string(kind) + "-" + std::to_string(n))).string();
    std::ofstream(path) << corvane::base::WriteJSON(Json{{"on", on}});
    return path;
  }

  std::filesystem::path dir;
};

void BM_HermesStream(benchmark::State& state) {
  static Fixture fx;
  const int kind = static_cast<int>(state.range(0));
  const int64_t n = state.range(1);
  const int64_t expected = n * stream(kind).messages;
  Config cfg;
  cfg.ExecutablePath = FAKE_ACP_AGENT;
  cfg.Env = {{"FAKE_ACP_SCENARIO", fx.scenario(kind, n)}};
  // Only warnings and worse: the per-run INFO records are not what is measured.
  cfg.Logger = corvane::base::Logger(std::make_shared<corvane::base::TextSink>(2, corvane::base::Level::kWarn));
  auto driver = corvane::agent::New("hermes", cfg);
  if (!driver) {
    state.SkipWithError(driver.error().text().c_str());
    return;
  }
  RunDriverIterations(state, **driver, expected);
}

BENCHMARK(BM_HermesStream)
    ->ArgNames({"stream", "n"})
    ->Args({0, 100'000})
    ->Args({1, 25'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
