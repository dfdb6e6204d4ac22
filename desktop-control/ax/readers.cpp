/*
 * Reads accessibility attributes through the platform interface and turns them into typed values
 * or JSON. Each attribute read goes through copy, which reduces a failure to an absent value, and
 * the caller then tests the kind of value before using it. Children, parent and sibling position
 * are built on the general element readers, so a change to those reaches all three. Nothing is
 * cached: asking twice reads the platform twice, and the answers may differ if the application
 * changed in between. The only state kept here is the counter of a NodeBuilder.
 */
#include "desktop-control/ax/readers.h"

#include <array>
#include <utility>

#include "desktop-control/base/unicode.h"

namespace ostrevel::ax {

namespace {

// The platform's error is dropped here, so no reader can tell an unsupported attribute from a
// failed call.
std::optional<platform::Value> copy(Platform& p, const ElementRef& element, std::string_view attribute) {
  auto v = p.CopyAttributeValue(element, attribute);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The elements of a list value, or none when it is not a list of elements.
std::optional<std::vector<ElementRef>> elementList(Platform& p, const platform::Value& v) {
  const platform::Value::Array* items = v.array();
  if (items == nullptr) return std::nullopt;
  std::vector<ElementRef> out;
  out.reserve(items->size());
  for (const platform::Value& item : *items) {
    // One item of another kind rejects the whole list. Skipping it would shift the later elements,
    // and axSiblingIndex relies on positions matching the platform's.
    if (p.GetTypeId(item) != p.ElementTypeId()) return std::nullopt;
    out.push_back(item.element());
  }
  // An empty list gives an empty vector, which stays distinct from an unreadable one.
  return out;
}

// The size must match the number of rows. With too few rows the rest would be pairs of empty
// strings, and an empty role would then map to "" instead of "unknown".
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kRoles{{
    {"AXButton", "button"},     {"AXTextField", "textbox"},
    {"AXTextArea", "textbox"},  {"AXCheckBox", "checkbox"},
    {"AXRadioButton", "radio"}, {"AXPopUpButton", "combobox"},
    {"AXComboBox", "combobox"}, {"AXList", "list"},
    {"AXRow", "cell"},          {"AXCell", "cell"},
    {"AXTabGroup", "tablist"},  {"AXTab", "tab"},
    {"AXMenu", "menu"},         {"AXMenuItem", "menuitem"},
    {"AXSheet", "dialog"},      {"AXDialog", "dialog"},
    {"AXWindow", "window"},     {"AXGroup", "group"},
    {"AXImage", "image"},       {"AXLink", "link"},
    {"AXStaticText", "text"},   {"AXHeading", "heading"},
    {"AXTable", "table"},       {"AXScrollBar", "scrollbar"},
    {"AXSlider", "slider"},     {"AXProgressIndicator", "progressbar"},
    {"AXToolbar", "toolbar"},
}};

}  // namespace

std::optional<std::string> axStringAttr(Platform& p, const ElementRef& element, std::string_view attribute) {
  auto v = copy(p, element, attribute);
  if (!v || v->string() == nullptr) return std::nullopt;
  return *v->string();
}

std::optional<bool> axBoolAttr(Platform& p, const ElementRef& element, std::string_view attribute) {
  auto v = copy(p, element, attribute);
  if (!v || v->boolean() == nullptr) return std::nullopt;
  return *v->boolean();
}

std::optional<std::string> axValueAsString(Platform& p, const ElementRef& element) {
  auto v = copy(p, element, "AXValue");
  if (!v) return std::nullopt;
  if (const std::string* s = v->string()) return *s;
  if (const platform::AttributedString* a = v->attributedString()) return a->string;
  return std::nullopt;
}

std::optional<json> axRangeAttr(Platform& p, const ElementRef& element, std::string_view attribute) {
  auto v = copy(p, element, attribute);
  // Two tests are needed: the type id only says that this is an AXValue, which may as well hold a
  // point or a size; the getter then settles whether it is a range.
  if (!v || p.GetTypeId(*v) != p.AxValueTypeId()) return std::nullopt;
  platform::Range r;
  if (!p.AxValueGetRange(*v, &r)) return std::nullopt;
  return json{{"location", r.location}, {"length", r.length}};
}

std::optional<json> axBounds(Platform& p, const ElementRef& element) {
  auto position = copy(p, element, "AXPosition");
  auto size = copy(p, element, "AXSize");
  // Only a failed read makes the bounds absent. A text as AXPosition with a size of 5 by 6 still
  // gives x 0, y 0, w 5, h 6.
  if (!position || !size) return std::nullopt;
  platform::Point at;
  platform::Size extent;
  // A value of another kind leaves its half at zero.
  (void)p.AxValueGetPoint(*position, &at);
  (void)p.AxValueGetSize(*size, &extent);
  return json{{"x", at.x}, {"y", at.y}, {"w", extent.width}, {"h", extent.height}};
}

std::optional<std::vector<ElementRef>> axElementsAttr(Platform& p, const ElementRef& element,
                                                      std::string_view attribute) {
  auto v = copy(p, element, attribute);
  if (!v) return std::nullopt;
  return elementList(p, *v);
}

// Merges "unreadable" with "no children"; a caller that must tell them apart uses axElementsAttr.
std::vector<ElementRef> axChildren(Platform& p, const ElementRef& element) {
  return axElementsAttr(p, element, "AXChildren").value_or(std::vector<ElementRef>{});
}

ElementRef axChildElement(Platform& p, const ElementRef& element, std::string_view attribute) {
  auto v = copy(p, element, attribute);
  if (!v || p.GetTypeId(*v) != p.ElementTypeId()) return nullptr;
  return v->element();
}

ElementRef axParent(Platform& p, const ElementRef& element) { return axChildElement(p, element, "AXParent"); }

std::int64_t axSiblingIndex(Platform& p, const ElementRef& element) {
  const ElementRef parent = axParent(p, element);
  if (parent == nullptr) return -1;
  const std::vector<ElementRef> siblings = axChildren(p, parent);
  for (std::size_t i = 0; i < siblings.size(); i++) {
    // The platform decides equality, because the parent's list is a fresh read and its references
    // need not be the ones the caller holds.
    if (p.Equal(siblings[i], element)) return static_cast<std::int64_t>(i);
  }
  return -1;
}

json collectStates(Platform& p, const ElementRef& element) {
  json states = json::array();
  // There are three outcomes: an absent or non-Boolean AXEnabled adds neither word, while the two
  // states below are left out both when false and when absent.
  if (auto enabled = axBoolAttr(p, element, "AXEnabled")) states.push_back(*enabled ? "enabled" : "disabled");
  if (axBoolAttr(p, element, "AXFocused") == true) states.push_back("focused");
  if (axBoolAttr(p, element, "AXSelected") == true) states.push_back("selected");
  return states;
}

std::string truncateA11yString(std::string_view text) {
  constexpr auto kMax = static_cast<std::size_t>(MAX_STRING_LEN);
  // No cluster is shorter than a byte.
  if (text.size() <= kMax) return std::string(text);
  const std::size_t total = base::graphemeCount(text);
  // Many bytes can still be few clusters: 512 clusters of 8 bytes are 4096 bytes and are returned
  // whole.
  if (total <= kMax) return std::string(text);
  // The note comes on top of the limit: 600 letters keep 512 and gain 32 characters, 544 in all.
  // Shortening the result again would therefore cut it a second time.
  std::string out(text.substr(0, base::graphemePrefixBytes(text, kMax)));
  out += "... (truncated, total=" + std::to_string(total) + " chars)";
  return out;
}

// The view points at literals, so it stays valid after the role passed in is gone.
std::string_view axRoleToNeutral(const std::optional<std::string>& role) {
  if (role) {
    for (const auto& [platformRole, neutral] : kRoles) {
      if (platformRole == *role) return neutral;
    }
  }
  return "unknown";
}

// Counting up before use makes the first id "d1" and keeps the counter equal to the number of ids
// given out.
std::string NodeBuilder::nextId() { return "d" + std::to_string(++counter); }

}  // namespace ostrevel::ax
