/*
 * Answers accessibility calls from a parsed world held in memory. A read, write or action locks
 * mu_, resolves its element through targetLocked, which settles the shared failures, and then
 * works on that app's spec; writes and actions also log their outcome. References carry only a pid
 * and an id, so they can outlive what they name and then fail when used. Closing a window or
 * quitting an app marks things as gone and keeps their specs. Main-thread work goes to the loop
 * without mu_ held.
 */
#include "desktop-control/sim/simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "desktop-control/sim/sim_element.h"

namespace ostrevel::sim {

namespace {

using platform::AxError;
using platform::AxResult;
using platform::ElementRef;
using platform::Value;

std::string errnoText() { return std::strerror(errno); }

WorldValue toWorldValue(const Value& v);

// A written value as the world keeps it: elements by id.
struct ToWorld {
  WorldValue operator()(const ElementRef& e) const {
    // A reference that is null or of another type becomes an empty id. The pid is not kept: on a
    // later read the id is looked up in the app that holds the attribute.
    const SimElement* se = simElement(e);
    return {WorldValue::ElementId{se != nullptr ? se->id : std::string()}};
  }
  WorldValue operator()(const Value::Array& a) const {
    WorldValue::Array out;
    for (const Value& item : a) out.push_back(toWorldValue(item));
    return {std::move(out)};
  }
  // Overload resolution prefers the two exact overloads above, so only alternatives that both
  // variants hold in the same form come here.
  template <class Plain>
  WorldValue operator()(const Plain& plain) const {
    return {plain};
  }
};

WorldValue toWorldValue(const Value& v) { return std::visit(ToWorld{}, v.data); }

// The error the world gives a call, or success when it names none.
AxError configuredError(const ErrorMap* errors, std::string_view key) {
  // Callers pass null for the application element, so its writes and actions meet no configured
  // error.
  if (errors == nullptr) return platform::kAxSuccess;
  auto it = errors->find(key);
  return it == errors->end() ? platform::kAxSuccess : it->second;
}

}  // namespace

// The log is built from options_ and start_, so both must be declared before it in the class,
// whatever the order written here.
Simulator::Simulator(World world, Options options)
    : start_(std::chrono::steady_clock::now()),
      options_(std::move(options)),
      log_(options_.log_fd, start_),
      world_(std::move(world)),
      observers_(std::make_shared<Observers>()) {
  for (AppSpec& spec : world_.apps) {
    // The specs move into apps_, which from then on is the one place to look for an app; world_
    // keeps the settings that are not tied to an app.
    apps_.push_back(App{std::move(spec), false, {}, {}});
    rebuildParentsLocked(apps_.back());
  }
  world_.apps.clear();
}

Simulator::~Simulator() {
  {
    // Set under the mutex so that a thread which tests the flag under it and then waits cannot
    // miss the notification.
    std::lock_guard lock(timers_mu_);
    stopping_ = true;
  }
  timers_cv_.notify_all();
  for (std::thread& t : timers_) t.join();
  if (control_.joinable()) {
    const char wake = 'x';
    // A write interrupted by a signal is retried, since the join below would otherwise begin
    // without the wake byte having been sent.
    while (write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    control_.join();
  }
  // Closed only after the joins, so that no thread still running can touch a descriptor number the
  // system has handed out again.
  for (int fd : {wake_[0], wake_[1], control_fd_}) {
    if (fd >= 0) close(fd);
  }
}

std::expected<std::unique_ptr<Simulator>, std::string> Simulator::Create(std::string_view world_text, Options options) {
  auto world = parseWorld(world_text);
  if (!world) {
    // Create owns both descriptors from the moment it is called. With no Simulator built to close
    // them, a failed parse has to do it here.
    if (options.log_fd >= 0) close(options.log_fd);
    if (options.control_fd >= 0) close(options.control_fd);
    return std::unexpected(world.error());
  }
  const int control_fd = options.control_fd;
  std::unique_ptr<Simulator> sim(new Simulator(std::move(*world), std::move(options)));
  if (control_fd >= 0) sim->startControlReader(control_fd);
  return sim;
}

std::expected<std::unique_ptr<Simulator>, std::string> Simulator::FromEnvironment() {
  std::string text;
  if (const char* path = std::getenv("OSTREVEL_SIM_WORLD"); path != nullptr && *path != '\0') {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("OSTREVEL_SIM_WORLD: cannot read ") + path + ": " + errnoText());
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    // With the variable unset or empty, the text stays empty and goes to parseWorld. A named file
    // that holds only white space is refused here, so it cannot pass for that case.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
      return std::unexpected(std::string("OSTREVEL_SIM_WORLD: ") + path + " holds no JSON object");
  }
  // Parsed once here and again in Create. This first pass names the variable in the error and
  // comes before any descriptor is taken over, so failing needs no cleanup.
  if (auto world = parseWorld(text); !world) return std::unexpected("OSTREVEL_SIM_WORLD: " + world.error());

  Options options;
  if (const char* fd = std::getenv("OSTREVEL_SIM_CONTROL_FD"); fd != nullptr) {
    const std::string_view s(fd);
    long n = -1;
    // Nine digits at most keep the number within int: 999999999 fits, and a longer one is refused
    // before atol sees it. Empty text, "-3" and "7a" leave n at -1 too.
    if (!s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos) n = std::atol(fd);
    if (n < 0) return std::unexpected("OSTREVEL_SIM_CONTROL_FD: \"" + std::string(s) + "\" is not a descriptor number");
    if (n <= 2) return std::unexpected("OSTREVEL_SIM_CONTROL_FD: " + std::to_string(n) + " is a standard stream");
    // F_GETFL fails on a number that is not open, which catches a wrong setting before the reader
    // starts. A descriptor open for both reading and writing passes the next test.
    const int flags = fcntl(static_cast<int>(n), F_GETFL);
    if (flags < 0) return std::unexpected("OSTREVEL_SIM_CONTROL_FD: descriptor " + std::to_string(n) + " is not open");
    if ((flags & O_ACCMODE) == O_WRONLY)
      return std::unexpected("OSTREVEL_SIM_CONTROL_FD: descriptor " + std::to_string(n) + " is not open for reading");
    // Keeps the control channel from being inherited by programs this process executes.
    fcntl(static_cast<int>(n), F_SETFD, FD_CLOEXEC);
    options.control_fd = static_cast<int>(n);
  }
  if (const char* path = std::getenv("OSTREVEL_SIM_LOG"); path != nullptr && *path != '\0') {
    options.log_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (options.log_fd < 0) {
      // The message is built before close, which may overwrite errno. The control descriptor is
      // already owned at this point and would leak on this return.
      const std::string reason = "OSTREVEL_SIM_LOG: cannot open " + std::string(path) + ": " + errnoText();
      if (options.control_fd >= 0) close(options.control_fd);
      return std::unexpected(reason);
    }
  }
  return Create(text, std::move(options));
}

std::uint64_t Simulator::ReadCount(std::string_view attribute) const {
  std::lock_guard lock(mu_);
  auto it = reads_.find(attribute);
  return it == reads_.end() ? 0 : it->second;
}

// --- the model --------------------------------------------------------------

Simulator::App* Simulator::appLocked(std::int32_t pid) {
  // Apps that have quit are found too; runningAppLocked filters them out. Should two apps share a
  // pid, the first one is used.
  for (App& a : apps_) {
    if (a.spec.pid == pid) return &a;
  }
  return nullptr;
}

Simulator::App* Simulator::runningAppLocked(std::int32_t pid) {
  App* a = appLocked(pid);
  return a != nullptr && !a->quit ? a : nullptr;
}

// Must run again whenever a children list changes. Elements are entered after the app, so an id
// listed by both the app and a group "g" gets "g" as its parent. A window named only in windows
// gets no parent.
void Simulator::rebuildParentsLocked(App& app) {
  app.parentOf.clear();
  for (const std::string& c : app.spec.children) app.parentOf[c] = std::string(kAppElementId);
  for (const auto& [id, e] : app.spec.elements) {
    for (const std::string& c : e.children) app.parentOf[c] = id;
  }
}

// The order decides which error shows: in a hung app, a removed element gives kInvalidElement and
// a live one kCannotComplete. For the application element spec stays null, which callers test. The
// target points into the reference and the app, so use it only while holding both mu_ and the
// reference.
std::expected<Simulator::Target, AxError> Simulator::targetLocked(const ElementRef& element) {
  if (!world_.accessibility) return std::unexpected(kAPIDisabled);
  const SimElement* se = simElement(element);
  if (se == nullptr || se->systemWide) return std::unexpected(kNoValue);
  Target t;
  t.app = appLocked(se->pid);
  if (t.app == nullptr || t.app->quit) return std::unexpected(kInvalidElement);
  t.id = &se->id;
  if (se->id != kAppElementId) {
    auto it = t.app->spec.elements.find(se->id);
    if (it == t.app->spec.elements.end() || t.app->removed.contains(se->id)) return std::unexpected(kInvalidElement);
    t.spec = &it->second;
  }
  if (t.app->spec.unresponsive) return std::unexpected(kCannotComplete);
  return t;
}

ElementRef Simulator::elementRef(std::int32_t pid, std::string_view id) const {
  return std::make_shared<SimElement>(pid, std::string(id), false);
}

AxResult<Value> Simulator::resolveLocked(const App& app, const WorldValue& v, bool top) {
  struct Visitor {
    Simulator* sim;
    const App& app;
    bool top;
    AxResult<Value> operator()(const std::string& s) { return Value{s}; }
    AxResult<Value> operator()(const platform::AttributedString& s) { return Value{s}; }
    AxResult<Value> operator()(bool b) { return Value{b}; }
    AxResult<Value> operator()(double d) { return Value{d}; }
    AxResult<Value> operator()(const platform::Point& p) { return Value{p}; }
    AxResult<Value> operator()(const platform::Size& s) { return Value{s}; }
    AxResult<Value> operator()(const platform::Range& r) { return Value{r}; }
    AxResult<Value> operator()(const WorldValue::ElementId& e) {
      // An id can be known and yet gone, because removed elements stay in the spec; both tests are
      // needed.
      const bool live = e.id == kAppElementId || (app.spec.elements.contains(e.id) && !app.removed.contains(e.id));
      if (!live) return std::unexpected(kNoValue);
      return Value{sim->elementRef(app.spec.pid, e.id)};
    }
    // Entries that hold a read error drop out the same way, so reading a list succeeds even when
    // nothing in it resolves: of "a", "b" and "c" with "b" removed, two references come back.
    AxResult<Value> operator()(const WorldValue::Array& a) {
      Value::Array out;
      out.reserve(a.size());
      for (const WorldValue& item : a) {
        // Entries naming removed elements drop out of the list.
        if (auto r = sim->resolveLocked(app, item, false)) out.push_back(std::move(*r));
      }
      return Value{std::move(out)};
    }
    AxResult<Value> operator()(const WorldValue::ReadError& e) { return std::unexpected(e.code); }
  };
  return std::visit(Visitor{this, app, top}, v.data);
}

// Reached only when the attribute has no explicit value. The id must have passed targetLocked,
// since the children lookup below dereferences find without a check.
AxResult<Value> Simulator::defaultAttributeLocked(const App& app, const std::string& id, std::string_view attribute) {
  const bool isApp = id == kAppElementId;
  const auto elementList = [&](const std::vector<std::string>& ids) {
    Value::Array out;
    out.reserve(ids.size());
    // There is no test for removed ids here because closeWindowLocked has already pruned them from
    // the lists.
    for (const std::string& c : ids) out.push_back(Value{elementRef(app.spec.pid, c)});
    return Value{std::move(out)};
  };
  if (attribute == "AXChildren")
    return elementList(isApp ? app.spec.children : app.spec.elements.find(id)->second.children);
  if (attribute == "AXParent") {
    auto it = app.parentOf.find(id);
    if (it == app.parentOf.end()) return std::unexpected(kNoValue);
    return Value{elementRef(app.spec.pid, it->second)};
  }
  // From here on only the application has defaults; for another element a role or title must be
  // given explicitly, or the read yields kNoValue.
  if (!isApp) return std::unexpected(kNoValue);
  if (attribute == "AXRole") return Value{std::string("AXApplication")};
  if (attribute == "AXTitle") {
    if (!app.spec.name) return std::unexpected(kNoValue);
    return Value{*app.spec.name};
  }
  if (attribute == "AXWindows") return elementList(app.spec.windows);
  const auto window = [&](const std::optional<std::string>& w) -> AxResult<Value> {
    if (!w || app.removed.contains(*w)) return std::unexpected(kNoValue);
    return Value{elementRef(app.spec.pid, *w)};
  };
  if (attribute == "AXFocusedWindow") return window(app.spec.focusedWindow);
  if (attribute == "AXMainWindow") return window(app.spec.mainWindow);
  return std::unexpected(kNoValue);
}

void Simulator::closeWindowLocked(App& app, const std::string& window) {
  std::vector<std::string> pending{window};
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    // insert reports false for an id already marked, which ends the walk on cycles and shared
    // children. For window "w" with children "a" and "b", and "c" under "a", the ids are marked in
    // the order w, b, a, c.
    if (!app.removed.insert(id).second) continue;
    auto it = app.spec.elements.find(id);
    if (it != app.spec.elements.end())
      pending.insert(pending.end(), it->second.children.begin(), it->second.children.end());
  }
  // Pruning has to wait until the walk is over, because the walk finds descendants through these
  // same lists.
  const auto prune = [&](std::vector<std::string>& ids) {
    std::erase_if(ids, [&](const std::string& c) { return app.removed.contains(c); });
  };
  prune(app.spec.windows);
  prune(app.spec.children);
  for (auto& [id, e] : app.spec.elements) prune(e.children);
  if (app.spec.focusedWindow && app.removed.contains(*app.spec.focusedWindow)) app.spec.focusedWindow.reset();
  if (app.spec.mainWindow && app.removed.contains(*app.spec.mainWindow)) app.spec.mainWindow.reset();
  // The map still names removed elements as parents and children until it is rebuilt from the
  // pruned lists.
  rebuildParentsLocked(app);
  if (app.spec.windows.empty() && app.spec.quitOnLastWindowClose) quitLocked(app);
}

