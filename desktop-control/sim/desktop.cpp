// The simulated desktop beyond accessibility: synthesised input and the
// cursor, displays and their images, the pasteboard, the workspace and text
// recognition.
#include <algorithm>
#include <cmath>

#include "desktop-control/base/base64.h"
#include "desktop-control/base/unicode.h"
#include "desktop-control/sim/simulator.h"

namespace ostrevel::sim {

namespace {

using platform::EventFlags;
using platform::MouseEventType;

// Stands in for the desktop services around accessibility, answering from the world state and
// logging what callers do. Input events are built in steps: a Create call makes a SimEvent,
// setters fill it in, and only PostEvent gives it an effect, which is a log entry and perhaps a
// cursor move. Launches complete later on timer threads, while quitting, pasteboard and
// recognition calls answer at once. World state is read and changed under mu_; timers have a lock
// of their own, and images are drawn after mu_ is released.
struct SimEvent final : platform::EventObject {
  enum class Kind { keyboard, mouse, scroll };
  Kind kind = Kind::keyboard;
  EventFlags flags = 0;
  // keyboard
  bool keyDown = false;
  std::uint16_t keyCode = 0;
  std::optional<std::u16string> text;
  // mouse
  MouseEventType type = MouseEventType::mouseMoved;
  platform::Point at;
  platform::MouseButton button = platform::MouseButton::left;
  std::optional<std::int64_t> clickState;
  // scroll
  std::int32_t wheel1 = 0, wheel2 = 0;
};

// The cast gives null for an event object of another class; the callers then do nothing or return
// 0.
SimEvent* simEvent(platform::EventObject& e) { return dynamic_cast<SimEvent*>(&e); }
const SimEvent* simEvent(const platform::EventObject& e) { return dynamic_cast<const SimEvent*>(&e); }

std::string_view mouseKind(MouseEventType type) {
  switch (type) {
    case MouseEventType::leftMouseDown: return "leftMouseDown";
    case MouseEventType::leftMouseUp: return "leftMouseUp";
    case MouseEventType::rightMouseDown: return "rightMouseDown";
    case MouseEventType::rightMouseUp: return "rightMouseUp";
    case MouseEventType::mouseMoved: return "mouseMoved";
    case MouseEventType::leftMouseDragged: return "leftMouseDragged";
    case MouseEventType::rightMouseDragged: return "rightMouseDragged";
    case MouseEventType::otherMouseDown: return "otherMouseDown";
    case MouseEventType::otherMouseUp: return "otherMouseUp";
    case MouseEventType::otherMouseDragged: return "otherMouseDragged";
  }
  // Reached only by a value that is none of the enumerators above.
  return "mouse";
}

// Every captured image: pixel (x, y) is (x mod 256, y mod 256,
// (x div 256 + 16 (y div 256)) mod 256, 255).
platform::Image patternImage(PixelSize size) {
  // For example, pixel (300, 260) is 44, 4, 17, 255, where 17 is 1 + 16 * 1. The third byte tells
  // the 256-pixel tiles apart, so within 4096 by 4096 no two pixels are equal and a test can tell
  // from a colour which spot was cropped.
  platform::Image image{size.width, size.height, {}};
  image.rgba.resize(static_cast<std::size_t>(size.width * size.height * 4));
  std::uint8_t* p = image.rgba.data();
  // Rows run from the top index down and pixels follow one another without padding, so p only ever
  // steps forward.
  for (std::int64_t y = 0; y < size.height; y++) {
    for (std::int64_t x = 0; x < size.width; x++) {
      *p++ = static_cast<std::uint8_t>(x % 256);
      *p++ = static_cast<std::uint8_t>(y % 256);
      *p++ = static_cast<std::uint8_t>((x / 256 + 16 * (y / 256)) % 256);
      *p++ = 255;
    }
  }
  return image;
}

// Returns the first match or null. The pointer goes into the vector, so it must not be used after
// items are added or cleared, and the callers keep mu_ held while they use it.
PasteboardItem* itemOfType(std::vector<PasteboardItem>& items, std::string_view type) {
  for (PasteboardItem& item : items) {
    if (item.type == type) return &item;
  }
  return nullptr;
}

}  // namespace

// --- the workspace ------------------------------------------------------------

std::optional<std::string> Simulator::URLForApplicationWithBundleIdentifier(std::string_view bundleId) {
  std::lock_guard lock(mu_);
  // The first entry with the bundle id wins if several share it.
  for (const Launchable& l : world_.launchable) {
    if (l.bundleId == bundleId) return l.path;
  }
  return std::nullopt;
}

void Simulator::OpenApplication(const std::string& url, const platform::OpenConfiguration& configuration,
                                platform::OpenCompletion completion) {
  // A copy, because the entry is used after mu_ is released and again in the completion, which may
  // run long after this call.
  std::optional<Launchable> entry;
  {
    std::lock_guard lock(mu_);
    for (const Launchable& l : world_.launchable) {
      if (l.path == url) {
        entry = l;
        break;
      }
    }
  }
  json fields = {{"url", url}, {"activates", configuration.activates}};
  if (configuration.arguments) fields["args"] = *configuration.arguments;
  log_.Write("launch", std::move(fields));
  // An unknown url becomes an entry that fails after 0 ms, so the caller gets this failure through
  // the completion on another thread, just as it gets a success.
  if (!entry) entry = Launchable{url, std::nullopt, std::nullopt, "no application at " + url, 0, true};
  // Such a launch is logged but never answers: the completion is dropped without being called.
  if (!entry->completes) return;
  completeLater(entry->delayMs, [this, entry = *entry, completion = std::move(completion)] {
    json done = {{"url", entry.path}};
    if (entry.pid) done["pid"] = *entry.pid;
    if (entry.error) done["error"] = *entry.error;
    // Logged ahead of the completion, so the entry is there before the caller can react to the
    // result.
    log_.Write("launchDone", std::move(done));
    completion(entry.pid, entry.error);
  });
}

// Starts one thread per completion and keeps it in timers_. stopping_ is tested under the same
// lock that guards the list, so once it is set no further thread is added.
void Simulator::completeLater(std::int64_t delayMs, std::function<void()> completion) {
  std::lock_guard lock(timers_mu_);
  if (stopping_) return;
  // The deadline is fixed before the thread exists, so the time taken to start it does not
  // lengthen the delay.
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  timers_.emplace_back([this, due, completion = std::move(completion)] {
    {
      std::unique_lock wait(timers_mu_);
      // True means stopping_ was set before or during the wait, and the completion is then
      // dropped. The predicate also keeps a spurious wake-up from ending the wait early.
      if (timers_cv_.wait_until(wait, due, [&] { return stopping_; })) return;
    }
    // Runs with timers_mu_ released, so a completion may itself start another launch, which needs
    // that lock.
    completion();
  });
}

// A pid that is not running leaves the frontmost application alone, but the attempt is still
// logged.
bool Simulator::ActivateApplication(std::int32_t pid, std::uint64_t options) {
  std::lock_guard lock(mu_);
  const bool ok = runningAppLocked(pid) != nullptr;
  if (ok) world_.frontmost = pid;
  log_.Write("activate", {{"pid", pid}, {"options", options}});
  return ok;
}

bool Simulator::TerminateApplication(std::int32_t pid) {
  std::lock_guard lock(mu_);
  App* app = runningAppLocked(pid);
  bool accepted = false;
  if (app != nullptr) {
    // The answer and the effect are separate: accept says true and quits, acceptStay says true and
    // keeps running, refuseThenQuit says false yet quits, and any other mode says false and stays.
    // Callers can thus be tested against an answer that does not match what happens.
    const PoliteQuit mode = app->spec.politeQuit;
    accepted = mode == PoliteQuit::accept || mode == PoliteQuit::acceptStay;
    if (mode == PoliteQuit::accept || mode == PoliteQuit::refuseThenQuit) quitLocked(*app);
  }
  log_.Write("terminate", {{"pid", pid}, {"result", accepted}});
  return accepted;
}

bool Simulator::ForceTerminateApplication(std::int32_t pid) {
  std::lock_guard lock(mu_);
  App* app = runningAppLocked(pid);
  bool accepted = false;
  // Every mode but refuse quits here, including signal, the one mode in which Kill works.
  if (app != nullptr && app->spec.forceQuit != ForceQuit::refuse) {
    accepted = true;
    quitLocked(*app);
  }
  log_.Write("forceTerminate", {{"pid", pid}, {"result", accepted}});
  return accepted;
}

bool Simulator::IsTerminated(std::int32_t pid) {
  std::lock_guard lock(mu_);
  // A pid that was never known counts as terminated too, since only running applications are
  // found.
  return runningAppLocked(pid) == nullptr;
}

// Follows the POSIX convention of 0 for success and -1 for failure. An application that is running
// but not in signal mode gives -1, the same as a missing one.
int Simulator::Kill(std::int32_t pid, int signal) {
  std::lock_guard lock(mu_);
  App* app = runningAppLocked(pid);
  int result = -1;
  if (app != nullptr && app->spec.forceQuit == ForceQuit::signal) {
    result = 0;
    // Signal 0 only probes: it reports success and leaves the application running. Any other
    // number makes it quit.
    if (signal != 0) quitLocked(*app);
  }
  log_.Write("signal", {{"pid", pid}, {"signal", signal}, {"result", result}});
  return result;
}

// --- synthesised input ----------------------------------------------------------

platform::EventRef Simulator::CreateKeyboardEvent(std::uint16_t keyCode, bool keyDown) {
  auto e = std::make_unique<SimEvent>();
  e->kind = SimEvent::Kind::keyboard;
  e->keyCode = keyCode;
  e->keyDown = keyDown;
  // The lock is needed only for the world's flags; the event is not yet visible to anyone else.
  std::lock_guard lock(mu_);
  // A new event starts with the world's current flags, not with none, so a caller that wants exact
  // flags has to call SetFlags.
  e->flags = world_.eventFlags;
  return e;
}

void Simulator::KeyboardSetUnicodeString(platform::EventObject& event, std::u16string_view units) {
  // Text given to a mouse or scroll event is ignored. The units are copied, so the caller's buffer
  // need not outlive the call.
  if (SimEvent* e = simEvent(event); e != nullptr && e->kind == SimEvent::Kind::keyboard)
    e->text = std::u16string(units);
}

platform::EventRef Simulator::CreateMouseEvent(MouseEventType type, platform::Point at, platform::MouseButton button) {
  auto e = std::make_unique<SimEvent>();
  e->kind = SimEvent::Kind::mouse;
  e->type = type;
  e->at = at;
  e->button = button;
  std::lock_guard lock(mu_);
  e->flags = world_.eventFlags;
  return e;
}

// The unit, the wheel count and the third wheel are not recorded, so the log cannot show them.
platform::EventRef Simulator::CreateScrollWheelEvent2(platform::ScrollEventUnit, std::uint32_t, std::int32_t wheel1,
                                                      std::int32_t wheel2, std::int32_t) {
  auto e = std::make_unique<SimEvent>();
  e->kind = SimEvent::Kind::scroll;
  e->wheel1 = wheel1;
  e->wheel2 = wheel2;
  std::lock_guard lock(mu_);
  e->flags = world_.eventFlags;
  return e;
}

void Simulator::SetIntegerValueField(platform::EventObject& event, platform::EventField field, std::int64_t value) {
  // Fields other than the click state are dropped. The kind is not checked, but PostEvent writes
  // the click state for mouse events only.
  if (SimEvent* e = simEvent(event); e != nullptr && field == platform::EventField::mouseEventClickState)
    e->clickState = value;
}

EventFlags Simulator::GetFlags(const platform::EventObject& event) {
  const SimEvent* e = simEvent(event);
  return e != nullptr ? e->flags : 0;
}

void Simulator::SetFlags(platform::EventObject& event, EventFlags flags) {
  if (SimEvent* e = simEvent(event)) e->flags = flags;
}

// Reads the event without changing it, so the same object may be posted again and is logged each
// time.
void Simulator::PostEvent(const platform::EventObject& event) {
  const SimEvent* e = simEvent(event);
  if (e == nullptr) return;
  std::lock_guard lock(mu_);
  switch (e->kind) {
    case SimEvent::Kind::keyboard: {
      json fields = {{"keyCode", e->keyCode}, {"flags", e->flags}};
      // The member is present only if text was set, so an empty string still shows up and differs
      // from no text at all.
      if (e->text) fields["text"] = base::utf8FromUtf16(*e->text);
      log_.Write(e->keyDown ? "keyDown" : "keyUp", std::move(fields));
      break;
    }
    case SimEvent::Kind::mouse: {
      json fields = {
          {"x", e->at.x}, {"y", e->at.y}, {"button", static_cast<std::uint32_t>(e->button)}, {"flags", e->flags}};
      if (e->clickState) fields["clickState"] = *e->clickState;
      log_.Write(mouseKind(e->type), std::move(fields));
      // Any mouse event moves a following cursor, presses and releases included. With dx 2 and dy
      // 0, an event at (100, 50) leaves the cursor at (102, 50); in the other modes its position
      // stays put.
      if (world_.cursor.mode == Cursor::Mode::follow) {
        world_.cursor.x = e->at.x + world_.cursor.dx;
        world_.cursor.y = e->at.y + world_.cursor.dy;
      }
      break;
    }
    case SimEvent::Kind::scroll:
      log_.Write("scrollWheel", {{"wheel1", e->wheel1}, {"wheel2", e->wheel2}, {"flags", e->flags}});
      break;
  }
}

std::optional<platform::Point> Simulator::CursorLocation() {
  std::lock_guard lock(mu_);
  if (world_.cursor.mode == Cursor::Mode::unreadable) return std::nullopt;
  return platform::Point{world_.cursor.x, world_.cursor.y};
}

// --- displays and images --------------------------------------------------------

// Display ids are list positions from 1, so 0 is no display.
std::vector<platform::DisplayId> Simulator::ActiveDisplayList() {
  std::lock_guard lock(mu_);
  std::vector<platform::DisplayId> ids;
  for (std::size_t i = 0; i < world_.displays.size(); i++) ids.push_back(static_cast<platform::DisplayId>(i + 1));
  return ids;
}

platform::DisplayId Simulator::MainDisplayId() {
  std::lock_guard lock(mu_);
  // The first display in the list is the main one, and 0 tells the caller there is none.
  return world_.displays.empty() ? 0 : 1;
}

std::optional<platform::DisplayId> Simulator::DisplayAtPoint(platform::Point at) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < world_.displays.size(); i++) {
    // Where displays overlap, the one listed first is returned.
    if (world_.displays[i].bounds.contains(at.x, at.y)) return static_cast<platform::DisplayId>(i + 1);
  }
  return std::nullopt;
}

