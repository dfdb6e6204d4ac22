#include "server/internal/gateway/discovery/discovery.h"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/internal/gateway/backend/mock.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"

namespace corvane::discovery {

namespace {
base::Logger log() { return base::DefaultLogger(); }
}  // namespace

struct Discovery::LoopState {
  base::Queue<int> stop{1};  // closed by the stop operation
  std::thread thread;
};

Discovery::Discovery(const config::Config& cfg, std::shared_ptr<router::Router> router, Options opts)
    : cfg_(cfg), router_(std::move(router)), opts_(std::move(opts)) {}

Discovery::~Discovery() {
  if (loop_ && loop_->thread.joinable()) {
    loop_->stop.Close();
    loop_->thread.join();
  }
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
  {
    std::vector<std::thread> tasks;
    tasks.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); i++) {
      tasks.emplace_back([this, i, &sources, &slots, &parent] {
        auto [ctx, release] = base::WithTimeout(parent, cfg_.DiscoverTimeout);
        slots[i] = discoverBackends(ctx, sources[i]);
        release();
      });
    }
    for (auto& t : tasks) t.join();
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
    log().Warn("gateway: discovery interval is not positive, periodic discovery off",
               {{"interval", interval}});
    return [loop = loop_] { loop->stop.Close(); };
  }
  loop_->thread = std::thread([this, loop = loop_, interval] {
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
  return [loop = loop_] { loop->stop.Close(); };
}

void Discovery::deferCloseBackend(router::BackendPtr backend) const {
  std::thread([backend = std::move(backend), delay = opts_.close_delay] {
    std::this_thread::sleep_for(delay);
    closeBackend(backend);
  }).detach();
}

void closeBackend(const router::BackendPtr& backend) {
  if (backend && backend->HasClose()) (void)backend->Close();
}

}  // namespace corvane::discovery
