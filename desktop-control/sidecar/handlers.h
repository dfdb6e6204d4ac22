// The method handlers served so far, and the snapshot entries they share.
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