std::optional<platform::Image> Simulator::DisplayCreateImage(platform::DisplayId display) {
  PixelSize size;
  {
    std::lock_guard lock(mu_);
    // Zero has to be refused before the index is formed, as display - 1 would wrap around.
    if (display == 0 || display > world_.displays.size()) return std::nullopt;
    size = world_.displays[display - 1].pixels;
  }
  // Only the size was copied under the lock; filling a large image here does not hold up other
  // calls.
  return patternImage(size);
}

std::optional<platform::Image> Simulator::WindowCreateImage(std::uint32_t windowId) {
  PixelSize size;
  {
    std::lock_guard lock(mu_);
    auto it = world_.windowImages.find(windowId);
    // Only windows given an image size in the world can be captured; others yield nullopt.
    if (it == world_.windowImages.end()) return std::nullopt;
    size = it->second;
  }
  return patternImage(size);
}

std::vector<double> Simulator::ScreenBackingScaleFactors() {
  std::lock_guard lock(mu_);
  return world_.screens;
}

std::optional<double> Simulator::MainScreenBackingScaleFactor() {
  std::lock_guard lock(mu_);
  // The first screen counts as the main one.
  if (world_.screens.empty()) return std::nullopt;
  return world_.screens.front();
}

// --- the pasteboard ---------------------------------------------------------------

