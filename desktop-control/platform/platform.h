// The desktop as Ostrevel sees it: one call here for each platform call the
// handlers make (Accessibility and its observers, synthesised input, the
// displays and their images, the pasteboard, the workspace, text
// recognition, the main run loop, the clock). Nothing in this header names a
// platform type; the simulated desktop (sim/) implements it in this tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrevel::platform {

// An accessibility error number: 0 is success, failures are negative.
using AxError = std::int32_t;
inline constexpr AxError kAxSuccess = 0;

template <class T>
using AxResult = std::expected<T, AxError>;

// The implementation's element object. Handlers only hold, compare (Equal)
// and pass it back; copies of an ElementRef share the one element.
class ElementObject {
 public:
  virtual ~ElementObject() = default;
};
using ElementRef = std::shared_ptr<const ElementObject>;

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Range {
  std::int64_t location = 0, length = 0;
};
struct AttributedString {
  std::string string;
};

// An attribute value as the Accessibility API hands it out. Which kind it is
// shows through GetTypeId; the string, Boolean and array kinds are read
// directly (the bridging casts), points, sizes and ranges through
// AxValueGet*, elements after a type-id test.
struct Value {
  using Array = std::vector<Value>;
  std::variant<std::string, AttributedString, bool, double, Point, Size, Range, ElementRef, Array> data;

  [[nodiscard]] const std::string* string() const { return std::get_if<std::string>(&data); }
  [[nodiscard]] const AttributedString* attributedString() const { return std::get_if<AttributedString>(&data); }
  [[nodiscard]] const bool* boolean() const { return std::get_if<bool>(&data); }
  [[nodiscard]] const Array* array() const { return std::get_if<Array>(&data); }
  // The element, once a type-id test has shown the value to be one.
  [[nodiscard]] ElementRef element() const {
    const ElementRef* e = std::get_if<ElementRef>(&data);
    return e != nullptr ? *e : nullptr;
  }
};

using TypeId = std::uint64_t;

// --- synthesised input: Quartz events, made without an event source -------

using EventFlags = std::uint64_t;
inline constexpr EventFlags kEventFlagMaskShift = 0x20000;
inline constexpr EventFlags kEventFlagMaskControl = 0x40000;
inline constexpr EventFlags kEventFlagMaskAlternate = 0x80000;
inline constexpr EventFlags kEventFlagMaskCommand = 0x100000;
inline constexpr EventFlags kEventFlagMaskSecondaryFn = 0x800000;

// The event types of mouse events, with the platform's numbers.
enum class MouseEventType : std::uint32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
};
enum class MouseButton : std::uint32_t { left = 0, right = 1, center = 2 };
enum class ScrollEventUnit : std::uint32_t { pixel = 0, line = 1 };
// Integer fields of an event (CGEventField).
enum class EventField : std::uint32_t { mouseEventClickState = 1 };

// The implementation's event object; it goes when its EventRef does.
class EventObject {
 public:
  virtual ~EventObject() = default;
};
using EventRef = std::unique_ptr<EventObject>;

// --- displays and images --------------------------------------------------

using DisplayId = std::uint32_t;

// A captured or decoded image: 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  std::int64_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// --- the workspace --------------------------------------------------------

// NSWorkspaceOpenConfiguration: `arguments` only when set.
struct OpenConfiguration {
  bool activates = true;
  std::optional<std::vector<std::string>> arguments;
};
// The completion of an open: the launched application's pid when it carries
// one, and the error's localized description when there is one. It runs on a
// thread of the platform's choosing, possibly long after the open.
using OpenCompletion = std::function<void(std::optional<std::int32_t> pid, std::optional<std::string> error)>;

// --- text recognition -----------------------------------------------------

struct RecognizedText {
  std::string string;
  float confidence = 0;  // 0..1
};
struct TextObservation {
  std::optional<RecognizedText> topCandidate;  // none: the observation has no candidate
  // The bounding box, normalised to 0..1, origin at the bottom-left.
  double minX = 0, minY = 0, width = 0, height = 0;
};

// --- accessibility observers ----------------------------------------------

