/*
 * Performs one accessibility action on an element described by a native handle. The handler reads
 * the pid and the search keys from the handle, has locateAxElement() find the element below the
 * application, and then either writes AXFocused or performs a mapped action. A missing "ref" or
 * "action" is a handler error; the other failures, from absent trust to an error of the platform,
 * come back as a normal result with "success" false and a "fallbackReason".
 */
#include <chrono>
#include <deque>
#include <limits>
#include <optional>

#include "desktop-control/ax/readers.h"
#include "desktop-control/base/params.h"
#include "desktop-control/base/unicode.h"
#include "desktop-control/sidecar/handlers.h"

namespace ostrevel::sidecar {

namespace {

using Case = SidecarError::Case;
using platform::ElementRef;

// Applies to each search separately, so a handle whose identifier is not found and that also has
// role and title can cost 10000 examined elements.
constexpr std::size_t kMaxExamined = 5000;

// Breadth first from the application element, which is examined first.
template <class Matches>
ElementRef search(platform::Platform& p, const ElementRef& appElement, Matches matches) {
  std::deque<ElementRef> queue{appElement};
  // No record of visited elements is kept, so this bound is also what ends the search when
  // children point back up the tree.
  for (std::size_t examined = 0; !queue.empty() && examined < kMaxExamined; examined++) {
    ElementRef element = std::move(queue.front());
    queue.pop_front();
    if (matches(element)) return element;
    for (ElementRef& child : ax::axChildren(p, element)) queue.push_back(std::move(child));
  }
  return nullptr;
}

// "pid": a JSON integer unchanged, another number cut toward zero, and only
// then converted, once it is known to be a 32-bit pid above 0.
std::optional<std::int32_t> pidOf(const json* handle) {
  const json* v = base::member(handle, "pid");
  if (v == nullptr) return std::nullopt;
  auto i = base::asTruncatedInteger(*v);
  // The range is tested before the cast: 4294968108 would otherwise wrap to 812 and address a
  // different process. 812.9 gives 812, and 0.5 is cut to 0 and refused.
  if (!i || !i->exact || i->value <= 0 || i->value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(i->value);
}

// "axPath": integers, numbers cut toward zero and decimal texts; anything
// else, a number beyond int64 included, is left out.
std::vector<std::int64_t> pathOf(const json* handle) {
  // Skipped entries leave no gap, so the later ones move up a level: [0, "2", true, 1.9] becomes
  // 0, 2, 1. Negative indexes are kept here and rejected during the walk.
  std::vector<std::int64_t> path;
  const json* entries = base::readArray(handle, "axPath");
  if (entries == nullptr) return path;
  for (const json& e : *entries) {
    if (e.is_number()) {
      if (auto i = base::asTruncatedInteger(e); i && i->exact) path.push_back(i->value);
    } else if (e.is_string()) {
      if (auto i = base::parseDecimalInt64(e.get<std::string>())) path.push_back(*i);
    }
  }
  return path;
}

}  // namespace

// Each way is tried only if its keys are non-empty, and a search without a match falls through to
// the next. The path comes last because it checks nothing about the element it reaches.
ElementRef locateAxElement(platform::Platform& p, const ElementRef& appElement, const std::string& axId,
                           const std::string& axRole, const std::string& axTitle,
                           const std::vector<std::int64_t>& axPath) {
  if (!axId.empty()) {
    ElementRef found = search(p, appElement, [&](const ElementRef& e) {
      auto id = ax::axStringAttr(p, e, "AXIdentifier");
      return id && base::canonicallyEqual(*id, axId);
    });
    if (found != nullptr) return found;
  }
  if (!axRole.empty() && !axTitle.empty()) {
    ElementRef found = search(p, appElement, [&](const ElementRef& e) {
      return base::canonicallyEqual(ax::axStringAttr(p, e, "AXRole").value_or(""), axRole) &&
             base::canonicallyEqual(ax::axStringAttr(p, e, "AXTitle").value_or(""), axTitle);
    });
    if (found != nullptr) return found;
  }
  if (!axPath.empty()) {
    ElementRef current = appElement;
    for (const std::int64_t index : axPath) {
      std::vector<ElementRef> children = ax::axChildren(p, current);
      // Compared as signed 64-bit values. One index out of range gives up the whole path instead
      // of returning the ancestor reached so far.
      if (index < 0 || index >= static_cast<std::int64_t>(children.size())) return nullptr;
      current = std::move(children[static_cast<std::size_t>(index)]);
    }
    return current;
  }
  return nullptr;
}

HandlerResult handleAxAction(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  const auto start = std::chrono::steady_clock::now();
  // Reads the clock when called, so it must run after the platform call for "durationMs" to cover
  // the search and the action.
  const auto outcome = [&](bool success) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return json{{"success", success}, {"durationMs", ms.count()}};
  };
  const auto fallback = [&](std::string_view reason) {
    json r = outcome(false);
    r["fallbackReason"] = reason;
    return r;
  };

  // Comes before the parameter checks: without trust, even a request lacking "ref" gets this
  // result and no INVALID_ARGUMENT.
  if (!axTrusted(ctx)) return fallback("permission-denied");
  const json* ref = base::readObject(params, "ref");
  if (ref == nullptr) return base::fail(Case::invalidArgument, "axAction.ref required");
  const auto action = base::readString(params, "action");
  if (!action) return base::fail(Case::invalidArgument, "axAction.action required");

  const json* handle = base::readObject(ref, "nativeHandle");
  const auto pid = pidOf(handle);
  if (!pid) return fallback("missing-native-handle");
  const std::string axId = base::readString(handle, "axId").value_or("");
  const std::string axRole = base::readString(handle, "axRole").value_or("");
  const std::string axTitle = base::readString(handle, "axTitle").value_or("");
  const std::vector<std::int64_t> axPath = pathOf(handle);

  const ElementRef element = locateAxElement(p, p.CreateApplication(*pid), axId, axRole, axTitle, axPath);
  if (element == nullptr) {
    json r = fallback("element-not-found");
    r["driverDetail"] = {{"pid", *pid}, {"axId", axId}, {"axRole", axRole}, {"axTitle", axTitle}};
    return r;
  }

  // Focus is an attribute write, not an action. Its success carries "fallbackReason" as null,
  // while a successful action leaves the key out.
  if (*action == "focus") {
    const platform::AxError err = p.SetAttributeValue(element, "AXFocused", platform::Value{true});
    json r = outcome(err == platform::kAxSuccess);
    r["fallbackReason"] = err == platform::kAxSuccess ? json(nullptr) : json("native-error");
    r["driverDetail"] = {{"axError", err}};
    return r;
  }
  std::string_view axAction;
  if (*action == "press" || *action == "invoke" || *action == "toggle") {
    axAction = "AXPress";
  } else if (*action == "showMenu") {
    axAction = "AXShowMenu";
  } else if (*action == "cancel") {
    axAction = "AXCancel";
  } else {
    // Reached after the search, so an unknown action on an element that cannot be found is
    // reported as "element-not-found".
    return fallback("unsupported-action");
  }
  const platform::AxError err = p.PerformAction(element, axAction);
  if (err == platform::kAxSuccess) {
    json r = outcome(true);
    r["driverDetail"] = {{"axAction", axAction}};
    return r;
  }
  json r = fallback("native-error");
  r["driverDetail"] = {{"axAction", axAction}, {"axError", err}};
  return r;
}

}  // namespace ostrevel::sidecar
