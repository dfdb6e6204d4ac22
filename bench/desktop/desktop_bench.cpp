// Ostrevel: snapshots of a 5000-node simulated tree in-process; pings, a
// 2880x1800 screenshot and "ocr" of its PNG through the pipes of the built
// binary.
#include <string>

#include <benchmark/benchmark.h>

#include "desktop-control/sidecar/handlers.h"
#include "desktop-control/sim/simulator.h"
#include "desktop-control/testing/process.h"

namespace {

using ostrevel::sidecar::json;

// One application whose focused window holds `nodes` elements in all (the
// window included), ten children to a node, each with the attributes a
// real control has.
std::string treeWorld(int nodes) {
  json elements = json::object();
  for (int i = 0; i < nodes; i++) {
    const std::string id = "e" + std::to_string(i);
    elements[id] = {{"attrs",
                     {{"AXRole", i == 0 ? "AXWindow" : (i % 3 == 0 ? "AXButton" : "AXStaticText")},
                      {"AXTitle", "Item " + std::to_string(i)},
                      {"AXIdentifier", id},
                      {"AXEnabled", true},
                      {"AXValue", "value of " + id},
                      {"AXPosition", {{"point", {i % 100 * 10.0, i / 100 * 20.0}}}},
                      {"AXSize", {{"size", {80.0, 18.0}}}}}},
                    {"children", json::array()}};
    if (i > 0) elements["e" + std::to_string((i - 1) / 10)]["children"].push_back(id);
  }
  json world = {
      {"apps",
       {{{"pid", 812}, {"name", "Bench"}, {"windows", {"e0"}}, {"focusedWindow", "e0"}, {"elements", elements}}}}};
  return world.dump();
}

struct InProcess {
  InProcess() {
    auto created = ostrevel::sim::Simulator::Create(treeWorld(5000), {});
    sim = std::move(*created);
    out = std::make_unique<ostrevel::sidecar::Output>([this](std::string_view line) { bytes += line.size(); });
    ctx = std::make_unique<ostrevel::sidecar::Context>(ostrevel::sidecar::Context{*sim, *out, [](std::string_view) {}});
  }
  std::unique_ptr<ostrevel::sim::Simulator> sim;
  std::unique_ptr<ostrevel::sidecar::Output> out;
  std::unique_ptr<ostrevel::sidecar::Context> ctx;
  std::size_t bytes = 0;
};

const json kScope = {{"scope", {{"type", "app"}, {"processId", 812}}}};

void BM_Snapshot5000(benchmark::State& state) {
  InProcess p;
  for (auto _ : state) {
    auto doc = ostrevel::sidecar::handleSnapshot(*p.ctx, &kScope);
    if (!doc || (*doc)["elements"].size() != 5000) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["nodes"] = 5000;
}
BENCHMARK(BM_Snapshot5000)->Unit(benchmark::kMillisecond);

// The same, with the response line written as the program writes it.
void BM_Snapshot5000Written(benchmark::State& state) {
  InProcess p;
  for (auto _ : state) ostrevel::sidecar::dispatch(*p.ctx, "s", "snapshot", &kScope);
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(p.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Snapshot5000Written)->Unit(benchmark::kMillisecond);

// One ping at a time: request written, response read back.
void BM_PingRoundTrip(benchmark::State& state) {
  ostrevel::testing::OstrevelProcess p(OSTREVEL_BINARY);
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n++);
    p.Send(R"({"id":")" + id +
           R"(","method":"ping"})"
           "\n");
    if (!p.Response(id)) state.SkipWithError("no response");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A batch of pings in one write, then all their responses.
void BM_PingPipelined(benchmark::State& state) {
  ostrevel::testing::OstrevelProcess p(OSTREVEL_BINARY);
  const int batch = static_cast<int>(state.range(0));
  std::size_t n = 0;
  for (auto _ : state) {
    std::string requests;
    const std::size_t first = n;
    for (int i = 0; i < batch; i++)
      requests += R"({"id":")" + std::to_string(n++) +
                  R"(","method":"ping"})"
                  "\n";
    p.Send(requests);
    if (!p.Response(std::to_string(n - 1)) || !p.Response(std::to_string(first))) state.SkipWithError("no response");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PingPipelined)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Retina display: 1440x900 points, 2880x1800 pixels.
ostrevel::testing::SpawnOptions retina() {
  ostrevel::testing::SpawnOptions o;
  o.world = R"({"displays":[{"bounds":[0,0,1440,900],"pixels":[2880,1800]}],"screens":[2.0]})";
  o.log = false;
  o.control = false;
  return o;
}

// One whole screenshot per request: capture, PNG, base64, one response line.
void BM_Screenshot2880x1800(benchmark::State& state) {
  ostrevel::testing::OstrevelProcess p(OSTREVEL_BINARY, retina());
  std::size_t n = 0, bytes = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n++);
    p.Send(R"({"id":")" + id +
           R"(","method":"screenshot"})"
           "\n");
    auto r = p.Response(id, std::chrono::seconds(60));
    if (!r || (*r)["result"]["width"] != 2880) state.SkipWithError("no screenshot");
    if (r) bytes = (*r)["result"]["pngBase64"].get<std::string>().size();
    p.ForgetLines();
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Screenshot2880x1800)->Unit(benchmark::kMillisecond)->UseRealTime();

// "ocr" of that screenshot's PNG: a request line of the same size, decoded
// and handed to the (simulated) recogniser.
void BM_OcrOfTheScreenshot(benchmark::State& state) {
  ostrevel::testing::OstrevelProcess p(OSTREVEL_BINARY, retina());
  p.Send(R"({"id":"s","method":"screenshot"})"
         "\n");
  auto shot = p.Response("s", std::chrono::seconds(60));
  if (!shot) {
    state.SkipWithError("no screenshot");
    return;
  }
  const std::string png = (*shot)["result"]["pngBase64"];
  p.ForgetLines();
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n++);
    p.Send(R"({"id":")" + id + R"(","method":"ocr","params":{"imagePngBase64":")" + png + "\"}}\n");
    auto r = p.Response(id, std::chrono::seconds(60));
    if (!r || !(*r)["ok"].get<bool>()) state.SkipWithError("no ocr");
    p.ForgetLines();
  }
  state.counters["request_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_OcrOfTheScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
