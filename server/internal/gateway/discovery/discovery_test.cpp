/*
 * Checks how discovery passes change the router and when backends get closed. Several tests put
 * answers into a Script, whose prober serves as the grpc mode, run passes by hand between changes,
 * and then compare the router's entries, the captured log and the close counters of the
 * CountingBackend objects. Discovery keeps a reference to its configuration, and the prober a
 * pointer to its Script, so both are declared before the Discovery and outlive it.
 */
#include "server/internal/gateway/discovery/discovery.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "server/pkg/base/log.h"
#include "server/pkg/base/task_testing.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::discovery {
namespace {

using namespace std::chrono_literals;

// A backend that can be told apart by address and version and that records its closes. The
// counters are atomic because Close may run on the discovery's closer task while the test polls
// them.
class CountingBackend final : public router::Backend {
 public:
  CountingBackend(std::string addr, std::string version) : addr_(std::move(addr)), version_(std::move(version)) {}
  // router::Backend
  base::Result<> Cancel(const base::Context&, const router::CancelOpts&) override { return {}; }
  base::Result<agent::Session> Execute(const base::Context&, const pb::ExecuteParams&) override {
    return base::Fail("not used");
  }
  // A pass compares address and version, not the mode, so two objects with the same pair count as
  // the same backend.
  router::BackendMeta Meta() const override { return {"grpc", version_, addr_}; }
  // closeBackend skips a backend that answers false here, and the counter would then stay at 0.
  bool HasClose() const override { return true; }
  base::Result<> Close() override {
    // The time is stored before the count goes up, so a test that has seen closes reach 1 can read
    // the time of that close.
    closed_at = std::chrono::steady_clock::now().time_since_epoch().count();
    closes++;
    return {};
  }

  // When the last Close came.
  std::chrono::steady_clock::time_point closedAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(closed_at.load()));
  }

  std::atomic<int> closes{0};
  // Kept as a plain tick count, which fits an atomic integer; closedAt() turns it back into a time
  // point.
  std::atomic<std::chrono::steady_clock::rep> closed_at{0};

 private:
  std::string addr_, version_;
};

