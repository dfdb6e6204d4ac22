// corvane, the gateway daemon: builds one of every component, connects
// them, serves until SIGINT or SIGTERM, then shuts down.
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "server/internal/gateway/backend/grpcbackend/grpcbackend.h"
#include "server/internal/gateway/config/config.h"
#include "server/internal/gateway/debugapi/debugapi.h"
#include "server/internal/gateway/discovery/cli_source.h"
#include "server/internal/gateway/discovery/discovery.h"
#include "server/internal/gateway/httpserver/server.h"
#include "server/internal/gateway/larkchannel/channel.h"
#include "server/internal/gateway/larkchannel/dispatcher.h"
#include "server/internal/gateway/larkchannel/media.h"
#include "server/internal/gateway/metrics/http_handler.h"
#include "server/internal/gateway/metrics/metrics.h"
#include "server/internal/gateway/router/router.h"
#include "server/internal/gateway/runmanager/manager.h"
#include "server/internal/gateway/trace/reporter.h"
#include "server/internal/gateway/wecomchannel/channel.h"
#include "server/internal/gateway/wsclient/client.h"
#include "server/pkg/agent/child.h"
#include "server/pkg/base/context.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/signals.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::gateway {
namespace {

// Starts an HTTP server on host:port; a port outside 0..65535 fails the way
// a listener would.
base::Result<std::unique_ptr<httpserver::Server>> serve(httpserver::Mux mux, const std::string& host, int64_t port) {
  // The port arrives as a 64-bit integer and is narrowed to 16 bits for Listen, so the range has
  // to be checked first: 70000 would otherwise wrap to 4464 and the server would listen on the
  // wrong port.
  if (port < 0 || port > 65535) {
    return base::Fail("listen tcp: address {}: invalid port", port);
  }
  auto server = std::make_unique<httpserver::Server>(std::move(mux));
  // On failure only the error text is passed on, and the unique_ptr destroys the server on return.
  // A caller therefore gets either a listening server or an error, never a half-started one.
  if (auto ok = server->Listen(host, static_cast<uint16_t>(port)); !ok) return base::Fail(ok.error());
  return server;
}

std::string signalText(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return fmt::format("signal {}", sig);
  }
}

