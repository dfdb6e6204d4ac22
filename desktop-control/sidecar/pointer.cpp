// "click", "scroll", "drag" and "mouseMove".
#include <cmath>
#include <limits>

#include "desktop-control/base/number_text.h"
#include "desktop-control/base/params.h"
#include "desktop-control/sidecar/input.h"

namespace ostrevel::sidecar {

namespace {

using Case = SidecarError::Case;
using platform::EventFlags;
using platform::MouseEventType;
using platform::Point;

// 2^63 is exactly representable as a double, whereas the largest signed 64-bit value, one less, is
// not. A double below this bound can therefore be cast to std::int64_t, which is why
// handleMouseMove compares with "less than" and not "at most".
constexpr double kTwoTo63 = 9223372036854775808.0;

// The event types and the button number of one press belong together: a drag or click takes all of
// them from one value, so its down, dragged and up events name the same button. A name that
// buttonTypes does not match falls through to the left button instead of failing.
struct ButtonTypes {
  MouseEventType down, up, dragged;
  platform::MouseButton number;
};

// Compared exactly: "Right" is the left button.
ButtonTypes buttonTypes(std::string_view button) {
  if (button == "right")
    return {MouseEventType::rightMouseDown, MouseEventType::rightMouseUp, MouseEventType::rightMouseDragged,
            platform::MouseButton::right};
  if (button == "middle")
    return {MouseEventType::otherMouseDown, MouseEventType::otherMouseUp, MouseEventType::otherMouseDragged,
            platform::MouseButton::center};
  return {MouseEventType::leftMouseDown, MouseEventType::leftMouseUp, MouseEventType::leftMouseDragged,
          platform::MouseButton::left};
}

// "x" and "y", each any JSON number.
std::optional<Point> readPoint(const json* obj) {
  const auto x = base::readNumber(obj, "x");
  const auto y = base::readNumber(obj, "y");
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

std::string pointText(Point p) { return base::formatDouble(p.x) + "," + base::formatDouble(p.y); }

bool pointIsOnAnyDisplay(platform::Platform& p, Point at) { return p.DisplayAtPoint(at).has_value(); }

base::Result<Point> currentMouseLocationForInput(platform::Platform& p, std::string_view op) {
  if (auto at = p.CursorLocation()) return *at;
  return base::fail(Case::internal, std::string(op) + " could not read current cursor location");
}

// The limit applies to each axis separately, so the accepted area is a square around `b`, edges
// included. A NaN coordinate makes the comparison false and counts as not near.
bool near(Point a, Point b, double limit) { return std::fabs(a.x - b.x) <= limit && std::fabs(a.y - b.y) <= limit; }

// The cursor stayed where it was although the target lay elsewhere: the
// system dropped the move.
bool blocked(Point target, Point before, Point actual) {
  // With before (100,100) and target (300,100), an actual position of (100.3,100) counts as
  // blocked. With target (101,101) it does not: a move of at most 2 on both axes is too small to
  // tell from a cursor that stayed put.
  return near(actual, before, 0.5) && (std::fabs(target.x - before.x) > 2.0 || std::fabs(target.y - before.y) > 2.0);
}

// `before` must have been read ahead of the move, because it is what separates a dropped move
// (permissionDenied) from a cursor that went somewhere else (internal). The 40 ms wait gives the
// posted move time to show in the cursor position.
base::Result<void> assertCursorAtForInput(platform::Platform& p, Point target, Point before, std::string_view op) {
  p.Sleep(0.04);
  auto actual = currentMouseLocationForInput(p, op);
  if (!actual) return std::unexpected(actual.error());
  // For target (500,300), an actual position of (512,290) passes and (521,300) fails. This is
  // looser than the 2 that handleMouseMove allows.
  if (near(*actual, target, 20.0)) return {};
  const std::string where = "target=" + pointText(target) + " actual=" + pointText(*actual);
  if (blocked(target, before, *actual))
    return base::fail(Case::permissionDenied, std::string(op) +
                                                  " did not move cursor to target; check Accessibility/Input "
                                                  "Monitoring permission. " +
                                                  where);
  return base::fail(Case::internal, std::string(op) + " cursor landed at unexpected point. " + where);
}

void postMouse(platform::Platform& p, MouseEventType type, Point at, platform::MouseButton button) {
  platform::EventRef e = p.CreateMouseEvent(type, at, button);
  // When no event could be created nothing is posted and the caller is not told.
  // moveCursorForInput and handleMouseMove judge the outcome from the cursor position they read
  // afterwards.
  if (e != nullptr) p.PostEvent(*e);
}

// The display test comes first, so a target off the displays causes no event at all. The old
// position is read next, since after the post it could no longer serve as the baseline for telling
// a dropped move from a misplaced one.
base::Result<void> moveCursorForInput(platform::Platform& p, Point to, std::string_view op) {
  if (!pointIsOnAnyDisplay(p, to))
    return base::fail(Case::invalidArgument,
                      std::string(op) + " target is outside all active displays: " + pointText(to));
  auto before = currentMouseLocationForInput(p, op);
  if (!before) return std::unexpected(before.error());
  postMouse(p, MouseEventType::mouseMoved, to, platform::MouseButton::left);
  return assertCursorAtForInput(p, to, *before, op);
}

// Downs carry the flags held so far, ups what stays held: set exactly, so
// the last key-up carries none.
void postModifierKeysForClick(platform::Platform& p, const std::vector<ModifierKey>& keys, bool keyDown) {
  // For shift then command, the downs carry shift, then shift and command. The ups run in reverse:
  // command goes up carrying shift, then shift goes up carrying 0.
  EventFlags held = 0;
  if (keyDown) {
    for (const ModifierKey& k : keys) {
      held |= k.flag;
      if (platform::EventRef e = p.CreateKeyboardEvent(k.keyCode, true)) {
        p.SetFlags(*e, held);
        p.PostEvent(*e);
      }
    }
    return;
  }
  // Nothing is remembered from the call that pressed the keys, so the held flags are rebuilt from
  // the list. The same list has to be passed to both calls.
  for (const ModifierKey& k : keys) held |= k.flag;
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    // The flag is cleared before the event is created, so even if creation fails the following
    // key-ups carry the right remainder.
    held &= ~k->flag;
    if (platform::EventRef e = p.CreateKeyboardEvent(k->keyCode, false)) {
      p.SetFlags(*e, held);
      p.PostEvent(*e);
    }
  }
}

// Presses and releases at a point the cursor should already have reached; handleClick calls
// moveCursorForInput first. The modifier keys go down before the first press and up after the last
// release, and the mouse events carry the modifier flags as well.
void cgClick(platform::Platform& p, Point at, std::string_view button, std::int64_t count,
             const std::vector<std::string>& modifiers, std::int64_t delayMs) {
  const ButtonTypes types = buttonTypes(button);
  const EventFlags flags = mapModifiers(modifiers);
  const std::vector<ModifierKey> keys = modifierKeysForInput(modifiers);
  const double pause = delayMs > 0 ? static_cast<double>(delayMs) / 1000.0 : 0;
  // A count of 0, 1 or less than 0 gives one click. A count of 2 or more is taken as it is, with
  // no upper limit here.
  const std::int64_t n = count >= 2 ? count : 1;

  postModifierKeysForClick(p, keys, true);
  if (!keys.empty()) p.Sleep(0.05);
  const auto press = [&](MouseEventType type, std::int64_t state) {
    platform::EventRef e = p.CreateMouseEvent(type, at, types.number);
    if (e == nullptr) return;
    // The click state is the ordinal of the click within the series, and it is what makes two
    // presses a double click. A count of 2 sends down 1, up 1, down 2, up 2.
    p.SetIntegerValueField(*e, platform::EventField::mouseEventClickState, state);
    // The flags are added to those the new event already has, unlike postWithFlags, which replaces
    // them.
    if (flags != 0) p.SetFlags(*e, p.GetFlags(*e) | flags);
    p.PostEvent(*e);
  };
  for (std::int64_t i = 1; i <= n; i++) {
    press(types.down, i);
    if (pause > 0) p.Sleep(pause);
    press(types.up, i);
    // There is no pause after the last release. With count 2 and a delay of 100 ms the loop sleeps
    // three times, 0.3 s in total.
    if (i < n && pause > 0) p.Sleep(pause);
  }
  postModifierKeysForClick(p, keys, false);
}

// A drag or scroll event gets exactly the mapped flags, when there are any.
void postWithFlags(platform::Platform& p, platform::EventRef e, EventFlags flags) {
  if (e == nullptr) return;
  if (flags != 0) p.SetFlags(*e, flags);
  p.PostEvent(*e);
}

}  // namespace

// All parameters are read and checked before the first event is posted, so an invalid request
// leaves the cursor alone. The permission test precedes even those checks, so a denied permission
// is reported ahead of a malformed target.
HandlerResult handleClick(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  if (auto trusted = requireAxForInput(ctx, "click"); !trusted) return std::unexpected(trusted.error());
  const json* target = base::readObject(params, "target");
  if (target == nullptr || !target->is_object() || !base::readString(target, "kind"))
    return base::fail(Case::invalidArgument, "click.target required");
  if (*base::readString(target, "kind") != "point")
    return base::fail(Case::notImplemented,
                      "click by ref not yet implemented in sidecar; driver should resolve ref→point via SnapshotCache "
                      "and re-issue with kind=point");
  const auto at = readPoint(target);
  if (!at) return base::fail(Case::invalidArgument, "click.target.point.x/y required");
  const std::string button = base::readString(params, "button").value_or("left");
  const std::int64_t count = base::readInteger(params, "clickCount").value_or(base::Integer{1, true}).value;
  const std::vector<std::string> modifiers = readModifiers(params, "modifiers");
  std::int64_t delayMs = 0;
  if (const json* delay = base::member(params, "delay")) {
    // A delay from which no integer can be read leaves delayMs at 0, while one marked as not exact
    // is refused.
    if (auto d = base::asTruncatedInteger(*delay)) {
      if (!d->exact) return base::fail(Case::invalidArgument, "click.delay must lie within the 64-bit integer range");
      delayMs = d->value;
    }
  }
  const std::string expected = base::readString(params, "expectedBundleId").value_or("");

  // The arrival is verified before a button goes down, so a move that was dropped or went astray
  // ends the request without a click.
  if (auto moved = moveCursorForInput(p, *at, "click"); !moved) return std::unexpected(moved.error());
  cgClick(p, *at, button, count, modifiers, delayMs);
  if (!expected.empty()) {
    // This test runs after the click, so focusDrifted does not mean that nothing happened, and
    // repeating the request clicks again. If there is no frontmost application or it has no bundle
    // identifier, `actual` is empty and the test fails.
    p.Sleep(0.05);
    const auto front = p.FrontmostApplication();
    const std::string actual = front ? front->bundleIdentifier.value_or("") : "";
    if (actual != expected)
      return base::fail(Case::focusDrifted, "click delivered but frontmost app drifted. expected=" + expected +
                                                " actual=" + actual +
                                                ". Likely cause: target window was covered by modal/overlay, or the "
                                                "click landed on another window.");
  }
  return json{{"x", at->x}, {"y", at->y}};
}

HandlerResult handleScroll(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  const auto at = readPoint(base::readObject(params, "point"));
  if (!at) return base::fail(Case::invalidArgument, "scroll.point.x/y required");
  const double dx = base::readNumber(params, "deltaX").value_or(0);
  const double dy = base::readNumber(params, "deltaY").value_or(0);
  const std::vector<std::string> modifiers = readModifiers(params, "modifiers");
  // Halves away from zero; a wheel count is 32-bit.
  const double wheel1 = -std::round(dy), wheel2 = std::round(dx);
  constexpr double kMin = std::numeric_limits<std::int32_t>::min(), kMax = std::numeric_limits<std::int32_t>::max();
  // Written as a negation so that NaN is refused too, before the cast. Both limits are exact as
  // doubles. A deltaY of 2.5 rounds to 3 and gives wheel1 -3. Because of the sign change, a deltaY
  // of 2147483648 fits and -2147483648 does not.
  if (!(wheel1 >= kMin && wheel1 <= kMax))
    return base::fail(Case::invalidArgument, "scroll.deltaY must round to a 32-bit wheel count");
  if (!(wheel2 >= kMin && wheel2 <= kMax))
    return base::fail(Case::invalidArgument, "scroll.deltaX must round to a 32-bit wheel count");

  // The scroll event below is created without a position, so the cursor is moved to the point
  // first to make the scroll land there.
  postMouse(p, MouseEventType::mouseMoved, *at, platform::MouseButton::left);
  postWithFlags(p,
                p.CreateScrollWheelEvent2(platform::ScrollEventUnit::line, 2, static_cast<std::int32_t>(wheel1),
                                          static_cast<std::int32_t>(wheel2), 0),
                mapModifiers(modifiers));
  // The deltas are returned as read, before rounding and the sign change.
  return json{{"x", at->x}, {"y", at->y}, {"appliedDeltaX", dx}, {"appliedDeltaY", dy}};
}

HandlerResult handleDrag(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  const auto from = readPoint(base::readObject(params, "from"));
  const auto to = readPoint(base::readObject(params, "to"));
  if (!from || !to) return base::fail(Case::invalidArgument, "drag.from/to.x/y required");
  const ButtonTypes types = buttonTypes(base::readString(params, "button").value_or("left"));
  const EventFlags flags = mapModifiers(readModifiers(params, "modifiers"));
  std::int64_t durationMs = base::readInt64(params, "durationMs").value_or(300);
  if (durationMs < 1) durationMs = 0;
  std::int64_t steps = base::readInt64(params, "steps").value_or(24);
  if (steps < 2) steps = 1;
  // The defaults give 300 / 24 = 12.5 ms, so 0.0125 s per step. The pause follows each dragged
  // event, the last included, so the pauses add up to the whole duration. The steps below 2 were
  // raised or cut to 1 above, which keeps the divisor from being zero.
  const double stepPause = durationMs > 0 ? static_cast<double>(durationMs) / static_cast<double>(steps) / 1000.0 : 0;

  postWithFlags(p, p.CreateMouseEvent(types.down, *from, types.number), flags);
  for (std::int64_t i = 1; i <= steps; i++) {
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    // Linear interpolation starting at i = 1, so `from` is not repeated after the down event. From
    // x 100 to x 340 in 24 steps, the first dragged event is at 110 and the last at 340.
    const Point step{(to->x - from->x) * t + from->x, (to->y - from->y) * t + from->y};
    postWithFlags(p, p.CreateMouseEvent(types.dragged, step, types.number), flags);
    if (stepPause > 0) p.Sleep(stepPause);
  }
  postWithFlags(p, p.CreateMouseEvent(types.up, *to, types.number), flags);
  return json{{"fromX", from->x}, {"fromY", from->y}, {"toX", to->x}, {"toY", to->y}};
}

HandlerResult handleMouseMove(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  const auto at = readPoint(base::readObject(params, "point"));
  if (!at) return base::fail(Case::invalidArgument, "mouseMove.point.x/y required");
  if (!std::isfinite(at->x) || !std::isfinite(at->y))
    return base::fail(Case::invalidArgument, "mouseMove.point.x/y must be finite numbers");
  if (!pointIsOnAnyDisplay(p, *at))
    return base::fail(Case::invalidArgument, "mouseMove target is outside all active displays: " + pointText(*at));
  // A negative duration becomes 0. The order of the arguments matters: std::max returns its first
  // when the comparison is false, so NaN becomes 0 as well.
  const double durationMs = std::max(0.0, base::readNumber(params, "durationMs").value_or(0));
  // One step per 16 ms, cut toward zero, at least one.
  const double cut = std::trunc(durationMs * 0.0625);
  // The bound must be tested before the cast below, which is undefined for a value out of range.
  // 100 ms gives 6.25, cut to 6 steps; 10 ms gives 0, raised to 1; an infinite duration is
  // refused.
  if (!(cut < kTwoTo63))
    return base::fail(Case::invalidArgument, "mouseMove.durationMs gives more steps than a 64-bit count holds");
  const std::int64_t n = std::max<std::int64_t>(1, static_cast<std::int64_t>(cut));

  // The start serves twice: as the origin of the interpolated path and as the baseline from which
  // blocked() recognises a dropped move.
  const auto start = p.CursorLocation();
  if (!start) return base::fail(Case::internal, "mouseMove could not read current cursor location");
  if (durationMs == 0) {
    postMouse(p, MouseEventType::mouseMoved, *at, platform::MouseButton::left);
  } else {
    for (std::int64_t i = 1; i <= n; i++) {
      const auto di = static_cast<double>(i), dn = static_cast<double>(n);
      // From x 0 to x 160 in 80 ms there are 5 steps, at 32, 64, 96, 128 and 160.
      postMouse(p, MouseEventType::mouseMoved,
                {start->x + (at->x - start->x) * di / dn, start->y + (at->y - start->y) * di / dn},
                platform::MouseButton::left);
      p.Sleep(0.016);
    }
  }

  p.Sleep(0.04);
  const auto actual = p.CursorLocation();
  if (!actual) return base::fail(Case::internal, "mouseMove could not read current cursor location");
  if (near(*actual, *at, 2.0)) return json{{"x", at->x}, {"y", at->y}};
  const std::string where = "target=" + pointText(*at) + " actual=" + pointText(*actual);
  if (blocked(*at, *start, *actual))
    return base::fail(
        Case::permissionDenied,
        "mouseMove did not change cursor position; check Accessibility/Input Monitoring permission. " + where);
  return base::fail(Case::internal, "mouseMove failed or was blocked. " + where);
}

}  // namespace ostrevel::sidecar