// A "grpc" prober whose answer per address the test sets between passes.
class Script {
 public:
  // Replaces the whole answer for one address. An empty set makes the agents of that source vanish
  // at the next pass.
  void Set(const std::string& addr, BackendSet set) {
    std::lock_guard lock(mu_);
    answers_[addr] = std::move(set);
  }
  SourceProber Prober() {
    // Captures `this`, so the Script must outlive the Discovery that holds the prober.
    return [this](const base::Context&, const config::BackendSource& s, bool) {
      // One pass may ask its sources on several tasks at once, hence the lock.
      std::lock_guard lock(mu_);
      if (calls_++ == 0) first_call_ = std::chrono::steady_clock::now();
      // An address that was never set gets an empty set. The answer is copied out, so the same
      // backend pointers are offered again at each pass until Set changes them.
      return answers_[s.Addr];
    };
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::chrono::steady_clock::time_point firstCall() {
    std::lock_guard lock(mu_);
    return first_call_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, BackendSet> answers_;
  int calls_ = 0;
  std::chrono::steady_clock::time_point first_call_;
};

config::Config configWith(std::vector<config::BackendSource> sources) {
  config::Config cfg;
  cfg.BackendSources = std::move(sources);
  cfg.DiscoverTimeout = 1s;
  // Matters just to tests that start the loop; runDiscover does not look at it.
  cfg.DiscoverInterval = 50ms;
  return cfg;
}

config::BackendSource grpcSource(std::string addr) { return {config::BackendMode::kGRPC, std::move(addr), ""}; }

// Leaves the cli prober unset. The close delay is a parameter because some tests wait for the
// delayed close and others must not see it happen.
Discovery::Options opts(Script& script, std::chrono::nanoseconds close_delay) {
  Discovery::Options o;
  o.grpc = script.Prober();
  o.close_delay = close_delay;
  return o;
}

TEST(Discovery, MockSourcesRegisterUnderTheirTags) {
  base::ScopedCaptureLogger logs;
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({{config::BackendMode::kMock, "", "mock-agent"}, {config::BackendMode::kMock, "", "other"}});
  Discovery d(cfg, router, {});
  d.runDiscover();
  auto metas = router->Metas();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas["mock-agent"].Mode, "mock");
  EXPECT_EQ(logs.sink().Find("gateway: backend appeared").size(), 2u);
  EXPECT_EQ(logs.sink().Find("gateway: using mock backend").size(), 2u);

  // A second pass changes nothing: mock metas are equal, so the new ones are
  // discarded and the old ones kept.
  auto before = router->Get("mock-agent");
  // Without this the lines of the first pass would still be found below.
  logs.sink().Clear();
  d.runDiscover();
  // Compares pointers: an equal but newly built backend in the router would fail.
  EXPECT_EQ(router->Get("mock-agent"), before);
  EXPECT_TRUE(logs.sink().Find("gateway: backend appeared").empty());
  EXPECT_TRUE(logs.sink().Find("gateway: backend changed, replacing").empty());
  EXPECT_TRUE(logs.sink().Find("gateway: backend disappeared").empty());
}

TEST(Discovery, FirstSourceWinsADuplicateAgentType) {
  base::ScopedCaptureLogger logs;
  Script script;
  auto first = std::make_shared<CountingBackend>("a:1", "1");
  auto second = std::make_shared<CountingBackend>("b:1", "1");
  script.Set("a:1", {{"claude", first}});
  script.Set("b:1", {{"claude", second}, {"codex", std::make_shared<CountingBackend>("b:1", "1")}});
  auto router = std::make_shared<router::Router>();
  // The order here decides the winner, not which source answers first: each answer lands in the
  // slot of its source's index and the slots are merged in that order.
  auto cfg = configWith({grpcSource("a:1"), grpcSource("b:1")});
  auto d = std::make_unique<Discovery>(cfg, router, opts(script, 10ms));
  d->runDiscover();
  EXPECT_EQ(router->Get("claude"), first);
  // Duplicates are dropped by type, so the rest of the second source's answer still counts.
  EXPECT_NE(router->Get("codex"), nullptr);
  auto dup = logs.sink().Find("gateway: duplicate agent_type from multiple sources");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(base::AttrText(dup[0], "agent_type"), "claude");
  // The dropped duplicate may share a connection with kept siblings, so it
  // is never queued for its close: the end of the discovery, which closes
  // every queued backend at once, leaves it open.
  d.reset();
  EXPECT_EQ(second->closes.load(), 0);
}

TEST(Discovery, ChangedBackendIsReplacedAndClosedLaterUnchangedNewOneAtOnce) {
  base::ScopedCaptureLogger logs;
  Script script;
  auto v1 = std::make_shared<CountingBackend>("a:1", "1.0");
  script.Set("a:1", {{"claude", v1}});
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({grpcSource("a:1")});
  Discovery d(cfg, router, opts(script, 100ms));
  d.runDiscover();

  // Same address and version: the newly built one is closed at once.
  auto same = std::make_shared<CountingBackend>("a:1", "1.0");
  script.Set("a:1", {{"claude", same}});
  d.runDiscover();
  EXPECT_EQ(router->Get("claude"), v1);
  // This close happens inside the pass, so it can be checked without waiting. The close of a
  // replaced backend comes from the closer task and has to be polled for.
  EXPECT_EQ(same->closes.load(), 1);
  EXPECT_EQ(v1->closes.load(), 0);

  auto v2 = std::make_shared<CountingBackend>("a:1", "2.0");
  script.Set("a:1", {{"claude", v2}});
  // Taken before the pass queues the close, so time spent in the pass can only lengthen the
  // measured gap.
  const auto replaced_at = std::chrono::steady_clock::now();
  d.runDiscover();
  EXPECT_EQ(router->Get("claude"), v2);
  auto changed = logs.sink().Find("gateway: backend changed, replacing");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(base::AttrText(changed[0], "old_version"), "1.0");
  EXPECT_EQ(base::AttrText(changed[0], "new_version"), "2.0");
  EXPECT_TRUE(base::testing::Eventually([&] { return v1->closes.load() == 1; }));
  // Not before its grace had passed.
  EXPECT_GE(v1->closedAt() - replaced_at, 100ms);
  EXPECT_EQ(v2->closes.load(), 0);
}

TEST(Discovery, VanishedTypeIsRemovedAndReappearsLater) {
  base::ScopedCaptureLogger logs;
  Script script;
  auto be = std::make_shared<CountingBackend>("a:1", "1");
  script.Set("a:1", {{"claude", be}});
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({grpcSource("a:1")});
  Discovery d(cfg, router, opts(script, 10ms));
  d.runDiscover();
  // The source still answers but offers nothing, which a pass treats as the type having gone.
  script.Set("a:1", {});
  d.runDiscover();
  EXPECT_EQ(router->Get("claude"), nullptr);
  EXPECT_EQ(logs.sink().Find("gateway: backend disappeared").size(), 1u);
  EXPECT_TRUE(base::testing::Eventually([&] { return be->closes.load() == 1; }));

  script.Set("a:1", {{"claude", std::make_shared<CountingBackend>("a:1", "1")}});
  d.runDiscover();
  EXPECT_NE(router->Get("claude"), nullptr);
  // One line from the first pass and one from the third: after the removal the type is no longer
  // in the router's snapshot, so it counts as new.
  EXPECT_EQ(logs.sink().Find("gateway: backend appeared").size(), 2u);
}

TEST(Discovery, ModesWithoutAProberYieldNothingAndSayWhy) {
  base::ScopedCaptureLogger logs;
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({{config::BackendMode::kCLI, "", ""}, grpcSource("127.0.0.1:1")});
  // Empty options leave both probers unset; each source then yields an empty set and one warning.
  Discovery d(cfg, router, {});
  d.runDiscover();
  EXPECT_TRUE(router->Types().empty());
  EXPECT_EQ(logs.sink().Find("gateway: cli backend mode is not available in this build").size(), 1u);
  EXPECT_EQ(logs.sink().Find("gateway: grpc backend mode is not available in this build").size(), 1u);
}

// Ending the pass's parent context ends a source that would otherwise hold
// the pass for its whole time limit; what the others found is still merged.
TEST(Discovery, EndingTheParentCutsThePassShort) {
  // Set once the source is being asked, so that stop() below comes in the middle of the pass. A
  // promise takes one value: the prober may run just once, which holds with one grpc source and
  // one pass.
  std::promise<void> entered;
  std::promise<std::string> ended_with;
  Discovery::Options o;
  o.grpc = [&](const base::Context& ctx, const config::BackendSource&, bool) {
    entered.set_value();
    ctx.Wait();
    ended_with.set_value(ctx.Err()->text());
    return BackendSet{};
  };
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({grpcSource("slow:1"), {config::BackendMode::kMock, "", "mock-agent"}});
  cfg.DiscoverTimeout = 60s;  // what the source would wait for without the parent
  Discovery d(cfg, router, std::move(o));
  auto [parent, stop] = base::WithCancel(base::Context::Background());
  // The pass blocks in the source, so it runs on another thread while this one cancels its parent.
  auto pass = std::async(std::launch::async, [&, parent = parent] { d.runDiscover(parent); });
  entered.get_future().wait();
  stop();
  pass.get();
  // This text shows that the cancel ended the source, not the 60 s limit.
  EXPECT_EQ(ended_with.get_future().get(), "context canceled");
  EXPECT_EQ(router->Types(), std::vector<std::string>{"mock-agent"});
}

TEST(Discovery, LoopRepeatsPassesUntilStopped) {
  base::ScopedCaptureLogger logs;
  Script script;
  script.Set("a:1", {{"claude", std::make_shared<CountingBackend>("a:1", "1")}});
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({grpcSource("a:1")});
  cfg.DiscoverInterval = 20ms;
  auto d = std::make_unique<Discovery>(cfg, router, opts(script, 10ms));
  const auto started = std::chrono::steady_clock::now();
  auto stop = d->startDiscoverLoop();
  // With a single source each pass makes one call, so three calls mean the loop has come round
  // again.
  ASSERT_TRUE(base::testing::Eventually([&] { return script.calls() >= 3; }));
  EXPECT_GE(script.firstCall() - started, 20ms);  // the first pass comes one interval later
  EXPECT_NE(router->Get("claude"), nullptr);
  stop();
  const int at_stop = script.calls();
  // The end of the discovery waits for the loop's task, so a loop that went
  // on past the stop would hang here. A pass under way when stop came may
  // still ask its source.
  d.reset();
  // The loop's task has ended, so the count is final. If stop came at 3 calls, 3 or 4 are
  // accepted.
  EXPECT_LE(script.calls(), at_stop + 1);
  EXPECT_FALSE(logs.sink().Find("gateway: discovery tick").empty());
}

// Without tasks a pass still asks every source, on its own thread.
TEST(Discovery, SourcesWhoseTasksCannotStartAreAskedByThePassItself) {
  base::ScopedCaptureLogger logs;
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({{config::BackendMode::kMock, "", "mock-agent"}, {config::BackendMode::kMock, "", "other"}});
  Discovery d(cfg, router, {});
  {
    // Lets one task start and refuses the next: the first source gets the task and the second is
    // asked by the pass itself, which gives exactly one warning.
    base::ScopedTaskStartFailure no_threads(/*pass=*/1);
    d.runDiscover();
  }
  EXPECT_EQ(router->Types(), (std::vector<std::string>{"mock-agent", "other"}));
  auto warned = logs.sink().Find("gateway: discovery source probed on the pass's own thread");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(base::AttrText(warned[0], "err"), "Resource temporarily unavailable");
}

TEST(Discovery, ALoopWithoutATaskIsReportedAndStopsCleanly) {
  base::ScopedCaptureLogger logs;
  Script script;
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({grpcSource("a:1")});
  Discovery d(cfg, router, opts(script, 10ms));
  std::function<void()> stop;
  {
    base::ScopedTaskStartFailure no_threads;
    stop = d.startDiscoverLoop();
  }
  auto failed = logs.sink().Find("gateway: periodic discovery not started");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::Level::kError);
  // The stop operation just closes the queue in the shared loop state, so it works without a task
  // behind it.
  stop();
}