std::optional<std::vector<std::string>> Simulator::PasteboardTypes() {
  // An empty pasteboard gives an empty list, never nullopt.
  std::lock_guard lock(mu_);
  std::vector<std::string> types;
  for (const PasteboardItem& item : world_.pasteboard) types.push_back(item.type);
  log_.Write("pbTypes", {{"types", types}});
  return types;
}

std::optional<std::string> Simulator::PasteboardDataForType(std::string_view type) {
  std::lock_guard lock(mu_);
  const PasteboardItem* item = itemOfType(world_.pasteboard, type);
  // A missing type and one marked unreadable look alike to the caller and in the log: nullopt and
  // "ok" false.
  const bool ok = item != nullptr && item->readable;
  log_.Write("pbRead", {{"type", std::string(type)}, {"ok", ok}});
  if (!ok) return std::nullopt;
  return item->data;
}

void Simulator::PasteboardClearContents() {
  std::lock_guard lock(mu_);
  world_.pasteboard.clear();
  log_.Write("pbClear", json::object());
}

bool Simulator::PasteboardSetString(std::string_view text) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kString = "NSPasteboardTypeString";
  // An existing string item is replaced where it stands, so the order of types holds and an
  // unreadable item becomes readable. Items of other types remain unless the caller clears the
  // pasteboard first.
  if (PasteboardItem* item = itemOfType(world_.pasteboard, kString)) {
    *item = {std::string(kString), std::string(text), true};
  } else {
    world_.pasteboard.push_back({std::string(kString), std::string(text), true});
  }
  log_.Write("pbSetString", {{"text", std::string(text)}});
  return true;
}

