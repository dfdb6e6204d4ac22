/*
 * Turns a JSON description of a desktop into a World, or into one error message that names the
 * offending place by path. parseWorld parses the text and passes the document to world(), which
 * calls one small reader per section; these rest on typed getters such as string(), number() and
 * integer(). A reader that meets a bad value calls fail(), which throws LoadError, and the two
 * entry points catch it and return its text as the unexpected result. References by id or pid are
 * checked after the things they point at have been read, so member order in the JSON does not
 * matter. parseValue runs the same value reader and id check on a single attribute value against
 * an AppSpec that is already loaded.
 */
#include "desktop-control/sim/world.h"

#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>

#include "desktop-control/base/base64.h"
#include "desktop-control/base/params.h"

namespace ostrevel::sim {

namespace {

// Thrown by fail() and caught in parseWorld and parseValue. It does not derive from
// std::exception, so a handler for that type would let it through; a new entry point that calls
// these readers needs its own catch for LoadError.
struct LoadError {
  std::string reason;
};

// Being noreturn lets callers dereference a pointer or optional right after a failed check, and
// lets choice() end without a return.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw LoadError{path.empty() ? what : path + ": " + what};
}

// Going through a JSON dump escapes quotes and control characters, so a strange key or id stays
// readable and on one line in the error text.
std::string jsonQuoted(std::string_view s) { return json(std::string(s)).dump(); }

// Paths grow from the outside in: at("apps", 0), then "elements", then "w1" gives
// apps[0].elements.w1. An empty path adds no leading dot.
std::string at(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
// A literal 0, as in at(path, 0), selects this overload, because an integer conversion ranks above
// the user-defined conversion to string_view.
std::string at(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Rejects misspelled members instead of ignoring them. Callers run object() first, so obj is known
// to be an object here. A member added to a reader must also be added to its allowed list, or
// documents that use it fail to load.
void onlyMembers(const json& obj, const std::string& path, std::initializer_list<std::string_view> allowed) {
  if (auto unknown = unknownMember(obj, allowed)) fail(path, *unknown);
}

// Returns nullptr only when the key is absent. A member that is present with the value null gives
// a non-null pointer, so callers that accept null test for it separately.
const json* find(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& object(const json& v, const std::string& path) {
  if (!v.is_object()) fail(path, std::string("must be an object, not ") + v.type_name());
  return v;
}

// A size of 0 means that any length is accepted, so this check cannot be used to demand an empty
// array.
const json& array(const json& v, const std::string& path, std::size_t size = 0) {
  if (!v.is_array()) fail(path, std::string("must be an array, not ") + v.type_name());
  if (size > 0 && v.size() != size) fail(path, "must hold " + std::to_string(size) + " entries");
  return v;
}

std::string string(const json& v, const std::string& path) {
  if (!v.is_string()) fail(path, std::string("must be a string, not ") + v.type_name());
  return v.get<std::string>();
}

// Nothing is coerced: 0, 1 and "true" are refused, just as number() refuses "1".
bool boolean(const json& v, const std::string& path) {
  if (!v.is_boolean()) fail(path, std::string("must be a boolean, not ") + v.type_name());
  return v.get<bool>();
}

double number(const json& v, const std::string& path) {
  if (!v.is_number()) fail(path, std::string("must be a number, not ") + v.type_name());
  return v.get<double>();
}

// Both bounds are inclusive. The result must also be marked exact, so a number that asInteger
// could only approximate is refused instead of being silently changed.
std::int64_t integer(const json& v, const std::string& path, std::int64_t lo, std::int64_t hi) {
  auto i = base::asInteger(v);
  if (!i || !i->exact || i->value < lo || i->value > hi)
    fail(path, "must be an integer in " + std::to_string(lo) + ".." + std::to_string(hi));
  return i->value;
}

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

std::int32_t pidOf(const json& v, const std::string& path) {
  return static_cast<std::int32_t>(integer(v, path, 1, kInt32Max));
}
// Accepts the whole int32 range, zero and positive codes included, unlike the "error" kind in
// value(), which takes negative codes only. The range check keeps the cast from cutting off bits.
platform::AxError errorOf(const json& v, const std::string& path) {
  return static_cast<platform::AxError>(integer(v, path, kInt32Min, kInt32Max));
}

std::string elementId(const json& v, const std::string& path) {
  std::string id = string(v, path);
  if (id.empty()) fail(path, "an element id is not empty");
  return id;
}

std::pair<double, double> pair(const json& v, const std::string& path) {
  array(v, path, 2);
  return {number(v[0], at(path, 0)), number(v[1], at(path, 1))};
}

// A zero width or height passes here, which hit areas may have; display() adds its own stricter
// check.
Rect rect(const json& v, const std::string& path) {
  array(v, path, 4);
  Rect r{number(v[0], at(path, 0)), number(v[1], at(path, 1)), number(v[2], at(path, 2)), number(v[3], at(path, 3))};
  if (r.w < 0 || r.h < 0) fail(path, "width and height are not negative");
  return r;
}

// Each side lies in 1..1048576, so the product of the two is at most 2^40 and fits in 64 bits.
PixelSize pixelSize(const json& v, const std::string& path) {
  array(v, path, 2);
  constexpr std::int64_t kMax = 1 << 20;
  return {integer(v[0], at(path, 0), 1, kMax), integer(v[1], at(path, 1), 1, kMax)};
}

ErrorMap errorMap(const json& v, const std::string& path) {
  ErrorMap out;
  for (const auto& [key, value] : object(v, path).items()) out[key] = errorOf(value, at(path, key));
  return out;
}

// Plain JSON scalars and arrays stand for themselves, and the other kinds are wrapped in an object
// whose single key names the kind: {"point": [3, 4]} becomes Point{3, 4}. The kind joins the path,
// so a bad second entry there is reported at point[1]. Null, an empty object and an object with
// two members are refused. The top flag is true only for a whole attribute, not for an entry of an
// array.
WorldValue value(const json& v, const std::string& path, bool top) {
  if (v.is_string()) return {v.get<std::string>()};
  if (v.is_boolean()) return {v.get<bool>()};
  // Integers become doubles as well, so 1 and 1.0 load as the same value, and whole numbers beyond
  // 2^53 may be rounded.
  if (v.is_number()) return {v.get<double>()};
  if (v.is_array()) {
    WorldValue::Array items;
    // Passing false is what confines "error" to whole attributes: ["a", {"error": -5}] fails at
    // entry 1, while {"error": -5} on its own loads.
    for (std::size_t i = 0; i < v.size(); i++) items.push_back(value(v[i], at(path, i), false));
    return {std::move(items)};
  }
  if (!v.is_object() || v.size() != 1)
    fail(path, "is no value (a string, boolean, number, array or one-member object)");
  const std::string kind = v.begin().key();
  const json& inner = v.begin().value();
  const std::string p = at(path, kind);
  if (kind == "attributed") return {platform::AttributedString{string(inner, p)}};
  if (kind == "point") {
    auto [x, y] = pair(inner, p);
    return {platform::Point{x, y}};
  }
  if (kind == "size") {
    auto [w, h] = pair(inner, p);
    return {platform::Size{w, h}};
  }
  if (kind == "range") {
    array(inner, p, 2);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    return {platform::Range{integer(inner[0], at(p, 0), 0, kMax), integer(inner[1], at(p, 1), 0, kMax)}};
  }
  if (kind == "element") return {WorldValue::ElementId{elementId(inner, p)}};
  if (kind == "error") {
    if (!top) fail(p, "a failing read is a whole attribute, not an array entry");
    // The upper bound of -1 keeps 0 and positive codes out, so a ReadError built here always
    // carries a negative code.
    return {WorldValue::ReadError{static_cast<platform::AxError>(integer(inner, p, kInt32Min, -1))}};
  }
  fail(path, "unknown value kind " + jsonQuoted(kind));
  return {};
}

// The application element counts as existing although it is never a key of app.elements. Attribute
// values and hits may therefore refer to it, while windows, children, focusedWindow and mainWindow
// are looked up in elements directly and may not.
bool hasElement(const AppSpec& app, std::string_view id) { return id == kAppElementId || app.elements.contains(id); }

// Follows arrays to any depth and ignores kinds that hold no id. It runs separately from value()
// because an attribute may name an element that is read later, or the very element it belongs to.
void checkIds(const WorldValue& v, const AppSpec& app, const std::string& path) {
  if (const auto* e = std::get_if<WorldValue::ElementId>(&v.data)) {
    if (!hasElement(app, e->id)) fail(path, "no element " + jsonQuoted(e->id));
  } else if (const auto* a = std::get_if<WorldValue::Array>(&v.data)) {
    for (std::size_t i = 0; i < a->size(); i++) checkIds((*a)[i], app, at(path, i));
  }
}

AttributeMap attributes(const json& v, const std::string& path) {
  AttributeMap out;
  for (const auto& [key, inner] : object(v, path).items()) out[key] = value(inner, at(path, key), true);
  return out;
}

std::vector<std::string> idList(const json& v, const std::string& path) {
  std::vector<std::string> out;
  array(v, path);
  for (std::size_t i = 0; i < v.size(); i++) out.push_back(elementId(v[i], at(path, i)));
  return out;
}

// Absent members keep the defaults of ElementSpec. The ids in attrs and children are only checked
// for shape here; app() checks that they exist once its whole element table is filled.
ElementSpec element(const json& v, const std::string& path) {
  object(v, path);
  onlyMembers(v, path, {"attrs", "children", "actions", "writes", "closesWindow"});
  ElementSpec e;
  if (const json* m = find(v, "attrs")) e.attrs = attributes(*m, at(path, "attrs"));
  if (const json* m = find(v, "children")) e.children = idList(*m, at(path, "children"));
  if (const json* m = find(v, "actions")) e.actions = errorMap(*m, at(path, "actions"));
  if (const json* m = find(v, "writes")) e.writes = errorMap(*m, at(path, "writes"));
  if (const json* m = find(v, "closesWindow")) e.closesWindow = boolean(*m, at(path, "closesWindow"));
  return e;
}

// An explicit null gives nullopt, which states that there is no such window; an empty string is
// still an error.
std::optional<std::string> optionalId(const json& v, const std::string& path) {
  if (v.is_null()) return std::nullopt;
  return elementId(v, path);
}

// The list of names is built during the search but used only when nothing matches, so the error
// shows the full set of accepted spellings in the order given by the caller.
template <class Enum>
Enum choice(const json& v, const std::string& path, std::initializer_list<std::pair<std::string_view, Enum>> names) {
  const std::string s = string(v, path);
  std::string all;
  for (const auto& [name, e] : names) {
    if (name == s) return e;
    all += (all.empty() ? "" : ", ") + jsonQuoted(name);
  }
  fail(path, "must be one of " + all);
}

// Works in two passes: first it reads the members into the AppSpec, then it resolves the ids they
// mention. A check that looks up elements belongs in the second pass, where the table is complete.
AppSpec app(const json& v, const std::string& path) {
  object(v, path);
  onlyMembers(
      v, path,
      {"pid", "bundleId", "name", "windows", "focusedWindow", "mainWindow", "elements", "attrs", "children",
       "unresponsive", "quitOnLastWindowClose", "politeQuit", "forceQuit", "observerError", "refuseNotifications"});
  AppSpec a;
  const json* pid = find(v, "pid");
  if (pid == nullptr) fail(path, "member \"pid\" is required");
  a.pid = pidOf(*pid, at(path, "pid"));
  if (const json* m = find(v, "bundleId")) a.bundleId = string(*m, at(path, "bundleId"));
  if (const json* m = find(v, "name")) a.name = string(*m, at(path, "name"));
  if (const json* m = find(v, "elements")) {
    for (const auto& [id, inner] : object(*m, at(path, "elements")).items()) {
      const std::string p = at(at(path, "elements"), id);
      if (id.empty()) fail(p, "an element id is not empty");
      // Reserving this id keeps it unambiguous: hasElement() accepts it for the application
      // itself, and checkChildren uses it as the owner name of the top-level list.
      if (id == kAppElementId) fail(p, "\"app\" is the application element's own id");
      a.elements[id] = element(inner, p);
    }
  }
  if (const json* m = find(v, "windows")) a.windows = idList(*m, at(path, "windows"));
  if (const json* m = find(v, "focusedWindow")) a.focusedWindow = optionalId(*m, at(path, "focusedWindow"));
  if (const json* m = find(v, "mainWindow")) a.mainWindow = optionalId(*m, at(path, "mainWindow"));
  if (const json* m = find(v, "attrs")) a.attrs = attributes(*m, at(path, "attrs"));
  // The windows are the default children, so this must come after windows is read and before
  // children is. With windows ["w1"] and no children member, children becomes ["w1"]; a given list
  // replaces the default entirely, even when it is empty.
  a.children = a.windows;
  if (const json* m = find(v, "children")) a.children = idList(*m, at(path, "children"));
  if (const json* m = find(v, "unresponsive")) a.unresponsive = boolean(*m, at(path, "unresponsive"));
  if (const json* m = find(v, "quitOnLastWindowClose"))
    a.quitOnLastWindowClose = boolean(*m, at(path, "quitOnLastWindowClose"));
  if (const json* m = find(v, "politeQuit"))
    a.politeQuit = choice<PoliteQuit>(*m, at(path, "politeQuit"),
                                      {{"accept", PoliteQuit::accept},
                                       {"acceptStay", PoliteQuit::acceptStay},
                                       {"refuse", PoliteQuit::refuse},
                                       {"refuseThenQuit", PoliteQuit::refuseThenQuit}});
  if (const json* m = find(v, "forceQuit"))
    a.forceQuit = choice<ForceQuit>(
        *m, at(path, "forceQuit"),
        {{"signal", ForceQuit::signal}, {"forceTerminate", ForceQuit::forceTerminate}, {"refuse", ForceQuit::refuse}});
  // A null here means the same as leaving the member out, so observerError keeps its default.
  if (const json* m = find(v, "observerError"); m != nullptr && !m->is_null())
    a.observerError = errorOf(*m, at(path, "observerError"));
  if (const json* m = find(v, "refuseNotifications"))
    a.refuseNotifications = errorMap(*m, at(path, "refuseNotifications"));

  // Every id named must exist; a window is listed once; an element sits in
  // at most one children list.
  std::set<std::string, std::less<>> windows;
  for (std::size_t i = 0; i < a.windows.size(); i++) {
    const std::string p = at(at(path, "windows"), i);
    if (!a.elements.contains(a.windows[i])) fail(p, "no element " + jsonQuoted(a.windows[i]));
    if (!windows.insert(a.windows[i]).second) fail(p, jsonQuoted(a.windows[i]) + " is listed twice");
  }
  if (a.focusedWindow && !a.elements.contains(*a.focusedWindow))
    fail(at(path, "focusedWindow"), "no element " + jsonQuoted(*a.focusedWindow));
  if (a.mainWindow && !a.elements.contains(*a.mainWindow))
    fail(at(path, "mainWindow"), "no element " + jsonQuoted(*a.mainWindow));
  std::map<std::string, std::string, std::less<>> listedBy;
  // Records the first owner of each child across all lists of this application, so the same map
  // must serve every call. If "app" lists "b" and element "w1" lists it too, the second insert
  // fails and the message names "app" as the present parent. A repeat within one list fails in the
  // same way.
  const auto checkChildren = [&](const std::vector<std::string>& children, const std::string& owner,
                                 const std::string& p) {
    for (std::size_t i = 0; i < children.size(); i++) {
      const std::string& c = children[i];
      if (!a.elements.contains(c)) fail(at(p, i), "no element " + jsonQuoted(c));
      auto [it, fresh] = listedBy.emplace(c, owner);
      if (!fresh) fail(at(p, i), jsonQuoted(c) + " is already a child of " + jsonQuoted(it->second));
    }
  };
  // The application's own list goes first, so a window taken from the default children cannot also
  // be a child of an element. An explicit children list that omits the window lifts that limit.
  checkChildren(a.children, std::string(kAppElementId), at(path, "children"));
  for (const auto& [id, e] : a.elements) checkChildren(e.children, id, at(at(at(path, "elements"), id), "children"));
  for (const auto& [name, val] : a.attrs) checkIds(val, a, at(at(path, "attrs"), name));
  for (const auto& [id, e] : a.elements) {
    for (const auto& [name, val] : e.attrs) checkIds(val, a, at(at(at(at(path, "elements"), id), "attrs"), name));
  }
  return a;
}

Display display(const json& v, const std::string& path) {
  object(v, path);
  onlyMembers(v, path, {"bounds", "pixels"});
  const json* b = find(v, "bounds");
  if (b == nullptr) fail(path, "member \"bounds\" is required");
  Display d;
  d.bounds = rect(*b, at(path, "bounds"));
  // Stricter than rect(), which lets zero through.
  if (d.bounds.w <= 0 || d.bounds.h <= 0) fail(at(path, "bounds"), "width and height are above 0");
  if (const json* p = find(v, "pixels")) {
    d.pixels = pixelSize(*p, at(path, "pixels"));
  } else {
    // Without pixels, the display gets one pixel per unit of its bounds, rounded to the nearest
    // whole number: 1440.5 gives 1441. The floor of 1 matters for tiny bounds, since 0.4 rounds to
    // 0, a size that pixelSize() would refuse.
    d.pixels = {std::max<std::int64_t>(1, std::llround(d.bounds.w)),
                std::max<std::int64_t>(1, std::llround(d.bounds.h))};
  }
  return d;
}

Cursor cursor(const json& v, const std::string& path) {
  object(v, path);
  onlyMembers(v, path, {"x", "y", "mode", "offset"});
  Cursor c;
  if (const json* m = find(v, "x")) c.x = number(*m, at(path, "x"));
  if (const json* m = find(v, "y")) c.y = number(*m, at(path, "y"));
  if (const json* m = find(v, "mode"))
    c.mode = choice<Cursor::Mode>(
        *m, at(path, "mode"),
        {{"follow", Cursor::Mode::follow}, {"frozen", Cursor::Mode::frozen}, {"unreadable", Cursor::Mode::unreadable}});
  if (const json* m = find(v, "offset")) std::tie(c.dx, c.dy) = pair(*m, at(path, "offset"));
  return c;
}

PasteboardItem pasteboardItem(const json& v, const std::string& path) {
  object(v, path);
  onlyMembers(v, path, {"type", "text", "base64", "unreadable"});
  const json* type = find(v, "type");
  if (type == nullptr) fail(path, "member \"type\" is required");
  // Starts out readable with empty data; only the unreadable branch below clears the flag. An item
  // with "text": "" is thus readable and empty, which differs from an unreadable one.
  PasteboardItem item{string(*type, at(path, "type")), "", true};
  const json* text = find(v, "text");
  const json* b64 = find(v, "base64");
  const json* unreadable = find(v, "unreadable");
  // Each comparison adds 0 or 1, so the sum counts the given members; both none and two are
  // refused.
  if ((text != nullptr) + (b64 != nullptr) + (unreadable != nullptr) != 1)
    fail(path, "holds exactly one of \"text\", \"base64\" and \"unreadable\"");
  if (text != nullptr) item.data = string(*text, at(path, "text"));
  if (b64 != nullptr) {
    auto bytes = base::decodeBase64(string(*b64, at(path, "base64")));
    if (!bytes) fail(at(path, "base64"), "is not valid base64");
    item.data = std::move(*bytes);
  }
  if (unreadable != nullptr) {
    // False is refused because unreadable is then the only source given, which would leave a
    // readable item without any stated content.
    if (!boolean(*unreadable, at(path, "unreadable"))) fail(at(path, "unreadable"), "is true when given");
    item.readable = false;
  }
  return item;
}

Hit hit(const json& v, const std::string& path) {
  object(v, path);
  onlyMembers(v, path, {"rect", "pid", "element"});
  // Must come before the v[...] reads below: on a const json object, operator[] with a missing key
  // is undefined behaviour, not an error that could be caught.
  for (std::string_view key : {"rect", "pid", "element"}) {
    if (find(v, key) == nullptr) fail(path, "member " + jsonQuoted(key) + " is required");
  }
  return {rect(v["rect"], at(path, "rect")), pidOf(v["pid"], at(path, "pid")),
          elementId(v["element"], at(path, "element"))};
}

Launchable launchable(const json& v, const std::string& path) {
  object(v, path);
  onlyMembers(v, path, {"path", "bundleId", "pid", "error", "delayMs", "completes"});
  const json* p = find(v, "path");
  if (p == nullptr) fail(path, "member \"path\" is required");
  Launchable l;
  l.path = string(*p, at(path, "path"));
  // The emptiness test has to come first, as it guards the look at the first character.
  if (l.path.empty() || l.path[0] != '/') fail(at(path, "path"), "begins with \"/\"");
  if (const json* m = find(v, "bundleId")) l.bundleId = string(*m, at(path, "bundleId"));
  if (const json* m = find(v, "pid")) l.pid = pidOf(*m, at(path, "pid"));
  if (const json* m = find(v, "error")) l.error = string(*m, at(path, "error"));
  // The delay runs from 0 to 86400000 milliseconds, which is one day.
  if (const json* m = find(v, "delayMs")) l.delayMs = integer(*m, at(path, "delayMs"), 0, 24LL * 3600 * 1000);
  if (const json* m = find(v, "completes")) l.completes = boolean(*m, at(path, "completes"));
  return l;
}

OcrRule ocrRule(const json& v, const std::string& path) {
  object(v, path);
  onlyMembers(v, path, {"size", "error", "observations"});
  OcrRule r;
  if (const json* m = find(v, "size")) r.size = pixelSize(*m, at(path, "size"));
  if (const json* m = find(v, "error")) r.error = string(*m, at(path, "error"));
  if (const json* m = find(v, "observations")) {
    const std::string op = at(path, "observations");
    array(*m, op);
    for (std::size_t i = 0; i < m->size(); i++) {
      const json& o = (*m)[i];
      const std::string p = at(op, i);
      object(o, p);
      onlyMembers(o, p, {"text", "confidence", "box"});
      const json* text = find(o, "text");
      if (text == nullptr) fail(p, "member \"text\" is required");
      OcrObservation obs;
      // The text member must be present but may be null, in which case obs.text keeps its default.
      // Leaving it out is an error, so an observation without text has to be stated on purpose.
      if (!text->is_null()) obs.text = string(*text, at(p, "text"));
      if (const json* c = find(o, "confidence")) {
        const double d = number(*c, at(p, "confidence"));
        if (d < 0 || d > 1) fail(at(p, "confidence"), "lies in 0..1");
        obs.confidence = static_cast<float>(d);
      }
      if (const json* b = find(o, "box")) {
        const std::string bp = at(p, "box");
        array(*b, bp, 4);
        // The four numbers are stored in order with no range check, so negative values and values
        // above 1 load too.
        for (std::size_t k = 0; k < 4; k++) obs.box[k] = number((*b)[k], at(bp, k));
      }
      r.observations.push_back(std::move(obs));
    }
  }
  return r;
}

// Starts from a default World and overwrites only what the document mentions, so an empty object
// yields the defaults. Apps must be loaded before frontmost and hits, which are checked against
// them.
World world(const json& doc) {
  World w;
  object(doc, "world");
  onlyMembers(doc, "world",
              {"permissions", "displays", "screens", "windowImages", "eventFlags", "cursor", "frontmost", "pasteboard",
               "apps", "hits", "launchable", "ocr"});
  if (const json* m = find(doc, "permissions")) {
    object(*m, "permissions");
    onlyMembers(*m, "permissions", {"accessibility", "screenRecording"});
    if (const json* p = find(*m, "accessibility")) w.accessibility = boolean(*p, "permissions.accessibility");
    if (const json* p = find(*m, "screenRecording")) w.screenRecording = boolean(*p, "permissions.screenRecording");
  }
  if (const json* m = find(doc, "displays")) {
    // Makes a given list replace the one in the default World instead of extending it; an empty
    // array then means no displays. The screens section does the same.
    w.displays.clear();
    array(*m, "displays");
    for (std::size_t i = 0; i < m->size(); i++) w.displays.push_back(display((*m)[i], at("displays", i)));
  }
  if (const json* m = find(doc, "screens")) {
    w.screens.clear();
    array(*m, "screens");
    for (std::size_t i = 0; i < m->size(); i++) {
      const double s = number((*m)[i], at("screens", i));
      if (s <= 0) fail(at("screens", i), "a scale factor is above 0");
      w.screens.push_back(s);
    }
  }
  if (const json* m = find(doc, "windowImages")) {
    for (const auto& [key, size] : object(*m, "windowImages").items()) {
      const std::string p = at("windowImages", key);
      // This local variable hides the number() reader within the loop body.
      auto number = base::parseDecimalInt64(key);
      // Zero and values above 32 bits are refused before the cast below could wrap them:
      // 4294967296 would otherwise become 0. Signs are ruled out separately, so that "+7" cannot
      // stand beside "7" as a second key for one window.
      if (!number || *number < 1 || *number > std::numeric_limits<std::uint32_t>::max() || key[0] == '+' ||
          key[0] == '-')
        fail(p, "a window number is a decimal in 1..4294967295");
      w.windowImages[static_cast<std::uint32_t>(*number)] = pixelSize(size, p);
    }
  }
  if (const json* m = find(doc, "eventFlags")) {
    // Unsigned values are taken directly because they may use the top bit: 9223372036854775808
    // does not fit the int64 that integer() returns. Other input goes through integer(), which
    // turns down negative numbers and non-numbers.
    if (m->is_number_unsigned()) {
      w.eventFlags = m->get<std::uint64_t>();
    } else {
      w.eventFlags = static_cast<std::uint64_t>(integer(*m, "eventFlags", 0, std::numeric_limits<std::int64_t>::max()));
    }
  }
  if (const json* m = find(doc, "cursor")) w.cursor = cursor(*m, "cursor");
  if (const json* m = find(doc, "pasteboard")) {
    array(*m, "pasteboard");
    for (std::size_t i = 0; i < m->size(); i++) w.pasteboard.push_back(pasteboardItem((*m)[i], at("pasteboard", i)));
  }
  if (const json* m = find(doc, "apps")) {
    array(*m, "apps");
    std::set<std::int32_t> pids;
    for (std::size_t i = 0; i < m->size(); i++) {
      w.apps.push_back(app((*m)[i], at("apps", i)));
      // Pids must be unique because frontmost and hits name an application by pid alone, and the
      // lookup below stops at the first match.
      if (!pids.insert(w.apps.back().pid).second)
        fail(at(at("apps", i), "pid"), std::to_string(w.apps.back().pid) + " is not unique");
    }
  }
  // The returned pointer leads into w.apps and would dangle if that vector grew, so it is used
  // only after the apps section is complete.
  const auto appWithPid = [&](std::int32_t pid) -> const AppSpec* {
    for (const AppSpec& a : w.apps) {
      if (a.pid == pid) return &a;
    }
    return nullptr;
  };
  if (const json* m = find(doc, "frontmost"); m != nullptr && !m->is_null()) {
    w.frontmost = pidOf(*m, "frontmost");
    if (appWithPid(*w.frontmost) == nullptr)
      fail("frontmost", "no application has pid " + std::to_string(*w.frontmost));
  }
  if (const json* m = find(doc, "hits")) {
    array(*m, "hits");
    for (std::size_t i = 0; i < m->size(); i++) {
      Hit h = hit((*m)[i], at("hits", i));
      const AppSpec* a = appWithPid(h.pid);
      if (a == nullptr) fail(at(at("hits", i), "pid"), "no application has pid " + std::to_string(h.pid));
      // A hit may name the application element as well as a listed one, and it is resolved only
      // within the application that has the hit's pid.
      if (!hasElement(*a, h.element)) fail(at(at("hits", i), "element"), "no element " + jsonQuoted(h.element));
      w.hits.push_back(std::move(h));
    }
  }
  if (const json* m = find(doc, "launchable")) {
    array(*m, "launchable");
    // A launchable's pid is checked for range alone; it need not belong to a listed application,
    // nor differ from the pid of one.
    for (std::size_t i = 0; i < m->size(); i++) w.launchable.push_back(launchable((*m)[i], at("launchable", i)));
  }
  if (const json* m = find(doc, "ocr")) {
    array(*m, "ocr");
    for (std::size_t i = 0; i < m->size(); i++) w.ocr.push_back(ocrRule((*m)[i], at("ocr", i)));
  }
  return w;
}

}  // namespace

// Returns the complaint without a path and without throwing, so it also serves callers outside the
// loader; onlyMembers() adds the path. It stops at the first unknown key, and an empty object
// passes.
std::optional<std::string> unknownMember(const json& obj, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == key;
    if (!known) return "unknown member " + jsonQuoted(key);
  }
  return std::nullopt;
}

std::expected<World, std::string> parseWorld(std::string_view text) {
  // Blank text counts as an empty description and gives the same World as "{}". Without this test
  // the JSON parser would report an error for it.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return World{};
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("not JSON: ") + e.what());
  }
  // Kept apart from the parse step so that bad syntax is reported as "not JSON" and well-formed
  // JSON with bad content by its path. Only LoadError is caught here, so readers must check a
  // value's type before converting it, as the typed getters do.
  try {
    return world(doc);
  } catch (const LoadError& e) {
    return std::unexpected(e.reason);
  }
}

// The value counts as a whole attribute, so the "error" kind is allowed. Messages start at
// "value": an unknown id in the third entry of an array is reported at value[2]. The app's
// elements must already be filled, since ids are checked against them.
std::expected<WorldValue, std::string> parseValue(const json& v, const AppSpec& app) {
  try {
    WorldValue out = value(v, "value", true);
    checkIds(out, app, "value");
    return out;
  } catch (const LoadError& e) {
    return std::unexpected(e.reason);
  }
}

}  // namespace ostrevel::sim
