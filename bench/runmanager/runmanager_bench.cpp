// Mock runs through Manager::Start to a messenger that only counts: runs per
// second and heap allocations per run (global operator new is counted).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include <benchmark/benchmark.h>

#include "server/internal/gateway/backend/mock.h"
#include "server/internal/gateway/runmanager/manager.h"
#include "server/pkg/base/log.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counts allocations and hands them on to the default allocator's malloc;
// the matching deletes below free them the same way.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace corvane {
namespace {

class CountingMessenger final : public runmanager::Messenger {
 public:
  // runmanager::Messenger
  base::Result<> SendCancelAck(const pb::RunCancelAckPayload&) override { return {}; }
  base::Result<> SendError(const pb::ErrorPayload&) override { return {}; }
  base::Result<> SendRunResult(const pb::RunResultPayload&, std::string_view) override {
    {
      std::lock_guard lock(mu_);
      results_++;
    }
    cv_.notify_all();
    return {};
  }
  base::Result<> SendRuntimeMessage(const pb::RunMessagePayload&) override {
    messages_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  void WaitResults(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return results_ >= n; });
  }
  uint64_t messages() const { return messages_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t results_ = 0;
  std::atomic<uint64_t> messages_{0};
};

// state.range(0) runs are started back to back, then all are awaited.
void BM_MockRunsThroughManager(benchmark::State& state) {
  // The manager logs every run; keep the figure about the run road.
  base::SetDefaultLogger(base::Logger(std::make_shared<base::CaptureSink>(base::Level::kError)));
  auto router = std::make_shared<router::Router>();
  router->Add("mock-agent", std::make_shared<backend::MockBackend>("mock-agent"));
  runmanager::Manager manager(router, trace::Reporter());
  auto messenger = std::make_shared<CountingMessenger>();
  const int64_t batch = state.range(0);
  uint64_t started = 0, allocations = 0;
  for (auto _ : state) {
    uint64_t before = g_allocations.load();
    for (int64_t i = 0; i < batch; i++) {
      pb::RunDispatchPayload d;
      d.set_run_id("run-" + std::to_string(started++));
      d.set_agent_type("mock-agent");
      manager.Start(std::move(d), messenger, "ws");
    }
    messenger->WaitResults(started);
    allocations += g_allocations.load() - before;
  }
  manager.WaitIdle(std::chrono::seconds(10));
  state.SetItemsProcessed(static_cast<int64_t>(started));
  state.counters["runs_per_s"] = benchmark::Counter(static_cast<double>(started), benchmark::Counter::kIsRate);
  state.counters["allocs_per_run"] = static_cast<double>(allocations) / static_cast<double>(started);
  state.counters["messages_per_run"] = static_cast<double>(messenger->messages()) / static_cast<double>(started);
}
BENCHMARK(BM_MockRunsThroughManager)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