void Simulator::quitLocked(App& app) {
  // The app stays in apps_, so pointers to it held by the caller remain valid, and later calls on
  // its elements get kInvalidElement.
  app.quit = true;
  if (world_.frontmost == app.spec.pid) world_.frontmost.reset();
}

platform::RunningApplication Simulator::runningLocked(const App& app) const {
  return {app.spec.pid, app.spec.bundleId, app.spec.name, world_.frontmost == app.spec.pid};
}

nlohmann::json Simulator::valueJson(const Value& v) const {
  struct Visitor {
    const Simulator* sim;
    json operator()(const std::string& s) { return s; }
    json operator()(const platform::AttributedString& s) { return {{"attributed", s.string}}; }
    json operator()(bool b) { return b; }
    json operator()(double d) {
      // Whole numbers are logged without a fraction: 3.0 becomes 3, while 2.5 stays as it is. The
      // bound lies just under 2^53, about 9.007e15, so the cast is exact; infinity and NaN fail
      // the test and stay doubles.
      if (std::trunc(d) == d && std::abs(d) < 9e15) return static_cast<std::int64_t>(d);
      return d;
    }
    json operator()(const platform::Point& p) { return {{"point", {p.x, p.y}}}; }
    json operator()(const platform::Size& s) { return {{"size", {s.width, s.height}}}; }
    json operator()(const platform::Range& r) { return {{"range", {r.location, r.length}}}; }
    json operator()(const ElementRef& e) {
      const SimElement* se = simElement(e);
      return {{"element", se != nullptr ? se->id : std::string()}};
    }
    json operator()(const Value::Array& a) {
      json out = json::array();
      for (const Value& item : a) out.push_back(std::visit(*this, item.data));
      return out;
    }
  };
  return std::visit(Visitor{this}, v.data);
}

