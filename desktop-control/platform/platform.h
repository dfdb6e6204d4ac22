// The desktop as Ostrevel sees it: one call here for each platform call the
// handlers make (Accessibility, the workspace, the main run loop). Nothing in
// this header names a platform type; the simulated desktop (sim/) implements
// it in this tree.
#pragma once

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
  virtual bool Equal(const ElementRef& a, const ElementRef& b) = 0;     // CFEqual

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

  // The main thread's run loop. RunMainLoop serves posted blocks on the
  // calling (main) thread until StopMainLoop. RunOnMain runs `block` on the
  // main thread and waits for it (inline when called there); it returns
  // false when the block was dropped because the loop has stopped. A post
  // after the stop is dropped.
  virtual void RunMainLoop() = 0;                         // CFRunLoopRun
  virtual void StopMainLoop() = 0;                        // CFRunLoopStop
  virtual void PostToMain(std::function<void()> block) = 0;  // dispatch_async on the main queue
  virtual bool RunOnMain(std::function<void()> block) = 0;   // dispatch_sync on the main queue

  // Blocks the calling thread (NSThread sleepForTimeInterval:).
  virtual void Sleep(double seconds) = 0;
};

}  // namespace ostrevel::platform
