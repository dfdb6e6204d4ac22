#include <chrono>
#include <limits>
#include <optional>

#include "desktop-control/ax/readers.h"
#include "desktop-control/ax/walk.h"
#include "desktop-control/base/params.h"
#include "desktop-control/sidecar/handlers.h"

namespace ostrevel::sidecar {

namespace {

using Case = SidecarError::Case;

std::int64_t limit(const json* scope, std::string_view key, std::int64_t fallback) {
  // Used unchanged; an integral number beyond int64 stands at its edge.
  auto i = base::readInteger(scope, key);
  return i ? i->value : fallback;
}

}  // namespace

HandlerResult handleSnapshot(Context& ctx, Params params) {
  const json* scope = base::readObject(params, "scope");
  if (scope == nullptr) return snapshotForeground(ctx, ax::DEFAULT_MAX_NODES, ax::DEFAULT_MAX_DEPTH);
  const std::int64_t maxNodes = limit(scope, "maxNodes", ax::DEFAULT_MAX_NODES);
  const std::int64_t maxDepth = limit(scope, "maxDepth", ax::DEFAULT_MAX_DEPTH);
  const auto type = base::readString(scope, "type");
  if (!type) return snapshotForeground(ctx, maxNodes, maxDepth);
  if (auto pid = base::readInteger(scope, "processId");
      pid && pid->value > 0 && (*type == "app" || *type == "window")) {
    // Never cut to 32 bits: 2^32 + 812 is no way of naming 812.
    if (pid->value > std::numeric_limits<std::int32_t>::max())
      return base::fail(Case::invalidArgument, "snapshot.scope.processId must be at most 2147483647");
    return snapshotByPid(ctx, static_cast<std::int32_t>(pid->value), maxNodes, maxDepth);
  }
  if (auto bundle = base::readString(scope, "appBundleId"); *type == "app" && bundle && !bundle->empty())
    return snapshotByBundleId(ctx, *bundle, maxNodes, maxDepth);
  return snapshotForeground(ctx, maxNodes, maxDepth);
}

HandlerResult snapshotByPid(Context& ctx, std::int32_t pid, std::int64_t maxNodes, std::int64_t maxDepth) {
  if (!axTrusted(ctx)) return base::fail(Case::permissionDenied, std::string(kAxTrustRequired));
  auto app = ctx.platform.RunningApplicationWithPid(pid);
  if (!app) return base::fail(Case::notFound, "no running application with pid " + std::to_string(pid));
  return snapshotFromAppElement(ctx, ctx.platform.CreateApplication(pid), *app, "byPid", maxNodes, maxDepth);
}

HandlerResult snapshotByBundleId(Context& ctx, const std::string& bundleId, std::int64_t maxNodes,
                                 std::int64_t maxDepth) {
  if (!axTrusted(ctx)) return base::fail(Case::permissionDenied, std::string(kAxTrustRequired));
  std::optional<platform::RunningApplication> chosen;
  for (platform::RunningApplication& app : ctx.platform.RunningApplications()) {
    if (app.bundleIdentifier != bundleId) continue;
    // The active instance wins; else the first in the platform's order.
    if (!chosen || (app.active && !chosen->active)) chosen = std::move(app);
  }
  if (!chosen) return base::fail(Case::notFound, "no running application with bundleId " + bundleId);
  return snapshotFromAppElement(ctx, ctx.platform.CreateApplication(chosen->pid), *chosen, "byBundleId", maxNodes,
                                maxDepth);
}

HandlerResult snapshotForeground(Context& ctx, std::int64_t maxNodes, std::int64_t maxDepth) {
  if (!axTrusted(ctx)) return base::fail(Case::permissionDenied, std::string(kAxTrustRequired));
  // The workspace answers on the main thread only.
  std::optional<platform::RunningApplication> front;
  (void)ctx.platform.RunOnMain([&] { front = ctx.platform.FrontmostApplication(); });
  if (!front) return base::fail(Case::notFound, "no foreground application");
  return snapshotFromAppElement(ctx, ctx.platform.CreateApplication(front->pid), *front, "frontmost", maxNodes,
                                maxDepth);
}

HandlerResult snapshotFromAppElement(Context& ctx, const platform::ElementRef& appElement,
                                     const platform::RunningApplication& app, std::string_view rootKindHint,
                                     std::int64_t maxNodes, std::int64_t maxDepth) {
  platform::Platform& p = ctx.platform;
  platform::ElementRef root;
  std::string_view rootKind;
  if (auto focused = ax::axChildElement(p, appElement, "AXFocusedWindow")) {
    root = std::move(focused);
    rootKind = "focusedWindow";
  } else if (auto main = ax::axChildElement(p, appElement, "AXMainWindow")) {
    root = std::move(main);
    rootKind = "mainWindow";
  } else {
    root = appElement;
    rootKind = "application";
  }

  ax::NodeBuilder b;
  const auto rootId = ax::walkAX(p, root, std::nullopt, 0, 0, maxNodes, maxDepth, b);
  if (!rootId) return base::fail(Case::internal, "walk AX failed");
  const auto capturedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  json scope = {{"type", "foreground"}, {"rootKind", rootKind}, {"entry", rootKindHint}, {"appPid", app.pid}};
  if (app.bundleIdentifier) scope["appBundleId"] = *app.bundleIdentifier;
  if (app.localizedName) scope["appName"] = *app.localizedName;
  scope["maxNodes"] = maxNodes;
  scope["maxDepth"] = maxDepth;

  json doc = {{"schemaVersion", SCHEMA_VERSION},  {"surface", "desktop"},      {"platform", "darwin"},
              {"capturedAt", capturedAt},         {"scope", std::move(scope)}, {"rootElementId", *rootId},
              {"elements", std::move(b.elements)}};
  if (rootKind != "application") {
    if (auto id = ax::axStringAttr(p, root, "AXIdentifier"); id && !id->empty()) doc["frontmostWindowId"] = *id;
    if (auto title = ax::axStringAttr(p, root, "AXTitle"); title && !title->empty()) {
      doc["frontmostWindowTitle"] = *title;
      if (!doc.contains("frontmostWindowId")) doc["frontmostWindowId"] = *title;
    }
  }
  return doc;
}

}  // namespace ostrevel::sidecar