// --- platform::Platform ---------------------------------------------------------

bool Simulator::IsProcessTrusted() {
  std::lock_guard lock(mu_);
  return world_.accessibility;
}

bool Simulator::PreflightScreenCaptureAccess() {
  std::lock_guard lock(mu_);
  return world_.screenRecording;
}

// The pid is not checked here. A reference to an app that does not exist is handed out and fails
// on first use.
ElementRef Simulator::CreateApplication(std::int32_t pid) { return elementRef(pid, kAppElementId); }

ElementRef Simulator::CreateSystemWide() { return std::make_shared<SimElement>(0, std::string(), true); }

AxResult<Value> Simulator::CopyAttributeValue(const ElementRef& element, std::string_view attribute) {
  std::lock_guard lock(mu_);
  // Counted before the element is resolved, so ReadCount includes reads that fail. The key string
  // is built only for a name not seen before.
  if (auto it = reads_.find(attribute); it != reads_.end()) {
    it->second++;
  } else {
    reads_.emplace(std::string(attribute), 1);
  }
  auto t = targetLocked(element);
  if (!t) return std::unexpected(t.error());
  const AttributeMap& attrs = t->spec != nullptr ? t->spec->attrs : t->app->spec.attrs;
  // An explicit entry wins over the default even when it is a read error, which is how a world can
  // make AXChildren or AXRole fail.
  if (auto it = attrs.find(attribute); it != attrs.end()) return resolveLocked(*t->app, it->second, true);
  return defaultAttributeLocked(*t->app, *t->id, attribute);
}

