// The simulated desktop's world: what OSTREVEL_SIM_WORLD describes, checked
// strictly (unknown members, wrong types and dangling ids are errors).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-control/platform/platform.h"

namespace ostrevel::sim {

using json = nlohmann::json;

// The id of the application element in every application.
inline constexpr std::string_view kAppElementId = "app";

// An attribute value as the world writes it: elements by id, and a read
// that fails with `code`.
struct WorldValue {
  struct ElementId {
    std::string id;
  };
  struct ReadError {
    platform::AxError code = -1;
  };
  using Array = std::vector<WorldValue>;
  std::variant<std::string, platform::AttributedString, bool, double, platform::Point, platform::Size, platform::Range,
               ElementId, Array, ReadError>
      data;
};

using AttributeMap = std::map<std::string, WorldValue, std::less<>>;
using ErrorMap = std::map<std::string, platform::AxError, std::less<>>;

struct ElementSpec {
  AttributeMap attrs;
  std::vector<std::string> children;
  ErrorMap actions;  // action -> the error it fails with; others succeed
  ErrorMap writes;   // attribute -> the error a write fails with; others are stored
  bool closesWindow = false;
};

enum class PoliteQuit { accept, acceptStay, refuse, refuseThenQuit };
enum class ForceQuit { signal, forceTerminate, refuse };

struct AppSpec {
  std::int32_t pid = 0;
  std::optional<std::string> bundleId, name;
  std::vector<std::string> windows;
  std::optional<std::string> focusedWindow, mainWindow;
  std::map<std::string, ElementSpec, std::less<>> elements;
  AttributeMap attrs;                 // of the application element
  std::vector<std::string> children;  // of the application element; `windows` unless given
  bool unresponsive = false;
  bool quitOnLastWindowClose = false;
  PoliteQuit politeQuit = PoliteQuit::accept;
  ForceQuit forceQuit = ForceQuit::signal;
  std::optional<platform::AxError> observerError;
  ErrorMap refuseNotifications;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  // Left and top edges are inside, right and bottom edges outside.
  [[nodiscard]] bool contains(double px, double py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct PixelSize {
  std::int64_t width = 0, height = 0;
};

struct Display {
  Rect bounds;
  PixelSize pixels;
};

struct Cursor {
  enum class Mode { follow, frozen, unreadable };
  double x = 0, y = 0;
  Mode mode = Mode::follow;
  double dx = 0, dy = 0;  // offset from where a posted event puts it
};

struct PasteboardItem {
  std::string type;
  std::string data;  // the text's UTF-8 bytes or the decoded base64
  bool readable = true;
};

struct Hit {
  Rect rect;
  std::int32_t pid = 0;
  std::string element;
};

struct Launchable {
  std::string path;
  std::optional<std::string> bundleId;
  std::optional<std::int32_t> pid;  // absent: the completion carries no application
  std::optional<std::string> error;
  std::int64_t delayMs = 0;
  bool completes = true;
};

struct OcrObservation {
  std::optional<std::string> text;  // none: the observation has no candidate
  float confidence = 1.0f;
  double box[4] = {0, 0, 1, 1};  // minX, minY, width, height; normalised, origin bottom-left
};

struct OcrRule {
  std::optional<PixelSize> size;  // none: any image
  std::optional<std::string> error;
  std::vector<OcrObservation> observations;
};

struct World {
  bool accessibility = true;
  bool screenRecording = true;
  std::vector<Display> displays{Display{{0, 0, 1920, 1080}, {1920, 1080}}};
  std::vector<double> screens{1.0};
  std::map<std::uint32_t, PixelSize> windowImages;
  std::uint64_t eventFlags = 0;
  Cursor cursor;
  std::optional<std::int32_t> frontmost;
  std::vector<PasteboardItem> pasteboard;
  std::vector<AppSpec> apps;
  std::vector<Hit> hits;
  std::vector<Launchable> launchable;
  std::vector<OcrRule> ocr;
};

// The first member of `obj` not among `allowed`, as the error text
// `unknown member "name"`; none when all are known.
[[nodiscard]] std::optional<std::string> unknownMember(const json& obj,
                                                       std::initializer_list<std::string_view> allowed);

// The world from its JSON text; an empty text gives all defaults. The error
// is the reason, such as `apps[0].windows[1]: no element "w9"`.
[[nodiscard]] std::expected<World, std::string> parseWorld(std::string_view text);

// A Value as a control command or the world writes it, checked against the
// element ids of `app`.
[[nodiscard]] std::expected<WorldValue, std::string> parseValue(const json& v, const AppSpec& app);

}  // namespace ostrevel::sim