bool Simulator::PasteboardSetData(std::string_view type, std::string_view data) {
  std::lock_guard lock(mu_);
  if (PasteboardItem* item = itemOfType(world_.pasteboard, type)) {
    *item = {std::string(type), std::string(data), true};
  } else {
    world_.pasteboard.push_back({std::string(type), std::string(data), true});
  }
  // Logged as base64 because the data may be arbitrary bytes, which a JSON string cannot hold.
  log_.Write("pbSetData", {{"type", std::string(type)}, {"base64", base::encodeBase64(data)}});
  return true;
}

// --- text recognition -------------------------------------------------------------

std::expected<std::vector<platform::TextObservation>, std::string> Simulator::RecognizeText(
    const platform::Image& image, const std::vector<std::string>& languages, bool fast, bool usesLanguageCorrection) {
  std::lock_guard lock(mu_);
  // Logged before the rules are tried, so requests that fail or match nothing are recorded as
  // well.
  log_.Write("recognize", {{"width", image.width},
                           {"height", image.height},
                           {"languages", languages},
                           {"fast", fast},
                           {"languageCorrection", usesLanguageCorrection}});
  for (const OcrRule& rule : world_.ocr) {
    // The first rule that fits decides. A rule without a size fits every image, so those listed
    // after it are never reached.
    if (rule.size && (rule.size->width != image.width || rule.size->height != image.height)) continue;
    // An error takes precedence over any observations in the same rule.
    if (rule.error) return std::unexpected(*rule.error);
    std::vector<platform::TextObservation> out;
    for (const OcrObservation& o : rule.observations) {
      platform::TextObservation t;
      // An observation without text keeps its box but has no candidate, so callers must cope with
      // that case.
      if (o.text) t.topCandidate = platform::RecognizedText{*o.text, o.confidence};
      t.minX = o.box[0];
      t.minY = o.box[1];
      t.width = o.box[2];
      t.height = o.box[3];
      out.push_back(std::move(t));
    }
    return out;
  }
  // No fitting rule counts as a successful run that found nothing, not as an error.
  return std::vector<platform::TextObservation>{};
}

}  // namespace ostrevel::sim