AxError Simulator::SetAttributeValue(const ElementRef& element, std::string_view attribute, const Value& value) {
  std::lock_guard lock(mu_);
  auto t = targetLocked(element);
  AxError result = t ? configuredError(t->spec != nullptr ? &t->spec->writes : nullptr, attribute) : t.error();
  if (t && result == platform::kAxSuccess) {
    // Stored as an explicit attribute, elements by id.
    AttributeMap& attrs = t->spec != nullptr ? t->spec->attrs : t->app->spec.attrs;
    // From now on this value hides the default. Writing AXFocusedWindow, for instance, changes
    // what a read returns but leaves the spec's focusedWindow as it was.
    attrs.insert_or_assign(std::string(attribute), toWorldValue(value));
  }
  // Taken from the reference and not from t, because failed writes are logged too and have no
  // target.
  const SimElement* se = simElement(element);
  log_.Write("write", {{"pid", se != nullptr ? se->pid : 0},
                       {"element", se != nullptr ? se->id : std::string()},
                       {"attribute", std::string(attribute)},
                       {"value", valueJson(value)},
                       {"result", result}});
  return result;
}

AxError Simulator::PerformAction(const ElementRef& element, std::string_view action) {
  std::lock_guard lock(mu_);
  auto t = targetLocked(element);
  const AxError result = t ? configuredError(t->spec != nullptr ? &t->spec->actions : nullptr, action) : t.error();
  // A configured error for AXPress also keeps the window open, as nothing closes unless the action
  // succeeds.
  if (t && result == platform::kAxSuccess && action == "AXPress" && t->spec != nullptr && t->spec->closesWindow) {
    // The window the element is in: up through the elements listing it.
    std::set<std::string, std::less<>> seen;
    // For a button "b" in group "g" in window "w" the ids tried are b, g and w, and w is closed.
    // An id without a parent ends the climb with nothing closed, and seen ends it if the parents
    // form a loop.
    for (std::string id = *t->id; !id.empty() && seen.insert(id).second;) {
      const auto& windows = t->app->spec.windows;
      if (std::find(windows.begin(), windows.end(), id) != windows.end()) {
        closeWindowLocked(*t->app, id);
        // The climb must stop here: closing has rebuilt parentOf and may have quit the app. The
        // press still reports success.
        break;
      }
      auto up = t->app->parentOf.find(id);
      id = up == t->app->parentOf.end() ? std::string() : up->second;
    }
  }
  const SimElement* se = simElement(element);
  log_.Write("action", {{"pid", se != nullptr ? se->pid : 0},
                        {"element", se != nullptr ? se->id : std::string()},
                        {"action", std::string(action)},
                        {"result", result}});
  return result;
}

