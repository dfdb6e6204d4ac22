#include "server/internal/gateway/discovery/discovery.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "server/internal/gateway/backend/mock.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/task.h"

namespace corvane::discovery {

namespace {
base::Logger log() { return base::DefaultLogger(); }
}  // namespace

struct Discovery::LoopState {
  base::Queue<int> stop{1};  // closed by the stop operation
};

// The backends waiting for their close, and the one task that closes each
// when it is due.
struct Discovery::Closer {
  std::mutex mu;
  std::condition_variable wake;
  std::multimap<base::Clock::time_point, router::BackendPtr> pending;  // guarded by mu
  bool running = false;                                                // guarded by mu; the task is in flight
  bool stopping = false;                                               // guarded by mu
};

Discovery::Discovery(const config::Config& cfg, std::shared_ptr<router::Router> router, Options opts)
    : cfg_(cfg), router_(std::move(router)), opts_(std::move(opts)), closer_(std::make_unique<Closer>()) {}

Discovery::~Discovery() {
  if (loop_) loop_->stop.Close();
  {
    std::lock_guard lock(closer_->mu);
    closer_->stopping = true;
  }
  closer_->wake.notify_all();
  tasks_.Wait();
  for (auto& [due, backend] : closer_->pending) closeBackend(backend);
}

BackendSet Discovery::discoverBackends(const base::Context& ctx, const config::BackendSource& source) const {
  switch (source.Mode) {
    case config::BackendMode::kCLI:
      if (opts_.cli) return opts_.cli(ctx, source, cfg_.GRPCInsecure);
      log().Warn("gateway: cli backend mode is not available in this build");
      return {};
    case config::BackendMode::kGRPC:
      if (opts_.grpc) return opts_.grpc(ctx, source, cfg_.GRPCInsecure);
      log().Warn("gateway: grpc backend mode is not available in this build", {{"addr", source.Addr}});
      return {};
    case config::BackendMode::kMock: {
      log().Info("gateway: using mock backend", {{"agent_type", source.Tag}});
      return {{source.Tag, std::make_shared<backend::MockBackend>(source.Tag)}};
    }
  }
  log().Warn("gateway: unknown backend mode", {{"mode", std::string(config::ToString(source.Mode))}});
  return {};
}

void Discovery::runDiscover(const base::Context& parent) {
  const auto& sources = cfg_.BackendSources;
  std::vector<BackendSet> slots(sources.size());
  auto probe = [&](std::size_t i) {
    auto [ctx, release] = base::WithTimeout(parent, cfg_.DiscoverTimeout);
    slots[i] = discoverBackends(ctx, sources[i]);
    release();
  };
  {
    base::TaskGroup tasks;
    std::vector<std::size_t> unstarted;
    for (std::size_t i = 0; i < sources.size(); i++) {
      if (auto started = tasks.Go([&probe, i] { probe(i); }); !started) {
        log().Warn("gateway: discovery source probed on the pass's own thread", {{"err", started.error()}});
        unstarted.push_back(i);
      }
    }
    // The pass's answer does not depend on the tasks: what could not be
    // started is asked here, after the others are on their way.
    for (std::size_t i : unstarted) probe(i);
    tasks.Wait();
  }

  BackendSet merged;
  for (auto& slot : slots) {
    for (auto& [type, be] : slot) {
      if (merged.contains(type)) {
        // The later source's backend is dropped without Close: a backend that
        // shares a connection with kept siblings must not take it down.
        log().Error("gateway: duplicate agent_type from multiple sources", {{"agent_type", type}});
        continue;
      }
      merged.emplace(type, be);
    }
  }

  const std::vector<std::string> snapshot = router_->Types();
  const std::set<std::string> known(snapshot.begin(), snapshot.end());

  for (auto& [type, be] : merged) {
    if (!known.contains(type)) log().Info("gateway: backend appeared", {{"agent_type", type}});
    if (auto current = router_->Get(type)) {
      router::BackendMeta old_meta = current->Meta(), new_meta = be->Meta();
      if (old_meta.Addr == new_meta.Addr && old_meta.Version == new_meta.Version) {
        closeBackend(be);
        continue;
      }
      log().Info("gateway: backend changed, replacing", {{"agent_type", type},
                                                         {"old_addr", old_meta.Addr},
                                                         {"old_version", old_meta.Version},
                                                         {"new_addr", new_meta.Addr},
                                                         {"new_version", new_meta.Version}});
    }
    if (auto replaced = router_->Add(type, be)) deferCloseBackend(std::move(replaced));
  }

  for (const auto& type : snapshot) {
    if (merged.contains(type)) continue;
    log().Warn("gateway: backend disappeared", {{"agent_type", type}});
    if (auto removed = router_->Remove(type)) deferCloseBackend(std::move(removed));
  }
}

std::function<void()> Discovery::startDiscoverLoop() {
  loop_ = std::make_shared<LoopState>();
  // The configuration takes up to 2562047h.
  const base::Duration interval = base::CapForClock(cfg_.DiscoverInterval);
  if (interval <= base::Duration::zero()) {
    // A ticker needs a positive period: such a value turns the loop off.
    log().Warn("gateway: discovery interval is not positive, periodic discovery off", {{"interval", interval}});
    return [loop = loop_] { loop->stop.Close(); };
  }
  auto started = tasks_.Go([this, loop = loop_, interval] {
    auto next = base::Clock::now() + interval;
    bool due = false;  // a tick came during the last pass
    for (;;) {
      if (!due) (void)loop->stop.ReceiveUntil(next);
      if (loop->stop.Closed()) return;
      if (!due && base::Clock::now() < next) continue;
      due = false;
      log().Debug("gateway: discovery tick", {{"interval", interval}});
      runDiscover();
      next += interval;
      auto now = base::Clock::now();
      if (now >= next) {
        // Ticks during the pass: one waits, the others are dropped.
        due = true;
        next += interval * (1 + (now - next) / interval);
      }
    }
  });
  if (!started) log().Error("gateway: periodic discovery not started", {{"err", started.error()}});
  return [loop = loop_] { loop->stop.Close(); };
}

void Discovery::deferCloseBackend(router::BackendPtr backend) {
  if (!backend) return;
  const auto due = base::Clock::now() + base::CapForClock(opts_.close_delay);
  Closer& c = *closer_;
  std::lock_guard lock(c.mu);
  c.pending.emplace(due, std::move(backend));
  c.wake.notify_all();
  if (c.running || c.stopping) return;
  // Until the task runs, the backends wait; the next deferred close tries
  // again, and the destructor closes whatever is left.
  if (auto started = tasks_.Go([this] { runCloser(); }); !started) {
    log().Error("gateway: backend close timer not started", {{"err", started.error()}});
    return;
  }
  c.running = true;
}

void Discovery::runCloser() {
  Closer& c = *closer_;
  std::unique_lock lock(c.mu);
  while (!c.stopping) {
    if (c.pending.empty()) {
      c.wake.wait(lock);
      continue;
    }
    auto first = c.pending.begin();
    if (base::Clock::now() < first->first) {
      c.wake.wait_until(lock, first->first);  // only this task takes entries out
      continue;
    }
    router::BackendPtr backend = std::move(first->second);
    c.pending.erase(first);
    lock.unlock();
    closeBackend(backend);
    backend.reset();
    lock.lock();
  }
}

void closeBackend(const router::BackendPtr& backend) {
  if (backend && backend->HasClose()) (void)backend->Close();
}

}  // namespace corvane::discovery