// One task closes every removed backend in turn: with room for a single
// task, three delayed closes all happen.
TEST(Discovery, OneTaskWaitsForEveryDelayedClose) {
  Script script;
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({});
  Discovery d(cfg, router, opts(script, 10ms));
  std::vector<std::shared_ptr<CountingBackend>> removed;
  for (int i = 0; i < 3; i++) removed.push_back(std::make_shared<CountingBackend>("a:1", std::to_string(i)));
  // The first deferred close uses up the one permitted start. The other two find the closer
  // running and merely queue their backend and wake it, so no start is refused.
  base::ScopedTaskStartFailure one_task(/*pass=*/1);
  for (auto& be : removed) d.deferCloseBackend(be);
  for (auto& be : removed) EXPECT_TRUE(base::testing::Eventually([&] { return be->closes.load() == 1; }));
  EXPECT_EQ(one_task.Refused(), 0);
}

// Destroying the discovery closes at once what still waits for its close.
TEST(Discovery, PendingClosesHappenWhenTheDiscoveryGoes) {
  Script script;
  auto router = std::make_shared<router::Router>();
  auto cfg = configWith({});
  auto be = std::make_shared<CountingBackend>("a:1", "1");
  {
    // With a delay of one hour the timer cannot be what closes the backend. Leaving the block
    // destroys the discovery, which first waits for the closer task and then closes what is still
    // pending.
    Discovery d(cfg, router, opts(script, std::chrono::hours(1)));
    d.deferCloseBackend(be);
    EXPECT_EQ(be->closes.load(), 0);
  }
  // The test's own pointer keeps the backend alive, so its counter can be read after the discovery
  // has gone.
  EXPECT_EQ(be->closes.load(), 1);
}

}  // namespace
}  // namespace corvane::discovery