AxResult<ElementRef> Simulator::CopyElementAtPosition(const ElementRef& root, float x, float y) {
  std::lock_guard lock(mu_);
  if (!world_.accessibility) return std::unexpected(kAPIDisabled);
  const SimElement* se = simElement(root);
  if (se == nullptr) return std::unexpected(kInvalidElement);
  // The first usable hit in list order wins, so entries in front must come first. Hits on apps
  // that have quit or elements that are gone are passed over, which lets what lies behind them
  // show. A root that is not system-wide sees only hits of its own pid.
  for (const Hit& hit : world_.hits) {
    if (!hit.rect.contains(x, y) || (!se->systemWide && se->pid != hit.pid)) continue;
    App* app = runningAppLocked(hit.pid);
    if (app == nullptr) continue;
    if (hit.element != kAppElementId &&
        (!app->spec.elements.contains(hit.element) || app->removed.contains(hit.element)))
      continue;
    // A hung app covers the point instead of letting a later hit answer.
    if (app->spec.unresponsive) return std::unexpected(kCannotComplete);
    return elementRef(hit.pid, hit.element);
  }
  return std::unexpected(kNoValue);
}

AxResult<std::int32_t> Simulator::GetPid(const ElementRef& element) {
  std::lock_guard lock(mu_);
  if (!world_.accessibility) return std::unexpected(kAPIDisabled);
  const SimElement* se = simElement(element);
  if (se == nullptr || se->systemWide) return std::unexpected(kInvalidElement);
  // Answered from the reference alone, so it still works after the app has quit.
  return se->pid;
}

