// The accessibility attribute readers every handler shares, the role map,
// the shortening of long texts and the node builder of one walk. The readers
// never fail: an error, a missing value or a value of another kind gives
// absent, an empty list or -1. None tests trust; the handlers do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-control/platform/platform.h"

namespace ostrevel::ax {

using json = nlohmann::json;
using platform::ElementRef;
using platform::Platform;

inline constexpr std::int64_t DEFAULT_MAX_DEPTH = 25;
inline constexpr std::int64_t DEFAULT_MAX_NODES = 5000;
inline constexpr std::int64_t MAX_STRING_LEN = 512;

// The text when the value is a string ("" included).
[[nodiscard]] std::optional<std::string> axStringAttr(Platform& p, const ElementRef& element,
                                                      std::string_view attribute);
[[nodiscard]] std::optional<bool> axBoolAttr(Platform& p, const ElementRef& element, std::string_view attribute);
// AXValue as text: a string, or an attributed string's plain text. Numbers
// and other values are not converted.
[[nodiscard]] std::optional<std::string> axValueAsString(Platform& p, const ElementRef& element);
// {"location", "length"} when the value is an AXValue holding a range.
[[nodiscard]] std::optional<json> axRangeAttr(Platform& p, const ElementRef& element, std::string_view attribute);
// {"x", "y", "w", "h"} from AXPosition and AXSize, when both reads succeed.
[[nodiscard]] std::optional<json> axBounds(Platform& p, const ElementRef& element);
// The attribute as a list of elements ("AXWindows"); none when it is
// unreadable or not a list of elements only.
[[nodiscard]] std::optional<std::vector<ElementRef>> axElementsAttr(Platform& p, const ElementRef& element,
                                                                    std::string_view attribute);
// AXChildren in the platform's order; empty when unreadable or not a list of elements.
[[nodiscard]] std::vector<ElementRef> axChildren(Platform& p, const ElementRef& element);
// AXParent when it is an element; null otherwise.
[[nodiscard]] ElementRef axParent(Platform& p, const ElementRef& element);
// An element-valued attribute ("AXFocusedWindow", "AXMainWindow"); null otherwise.
[[nodiscard]] ElementRef axChildElement(Platform& p, const ElementRef& element, std::string_view attribute);
// The position of the first child of the parent equal to `element`; -1
// without a parent, with no children, or when none is equal.
[[nodiscard]] std::int64_t axSiblingIndex(Platform& p, const ElementRef& element);
// "enabled"/"disabled", "focused", "selected", in that order, as read.
[[nodiscard]] json collectStates(Platform& p, const ElementRef& element);

// At most MAX_STRING_LEN grapheme clusters; a longer text keeps its first
// 512, cut on a cluster boundary, and gets "... (truncated, total=N chars)".
[[nodiscard]] std::string truncateA11yString(std::string_view text);

// The neutral role of a platform role; "unknown" for none and for roles
// not in the table (compared exactly, case included).
[[nodiscard]] std::string_view axRoleToNeutral(const std::optional<std::string>& role);

// The nodes of one walk. One builder per snapshot or per node.
class NodeBuilder {
 public:
  json::object_t elements;   // node id -> node
  std::int64_t counter = 0;  // ids handed out so far; the walk limits test it

  // "d" and the next counter value: "d1", "d2", ...
  std::string nextId();
};

}  // namespace ostrevel::ax
