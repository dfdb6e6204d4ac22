/*
 * Answers which accessibility element lies at a screen point, with the app that owns it and, on
 * request, its chain of parents. The handler checks trust and coordinates, asks the platform for
 * the element, and turns it and each ancestor into a node through singleNode(). A point without an
 * element is a normal result with "element" null, and fields whose value is unknown are left out.
 */
#include <cfloat>
#include <cmath>
#include <optional>

#include "desktop-control/ax/readers.h"
#include "desktop-control/ax/walk.h"
#include "desktop-control/base/params.h"
#include "desktop-control/sidecar/handlers.h"

namespace ostrevel::sidecar {

namespace {

using Case = SidecarError::Case;
using platform::ElementRef;

// Also ends the climb if a chain of parents should ever loop.
constexpr std::int64_t kMaxAncestors = 32;

// One element as a node of its own: "d1", without "parentId" and "childIds".
json singleNode(platform::Platform& p, const ElementRef& element, std::int64_t siblingIdx) {
  // A new builder for each call, so the target and its ancestors all get the same id; links
  // between nodes would be ambiguous and are erased below.
  ax::NodeBuilder b;
  const auto id = ax::walkAX(p, element, std::nullopt, 0, siblingIdx, 1, 1, b);
  json node = std::move(b.elements[*id]);
  node.erase("parentId");
  node.erase("childIds");
  return node;
}

// The position of `element` among the children of its parent, when known.
std::optional<std::int64_t> positionInParent(platform::Platform& p, const ElementRef& element) {
  const ElementRef parent = ax::axParent(p, element);
  if (parent == nullptr) return std::nullopt;
  const std::vector<ElementRef> siblings = ax::axChildren(p, parent);
  for (std::size_t i = 0; i < siblings.size(); i++) {
    // The two references come from separate reads, so they are compared through the platform and
    // not as handles.
    if (p.Equal(siblings[i], element)) return static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

HandlerResult handleGetElementAtPoint(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  if (!axTrusted(ctx)) return base::fail(Case::permissionDenied, std::string(kAxTrustRequired));
  const auto x = base::readNumber(params, "x");
  const auto y = base::readNumber(params, "y");
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y))
    return base::fail(Case::invalidArgument, "getElementAtPoint.x/y required (number)");
  std::int64_t wanted = 0;
  // Clamped to 0..32: 100 becomes 32, -3 becomes 0 and 5 stays. An absent value leaves 0, which
  // means no ancestors.
  if (auto n = base::readInteger(params, "includeAncestors"))
    wanted = n->value > kMaxAncestors ? kMaxAncestors : n->value < 1 ? 0 : n->value;

  // The platform takes single precision; a point beyond its range lies on
  // no display, and converting it would be undefined.
  if (std::fabs(*x) > FLT_MAX || std::fabs(*y) > FLT_MAX) return json{{"element", nullptr}};
  auto found = p.CopyElementAtPosition(p.CreateSystemWide(), static_cast<float>(*x), static_cast<float>(*y));
  if (!found || *found == nullptr) return json{{"element", nullptr}};
  const ElementRef element = *found;

  json node = singleNode(p, element, 0);
  json result = {{"element", node}};
  if (wanted > 0) {
    json ancestors = json::array();
    // Climbs from the direct parent upwards, so the nearest ancestor comes first.
    for (ElementRef ancestor = ax::axParent(p, element); ancestor != nullptr;) {
      const auto position = positionInParent(p, ancestor);
      // The 0 just satisfies the walk; "siblingIndex" is then overwritten with the real position
      // or erased, so a guess is never reported.
      json a = singleNode(p, ancestor, position.value_or(0));
      if (position) {
        a["siblingIndex"] = *position;
      } else {
        a.erase("siblingIndex");
      }
      ancestors.push_back(std::move(a));
      ElementRef next = ax::axParent(p, ancestor);
      // Tested after the push, so a request for one ancestor yields exactly the parent.
      if (next == nullptr || static_cast<std::int64_t>(ancestors.size()) >= wanted) break;
      ancestor = std::move(next);
    }
    if (!ancestors.empty()) result["ancestors"] = std::move(ancestors);
  }

  // A negative index means the position is unknown.
  if (const std::int64_t sibling = ax::axSiblingIndex(p, element); sibling >= 0) {
    node["siblingIndex"] = sibling;
  } else {
    node.erase("siblingIndex");
  }
  // Replaces the copy stored before "siblingIndex" was settled.
  result["element"] = std::move(node);

  // An unreadable pid counts as 0, and the reply then has no "pid", "bundleId" or "appName".
  const std::int32_t pid = p.GetPid(element).value_or(0);
  if (pid > 0) {
    result["pid"] = pid;
    if (auto app = p.RunningApplicationWithPid(pid)) {
      if (app->bundleIdentifier) result["bundleId"] = *app->bundleIdentifier;
      if (app->localizedName) result["appName"] = *app->localizedName;
    }
  }
  return result;
}

}  // namespace ostrevel::sidecar