// Must agree with Equal: it mixes the same three fields, and references of another type fall back
// to the address, just as Equal compares them by identity.
std::uint64_t Simulator::Hash(const ElementRef& element) {
  const SimElement* se = simElement(element);
  if (se == nullptr) return std::hash<const void*>{}(element.get());
  return std::hash<std::string>{}(se->id) * 31 + static_cast<std::uint32_t>(se->pid) + (se->systemWide ? 1 : 0);
}

bool Simulator::Equal(const ElementRef& a, const ElementRef& b) {
  const SimElement* x = simElement(a);
  const SimElement* y = simElement(b);
  if (x == nullptr || y == nullptr) return a == b;
  return x->pid == y->pid && x->systemWide == y->systemWide && x->id == y->id;
}

platform::TypeId Simulator::GetTypeId(const Value& value) {
  struct Visitor {
    platform::TypeId operator()(const std::string&) { return kStringType; }
    platform::TypeId operator()(const platform::AttributedString&) { return kAttributedType; }
    platform::TypeId operator()(bool) { return kBooleanType; }
    platform::TypeId operator()(double) { return kNumberType; }
    // Points, sizes and ranges share one type id; callers tell them apart by which of the
    // AxValueGet methods returns true.
    platform::TypeId operator()(const platform::Point&) { return kAxValueType; }
    platform::TypeId operator()(const platform::Size&) { return kAxValueType; }
    platform::TypeId operator()(const platform::Range&) { return kAxValueType; }
    platform::TypeId operator()(const ElementRef&) { return kElementType; }
    platform::TypeId operator()(const Value::Array&) { return kArrayType; }
  };
  return std::visit(Visitor{}, value.data);
}

bool Simulator::AxValueGetPoint(const Value& value, platform::Point* out) {
  const auto* p = std::get_if<platform::Point>(&value.data);
  // On a mismatch the output is left untouched, as in the two methods below.
  if (p != nullptr) *out = *p;
  return p != nullptr;
}

bool Simulator::AxValueGetSize(const Value& value, platform::Size* out) {
  const auto* s = std::get_if<platform::Size>(&value.data);
  if (s != nullptr) *out = *s;
  return s != nullptr;
}

bool Simulator::AxValueGetRange(const Value& value, platform::Range* out) {
  const auto* r = std::get_if<platform::Range>(&value.data);
  if (r != nullptr) *out = *r;
  return r != nullptr;
}

std::vector<platform::RunningApplication> Simulator::RunningApplications() {
  std::lock_guard lock(mu_);
  std::vector<platform::RunningApplication> out;
  for (const App& a : apps_) {
    if (!a.quit) out.push_back(runningLocked(a));
  }
  return out;
}

std::optional<platform::RunningApplication> Simulator::RunningApplicationWithPid(std::int32_t pid) {
  std::lock_guard lock(mu_);
  const App* a = runningAppLocked(pid);
  if (a == nullptr) return std::nullopt;
  return runningLocked(*a);
}

std::optional<platform::RunningApplication> Simulator::FrontmostApplication() {
  std::lock_guard lock(mu_);
  if (!world_.frontmost) return std::nullopt;
  // The frontmost pid may name an app that is not running, which counts as having no frontmost
  // app.
  const App* a = runningAppLocked(*world_.frontmost);
  if (a == nullptr) return std::nullopt;
  return runningLocked(*a);
}

// These four must not take mu_: a block run by the loop can call back into methods that lock it,
// and the mutex is not recursive.
void Simulator::RunMainLoop() { loop_.Run(); }
void Simulator::StopMainLoop() { loop_.Stop(); }
void Simulator::PostToMain(std::function<void()> block) { loop_.Post(std::move(block)); }
bool Simulator::RunOnMain(std::function<void()> block) { return loop_.RunSync(std::move(block)); }

void Simulator::Sleep(double seconds) {
  if (options_.sleep) {
    // A supplied sleep receives the value as it is, zero and negative ones included, and decides
    // itself how to treat them.
    options_.sleep(seconds);
    return;
  }
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::chrono::steady_clock::time_point Simulator::Now() {
  // A supplied clock changes only what callers see; the log's times still come from the real
  // steady clock.
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

}  // namespace ostrevel::sim