// Returns only when startup fails, with 1; both orderly endings leave through std::_Exit(0). The
// components are locals, and several callbacks below hold references to manager and log, so both
// are declared before the client that stores those callbacks. Keep that order: on an early return,
// locals are destroyed in reverse.
int run() {
  // Before any other thread exists.
  const std::shared_ptr<base::StopSignals> signals = base::WatchStopSignals();

  // Installed before the configuration is read, so that a load failure can already be logged.
  base::SetDefaultLogger(base::Logger(std::make_shared<base::TextSink>(2, base::Level::kInfo)));
  base::Logger log = base::DefaultLogger();
  runtime::SilenceProtobufLogging();

  auto loaded = config::LoadConfig();
  if (!loaded) {
    log.Error("failed to load config", {{"err", loaded.error()}});
    return 1;
  }
  const config::Config cfg = std::move(*loaded);
  log.Info("gateway starting", {{"runtime_id", cfg.RuntimeID},
                                {"version", cfg.Version},
                                {"ws_url", cfg.AgentServiceWSURL},
                                {"sources", static_cast<int64_t>(cfg.BackendSources.size())}});

  // The one table of backends, shared by discovery, the run manager, the chat channels, the debug
  // API and the client callbacks.
  auto router = std::make_shared<router::Router>();
  discovery::Discovery::Options discovery_opts;
  // The CLI probe ignores the source entry and the flag it is handed; only the context, which can
  // end it early, is passed on.
  discovery_opts.cli = [](const base::Context& ctx, const config::BackendSource&, bool) {
    return discovery::discoverCLIBackends(ctx);
  };
  discovery_opts.grpc = grpcbackend::ProbeSource;
  discovery::Discovery discoverer(cfg, router, std::move(discovery_opts));
  // A signal during the first pass ends it and the gateway, which has
  // started nothing else yet.
  discoverer.runDiscover(signals->stopping);
  // TryReceive does not wait: with no signal queued, startup goes on. This is the only such check
  // during startup, so a signal that comes later stays in the queue until the Receive near the end
  // of this function.
  if (auto sig = signals->queue.TryReceive()) {
    log.Info("gateway shutting down", {{"signal", signalText(*sig)}});
    agent::KillAllChildren();
    log.Info("gateway stopped");
    std::_Exit(0);
  }
  // An empty result is not an error. The gateway starts without backends and the loop started
  // below may add them later.
  if (auto types = router->Types(); !types.empty()) {
    log.Info("gateway: initial backends discovered", {{"agent_types", types}});
  } else {
    log.Warn("gateway: no backends found at startup, will retry in background");
  }
  // The returned function stops the loop and is called first at shutdown.
  auto stop_discovery = discoverer.startDiscoverLoop();

  trace::Reporter tracer = trace::NewReporter({.Enabled = cfg.TraceEnabled,
                                               .ServerURL = cfg.TraceServerURL,
                                               .Timeout = cfg.TraceTimeout,
                                               .RuntimeID = cfg.RuntimeID});
  runmanager::Manager manager(router, tracer);

  // The client adds its durations to the clock, and the configuration takes
  // up to 2562047h.
  auto capped = [](base::Duration d) { return base::CapForClock(d); };
  wsclient::Options ws_opts;
  ws_opts.AgentServiceWSURL = cfg.AgentServiceWSURL;
  ws_opts.RuntimeID = cfg.RuntimeID;
  ws_opts.Version = cfg.Version;
  // For scale, 2562047h is about 9.2233692e18 ns, just under the signed 64-bit limit of about
  // 9.2233720e18. Adding a current time to such a nanosecond count would overflow, hence the cap
  // on each duration handed over here.
  ws_opts.HeartbeatInterval = capped(cfg.HeartbeatInterval);
  ws_opts.ReconnectInitial = capped(cfg.ReconnectInitial);
  ws_opts.ReconnectMax = capped(cfg.ReconnectMax);
  ws_opts.DisconnectGracePeriod = capped(cfg.DisconnectGracePeriod);
  ws_opts.WSHandshakeTimeout = capped(cfg.WSHandshakeTimeout);
  ws_opts.WSWriteDeadline = capped(cfg.WSWriteDeadline);
  ws_opts.WSReadDeadline = capped(cfg.WSReadDeadline);
  ws_opts.ActiveRuns = [&manager] { return static_cast<int32_t>(manager.ActiveRuns()); };
  // A callback rather than a list, because the background loop can change the backends after
  // startup; each call reads the router as it is then.
  ws_opts.AgentTypes = [router] { return router->Types(); };
  ws_opts.BackendMetas = [router] { return router->Metas(); };
  std::shared_ptr<wsclient::Client> client = wsclient::Client::New(std::move(ws_opts));

  // The client stores this callback, so capturing a shared_ptr to itself would form a cycle and
  // keep it alive forever. With the weak reference, lock() yields null once the client is gone,
  // and the manager receives that null.
  client->OnDispatch([&manager, client_ref = std::weak_ptr<wsclient::Client>(client)](pb::RunDispatchPayload d) {
    manager.Start(std::move(d), client_ref.lock(), runmanager::kSourceWS);
  });
  client->OnCancel([&manager, &log, client_ref = std::weak_ptr<wsclient::Client>(client)](wsclient::CancelInfo c) {
    log.Info("gateway: received cancel", {{"run_id", c.RunID}, {"session_id", c.SessionID}});
    manager.Cancel(c.RunID, c.SessionID, c.Reason, client_ref.lock());
  });
  // The source tag is the same one OnDispatch passes to Start, which tells the manager which runs
  // the lost connection concerns.
  client->OnDisconnect([&manager, &log] {
    log.Warn("gateway: upstream disconnected, failing WS-sourced runs");
    manager.FailAllRuns(runmanager::kSourceWS, "upstream connection lost");
  });

  // Stays null when the channel is disabled; the shutdown code tests for that.
  std::shared_ptr<larkchannel::Channel> lark;
  if (cfg.Lark.Enabled) {
    log.Info("gateway: lark channel enabled", {{"data_dir", cfg.Lark.DataDir}});
    auto store = larkchannel::NewFileStore(cfg.Lark.DataDir);
    if (!store) {
      // Also in debug mode, as for WeCom below.
      log.Error("gateway: failed to create lark store", {{"err", store.error()}});
      return 1;
    }
    // Remains null without an HTTP URL, and the dispatcher is then built with a null uploader.
    std::shared_ptr<larkchannel::MediaUploader> uploader;
    if (!cfg.AgentServiceHTTPURL.empty()) {
      uploader = larkchannel::NewHTTPMediaUploader(cfg.AgentServiceHTTPURL);
    } else {
      log.Warn("gateway: agent_service.http_url not set; lark media attachments will be ignored");
    }
    const larkchannel::StreamConfig stream{.Throttle = capped(cfg.Lark.StreamThrottle),
                                           .CardMaxBytes = cfg.Lark.CardMaxBytes,
                                           .UseCardkit = cfg.Lark.UseCardkit};
    // The dispatcher and the channel are given the same store, and runs go through the same
    // manager as those from the WebSocket client.
    auto dispatcher = larkchannel::NewDispatcher(*store, manager.Dispatcher(), std::move(uploader), stream);
    larkchannel::ChannelOptions lark_opts;
    lark_opts.BaseURL = cfg.Lark.BaseURL;
    lark = larkchannel::Channel::New(*store, router,
                                     {.Allowlist = cfg.Lark.GroupAllowlist,
                                      .RequireMention = cfg.Lark.RequireMention,
                                      .RespondToMentionAll = cfg.Lark.RespondToMentionAll},
                                     std::move(lark_opts));
    // The dispatcher is attached before Start, so it is in place by the time messages can arrive.
    lark->SetDispatcher(std::move(dispatcher));
    if (auto started = lark->Start(); !started) {
      log.Error("gateway: lark channel start failed", {{"err", started.error()}});
      // In debug mode startup continues with lark still set, so Shutdown is also called on a
      // channel whose Start failed.
      if (!cfg.DebugEnabled) return 1;
    }
  }
  std::shared_ptr<wecomchannel::Channel> wecom;
  if (cfg.Wecom.Enabled) {
    log.Info("gateway: wecom channel enabled", {{"data_dir", cfg.Wecom.DataDir}});
    auto store = wecomchannel::NewFileStore(cfg.Wecom.DataDir);
    if (!store) {
      // Also in debug mode: without its store the channel cannot keep a chat's session.
      log.Error("gateway: failed to create wecom store", {{"err", store.error()}});
      return 1;
    }
    // Only the throttle comes from the configuration; the other three timings are fixed constants
    // of the channel.
    const wecomchannel::StreamConfig stream{.Throttle = capped(cfg.Wecom.StreamThrottle),
                                            .StreamTimeout = wecomchannel::kStreamSafetyWindow,
                                            .FinishDelay = wecomchannel::kDefaultFinishDelay,
                                            .KeepaliveInterval = wecomchannel::kDefaultKeepaliveInterval};
    auto dispatcher = wecomchannel::NewDispatcher(*store, manager.Dispatcher(), stream);
    wecom = wecomchannel::Channel::New(*store, router, cfg.Wecom.WSURL);
    wecom->SetDispatcher(std::move(dispatcher));
    if (auto started = wecom->Start(); !started) {
      log.Error("gateway: wecom channel start failed", {{"err", started.error()}});
      if (!cfg.DebugEnabled) return 1;
    }
  }

  // Connecting comes after all callbacks are registered, so a dispatch or cancel that arrives at
  // once finds its handler.
  if (auto connected = client->Connect(); !connected) {
    if (!cfg.DebugEnabled) {
      log.Error("failed to connect to agent-service", {{"err", connected.error()}});
      return 1;
    }
    log.Warn("failed to connect to agent-service (debug mode, continuing)", {{"err", connected.error()}});
  }
  log.Info("gateway started");

  // Declared outside the block so the server outlives it. If listening fails, the error is logged
  // and the gateway runs on without metrics, in any mode.
  std::unique_ptr<httpserver::Server> metrics_server;
  {
    httpserver::Mux mux;
    (void)mux.Handle("/metrics", metrics::HTTPHandler(metrics::DefaultRegistry()));
    log.Info("gateway: metrics endpoint", {{"addr", fmt::format(":{}", cfg.MetricsPort)}});
    auto served = serve(std::move(mux), "", cfg.MetricsPort);
    if (served)
      metrics_server = std::move(*served);
    else
      log.Error("gateway: metrics server failed", {{"err", served.error()}});
  }

  // The handler is declared before the server whose routes it registers, so it would be destroyed
  // after it.
  std::unique_ptr<debugapi::Handler> debug_handler;
  std::unique_ptr<httpserver::Server> debug_server;
  if (cfg.DebugEnabled) {
    debug_handler = std::make_unique<debugapi::Handler>(router, cfg);
    httpserver::Mux mux;
    (void)debug_handler->RegisterRoutes(mux);
    // Used for the log only; serve takes host and port separately and checks the port itself.
    std::string addr = fmt::format("{}:{}", cfg.DebugHost, cfg.DebugPort);
    log.Info("gateway: debug API enabled", {{"addr", addr}});
    auto served = serve(std::move(mux), cfg.DebugHost, cfg.DebugPort);
    if (served)
      debug_server = std::move(*served);
    else
      log.Error("gateway: debug server failed", {{"err", served.error()}});
  }

  // Blocks the main thread until a signal arrives. If the queue yields no value, shutdown proceeds
  // as if SIGTERM had been received.
  const int sig = signals->queue.Receive().value_or(SIGTERM);
  log.Info("gateway shutting down", {{"signal", signalText(sig)}});
  // Discovery, the channels and the client are stopped before the children are killed. In the
  // opposite order, work arriving in between could launch an agent program after the kill and
  // leave it running.
  stop_discovery();
  if (lark) lark->Shutdown();
  if (wecom) wecom->Shutdown();
  client->Shutdown();
  // Runs are not awaited, but no agent program may outlive the gateway.
  agent::KillAllChildren();
  log.Info("gateway stopped");
  // Runs in flight are neither cancelled nor awaited, and their threads
  // still use the components: end the process here, without running
  // destructors under them.
  std::_Exit(0);
}

}  // namespace
}  // namespace corvane::gateway

int main() { return corvane::gateway::run(); }