class ObserverObject {
 public:
  virtual ~ObserverObject() = default;
};
using ObserverRef = std::shared_ptr<ObserverObject>;
// Called on the main thread for a notification registered with `context`.
using ObserverCallback = void (*)(const ObserverRef& observer, const ElementRef& element, std::string_view notification,
                                  void* context);

// A running application as the workspace lists it.
struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  bool active = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Trust tests. Neither ever makes the system prompt the user.
  virtual bool IsProcessTrusted() = 0;              // AXIsProcessTrustedWithOptions, prompt false
  virtual bool PreflightScreenCaptureAccess() = 0;  // CGPreflightScreenCaptureAccess

  // Accessibility elements. Every call is a synchronous request to the
  // target application.
  virtual ElementRef CreateApplication(std::int32_t pid) = 0;  // AXUIElementCreateApplication
  virtual ElementRef CreateSystemWide() = 0;                   // AXUIElementCreateSystemWide
  virtual AxResult<Value> CopyAttributeValue(const ElementRef& element, std::string_view attribute) = 0;
  virtual AxError SetAttributeValue(const ElementRef& element, std::string_view attribute, const Value& value) = 0;
  virtual AxError PerformAction(const ElementRef& element, std::string_view action) = 0;
  // AXUIElementCopyElementAtPosition: the coordinates are single precision.
  virtual AxResult<ElementRef> CopyElementAtPosition(const ElementRef& root, float x, float y) = 0;
  virtual AxResult<std::int32_t> GetPid(const ElementRef& element) = 0;  // AXUIElementGetPid
  virtual bool Equal(const ElementRef& a, const ElementRef& b) = 0;      // CFEqual
  virtual std::uint64_t Hash(const ElementRef& element) = 0;             // CFHash: equal elements hash alike

  // Type ids (CFGetTypeID, AXUIElementGetTypeID, AXValueGetTypeID) and the
  // extraction of an AXValue (AXValueGetValue): false when `value` does not
  // hold that kind, and then `*out` is left as it was.
  virtual TypeId GetTypeId(const Value& value) = 0;
  virtual TypeId ElementTypeId() = 0;
  virtual TypeId AxValueTypeId() = 0;
  virtual bool AxValueGetPoint(const Value& value, Point* out) = 0;
  virtual bool AxValueGetSize(const Value& value, Size* out) = 0;
  virtual bool AxValueGetRange(const Value& value, Range* out) = 0;
  // The workspace. FrontmostApplication must be read on the main thread.
  virtual std::vector<RunningApplication> RunningApplications() = 0;
  virtual std::optional<RunningApplication> RunningApplicationWithPid(std::int32_t pid) = 0;
  virtual std::optional<RunningApplication> FrontmostApplication() = 0;

  // NSWorkspace: the URL of an application (a file path here), the open
  // with its completion, and a running application's activation and end.
  virtual std::optional<std::string> URLForApplicationWithBundleIdentifier(std::string_view bundleId) = 0;
  virtual void OpenApplication(const std::string& url, const OpenConfiguration& configuration,
                               OpenCompletion completion) = 0;  // openApplicationAtURL:configuration:completionHandler:
  virtual bool ActivateApplication(std::int32_t pid, std::uint64_t options) = 0;  // activateWithOptions:
  virtual bool TerminateApplication(std::int32_t pid) = 0;                        // terminate
  virtual bool ForceTerminateApplication(std::int32_t pid) = 0;                   // forceTerminate
  virtual bool IsTerminated(std::int32_t pid) = 0;                                // isTerminated
  virtual int Kill(std::int32_t pid, int signal) = 0;                             // POSIX kill: 0, or -1 when refused

  // Synthesised input. Each Create returns null when no event can be made;
  // a new event carries the system's own flags.
  virtual EventRef CreateKeyboardEvent(std::uint16_t keyCode, bool keyDown) = 0;  // CGEventCreateKeyboardEvent
  virtual void KeyboardSetUnicodeString(EventObject& event, std::u16string_view units) = 0;
  virtual EventRef CreateMouseEvent(MouseEventType type, Point at, MouseButton button) = 0;
  virtual EventRef CreateScrollWheelEvent2(ScrollEventUnit units, std::uint32_t wheelCount, std::int32_t wheel1,
                                           std::int32_t wheel2, std::int32_t wheel3) = 0;
  virtual void SetIntegerValueField(EventObject& event, EventField field, std::int64_t value) = 0;
  virtual EventFlags GetFlags(const EventObject& event) = 0;
  virtual void SetFlags(EventObject& event, EventFlags flags) = 0;
  virtual void PostEvent(const EventObject& event) = 0;  // CGEventPost at kCGHIDEventTap
  // The cursor, from the location of a fresh event made without a source
  // (CGEventCreate, CGEventGetLocation); none when it cannot be read.
  virtual std::optional<Point> CursorLocation() = 0;

  // Displays (Quartz Display Services) and images (CGDisplayCreateImage;
  // CGWindowListCreateImage of one window at its own bounds, framing
  // ignored, nominal resolution). None when no image is made.
  virtual std::vector<DisplayId> ActiveDisplayList() = 0;         // CGGetActiveDisplayList
  virtual DisplayId MainDisplayId() = 0;                          // CGMainDisplayID
  virtual std::optional<DisplayId> DisplayAtPoint(Point at) = 0;  // CGGetDisplaysWithPoint, at most one
  virtual std::optional<Image> DisplayCreateImage(DisplayId display) = 0;
  virtual std::optional<Image> WindowCreateImage(std::uint32_t windowId) = 0;
  // NSScreen: the backing scale factors of `screens`, in order, and of
  // `mainScreen` (none when there is none).
  virtual std::vector<double> ScreenBackingScaleFactors() = 0;
  virtual std::optional<double> MainScreenBackingScaleFactor() = 0;

  // The general pasteboard (NSPasteboard). Types and data read as none when
  // unreadable; SetString writes NSPasteboardTypeString.
  virtual std::optional<std::vector<std::string>> PasteboardTypes() = 0;
  virtual std::optional<std::string> PasteboardDataForType(std::string_view type) = 0;
  virtual void PasteboardClearContents() = 0;
  virtual bool PasteboardSetString(std::string_view text) = 0;
  virtual bool PasteboardSetData(std::string_view type, std::string_view data) = 0;

  // One Vision text-recognition request on the image, performed
  // synchronously; the error is the platform's localized description.
  // `languages` are set only when not empty.
  virtual std::expected<std::vector<TextObservation>, std::string> RecognizeText(
      const Image& image, const std::vector<std::string>& languages, bool fast, bool usesLanguageCorrection) = 0;

  // Accessibility observers (AXObserverCreateWithInfoCallback,
  // AXObserverAddNotification, AXObserverRemoveNotification) and the
  // observer's run-loop source on and off the main run loop, default mode.
  // Callbacks run on the main thread, only while the source is on the loop
  // and the registration exists.
  virtual AxResult<ObserverRef> ObserverCreate(std::int32_t pid, ObserverCallback callback) = 0;
  virtual AxError ObserverAddNotification(const ObserverRef& observer, const ElementRef& element,
                                          std::string_view notification, void* context) = 0;
  virtual AxError ObserverRemoveNotification(const ObserverRef& observer, const ElementRef& element,
                                             std::string_view notification) = 0;
  virtual void AddObserverSourceToMainLoop(const ObserverRef& observer) = 0;
  virtual void RemoveObserverSourceFromMainLoop(const ObserverRef& observer) = 0;

  // The main thread's run loop. RunMainLoop serves posted blocks on the
  // calling (main) thread until StopMainLoop. RunOnMain runs `block` on the
  // main thread and waits for it (inline when called there); it returns
  // false when the block was dropped because the loop has stopped. A post
  // after the stop is dropped.
  virtual void RunMainLoop() = 0;                            // CFRunLoopRun
  virtual void StopMainLoop() = 0;                           // CFRunLoopStop
  virtual void PostToMain(std::function<void()> block) = 0;  // dispatch_async on the main queue
  virtual bool RunOnMain(std::function<void()> block) = 0;   // dispatch_sync on the main queue

  // Blocks the calling thread (NSThread sleepForTimeInterval:).
  virtual void Sleep(double seconds) = 0;
  // The monotonic clock the waits with a deadline read.
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

}  // namespace ostrevel::platform
