// The method handlers (the input ones are in input.h), and the snapshot
// entries they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-control/sidecar/protocol.h"

namespace ostrevel::sidecar {

// The trust failure of the snapshot and hit-test entries.
inline constexpr std::string_view kAxTrustRequired =
    "AX trust required (System Settings → Privacy & Security → Accessibility)";

HandlerResult handlePing(Context& ctx, Params params);
HandlerResult handleDescribe(Context& ctx, Params params);
HandlerResult handleSnapshot(Context& ctx, Params params);
HandlerResult handleGetElementAtPoint(Context& ctx, Params params);
HandlerResult handleFindWindow(Context& ctx, Params params);
HandlerResult handleAxAction(Context& ctx, Params params);
HandlerResult handleScreenshot(Context& ctx, Params params);
HandlerResult handleOcr(Context& ctx, Params params);
HandlerResult handleLaunchApp(Context& ctx, Params params);
HandlerResult handleCloseWindow(Context& ctx, Params params);
HandlerResult handleKillProcess(Context& ctx, Params params);
HandlerResult handleSubscribeTextEvents(Context& ctx, Params params);
HandlerResult handleUnsubscribeTextEvents(Context& ctx, Params params);
// Also run once on the main thread at the end of input.
HandlerResult handleUnsubscribeAllTextEvents(Context& ctx, Params params);

// The first button of `root`'s subtree, depth first in pre-order, whose
// label (AXTitle when it is a string, else AXDescription) is one of the
// four dismiss titles; each element is visited once.
platform::ElementRef findDismissButton(platform::Platform& p, const platform::ElementRef& root);
// Presses the dismiss button of the window's first sheet; true when one was
// found and pressed without error.
bool dismissSaveSheetIfPresent(platform::Platform& p, const platform::ElementRef& window);

// The three snapshot entries and the document around one walk.
HandlerResult snapshotByPid(Context& ctx, std::int32_t pid, std::int64_t maxNodes, std::int64_t maxDepth);
HandlerResult snapshotByBundleId(Context& ctx, const std::string& bundleId, std::int64_t maxNodes,
                                 std::int64_t maxDepth);
HandlerResult snapshotForeground(Context& ctx, std::int64_t maxNodes, std::int64_t maxDepth);
HandlerResult snapshotFromAppElement(Context& ctx, const platform::ElementRef& appElement,
                                     const platform::RunningApplication& app, std::string_view rootKindHint,
                                     std::int64_t maxNodes, std::int64_t maxDepth);

// The element the native handle names: by identifier, then by role and
// title (both non-empty), then by path; each search examines at most 5000
// elements breadth first, the application element counted.
platform::ElementRef locateAxElement(platform::Platform& p, const platform::ElementRef& appElement,
                                     const std::string& axId, const std::string& axRole, const std::string& axTitle,
                                     const std::vector<std::int64_t>& axPath);

}  // namespace ostrevel::sidecar
