// "launchApp", "closeWindow" and "killProcess".
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "desktop-control/ax/readers.h"
#include "desktop-control/base/params.h"
#include "desktop-control/sidecar/handlers.h"

namespace ostrevel::sidecar {

namespace {

using Case = SidecarError::Case;
using platform::ElementRef;
using namespace std::chrono_literals;

// The timeout message in handleLaunchApp spells this wait out as "10s", so the two must change
// together.
constexpr auto kLaunchWait = 10s;
constexpr std::uint64_t kActivateIgnoringOtherApps = 2;
// Request numbers arrive as 64-bit integers. The handlers test them against these bounds before
// narrowing, because a pid of 4294967297 would otherwise wrap to 1 and address another process.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// What the open's completion tells the waiting handler. Shared by both: a
// completion after the wait still writes here once the handler has gone.
struct LaunchOutcome {
  std::mutex mu;
  std::condition_variable signal;
  // The wait tests this flag rather than the pid or the error, so a completion that carries
  // neither still ends it.
  bool signalled = false;            // guarded by mu
  // -1 stands for "no pid"; the handler accepts only values above 0.
  std::int32_t pid = -1;             // guarded by mu
  std::optional<std::string> error;  // guarded by mu
};

// Pressing a button with one of these labels discards unsaved work, so an addition widens what
// closeWindow may throw away. Labels are compared whole and byte for byte: "delete" or "Delete
// All" does not match.
constexpr std::array<std::string_view, 4> kDismissTitles = {"删除", "Delete", "Don't Save", "不存储"};

bool isDismissTitle(std::string_view label) {
  for (std::string_view t : kDismissTitles) {
    if (t == label) return true;
  }
  return false;
}

// Elements seen so far, by the platform's hash and equality.
class Visited {
 public:
  explicit Visited(platform::Platform& p) : p_(p) {}
  // False when `e` was inserted before.
  bool insert(const ElementRef& e) {
    // Equal elements hash alike, but unequal ones may share a hash too. Each bucket therefore
    // holds every distinct element with that hash, and Equal decides within it.
    auto& bucket = seen_[p_.Hash(e)];
    for (const ElementRef& s : bucket) {
      if (p_.Equal(s, e)) return false;
    }
    bucket.push_back(e);
    return true;
  }

 private:
  platform::Platform& p_;
  std::unordered_map<std::uint64_t, std::vector<ElementRef>> seen_;
};

// The current window count once the window list was read again; none when
// the read failed (the window, and maybe the application, has gone).
std::optional<std::size_t> windowCount(platform::Platform& p, const ElementRef& app) {
  auto v = p.CopyAttributeValue(app, "AXWindows");
  if (!v) return std::nullopt;
  const platform::Value::Array* list = v->array();
  // A value that is no array, or an array holding anything but elements, counts as 0 windows. That
  // is below any starting count in handleCloseWindow, which is at least 1, so closed() takes it as
  // closed.
  if (list == nullptr) return 0;
  for (const platform::Value& item : *list) {
    if (p.GetTypeId(item) != p.ElementTypeId()) return 0;
  }
  return list->size();
}

}  // namespace

// Depth first, pre-order, children in order. An explicit stack and the
// elements already visited: a tree whose children point back up would
// otherwise never end.
ElementRef findDismissButton(platform::Platform& p, const ElementRef& root) {
  std::vector<ElementRef> stack{root};
  Visited visited(p);
  while (!stack.empty()) {
    ElementRef element = std::move(stack.back());
    stack.pop_back();
    // An element can be pushed more than once before it is first popped, so the test belongs here
    // at the pop. A repeat is dropped together with its subtree.
    if (!visited.insert(element)) continue;
    if (ax::axStringAttr(p, element, "AXRole") == "AXButton") {
      auto label = ax::axStringAttr(p, element, "AXTitle");
      // The description stands in only when no title could be read. A button titled "Cancel" is
      // judged by that title alone, and the search goes on into its children.
      if (!label) label = ax::axStringAttr(p, element, "AXDescription");
      if (isDismissTitle(label.value_or(""))) return element;
    }
    std::vector<ElementRef> children = ax::axChildren(p, element);
    // Pushed in reverse because the stack hands back the last one first: children A, B, C go on as
    // C, B, A, so A and everything below it is searched before B.
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(std::move(*c));
  }
  return nullptr;
}

// Sheets come from the window's AXSheets attribute or, when that is missing or empty, from its
// direct children with the AXSheet role. Only the first sheet is searched. True means that the
// press was accepted; on false the caller can try again, as the sheet or its button may not be
// there yet.
bool dismissSaveSheetIfPresent(platform::Platform& p, const ElementRef& window) {
  std::vector<ElementRef> sheets = ax::axElementsAttr(p, window, "AXSheets").value_or(std::vector<ElementRef>{});
  if (sheets.empty()) {
    for (ElementRef& child : ax::axChildren(p, window)) {
      if (ax::axStringAttr(p, child, "AXRole") == "AXSheet") sheets.push_back(std::move(child));
    }
  }
  if (sheets.empty()) return false;
  const ElementRef button = findDismissButton(p, sheets.front());
  if (button == nullptr) return false;
  return p.PerformAction(button, "AXPress") == platform::kAxSuccess;
}

HandlerResult handleLaunchApp(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  const auto target = base::readString(params, "target");
  if (!target || target->empty()) return base::fail(Case::invalidArgument, "launchApp.target required");
  const std::vector<std::string> args = base::readStringArray(params, "args").value_or(std::vector<std::string>{});
  const bool activate = base::readBool(params, "activate").value_or(true);

  std::string url = *target;
  // A leading slash marks a file path, which is used as it stands; anything else is looked up as a
  // bundle identifier.
  if (!target->starts_with("/")) {
    auto found = p.URLForApplicationWithBundleIdentifier(*target);
    if (!found) return base::fail(Case::notFound, "no app for target=" + *target);
    url = std::move(*found);
  }
  platform::OpenConfiguration configuration;
  configuration.activates = activate;
  if (!args.empty()) configuration.arguments = args;

  auto outcome = std::make_shared<LaunchOutcome>();
  // Taken before the open, so time spent inside OpenApplication counts towards the limit. The
  // condition variable waits in real time, hence the steady clock itself and not the platform's
  // Now.
  const auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
  // The lambda holds its own reference to the outcome and captures nothing from this stack frame,
  // which may be gone by the time it runs.
  p.OpenApplication(url, configuration, [outcome](std::optional<std::int32_t> pid, std::optional<std::string> error) {
    std::lock_guard lock(outcome->mu);
    outcome->pid = pid.value_or(-1);
    outcome->error = std::move(error);
    outcome->signalled = true;
    outcome->signal.notify_all();
  });

  std::unique_lock lock(outcome->mu);
  // The predicate is tested before blocking, so a completion that ran before this line, even
  // inside OpenApplication, is not missed. The lock stays held through the reads below.
  const bool completed = outcome->signal.wait_until(lock, deadline, [&] { return outcome->signalled; });
  if (outcome->error) return base::fail(Case::internal, "launch failed: " + *outcome->error);
  if (!completed)
    return base::fail(Case::timeout,
                      "launchApp: NSWorkspace.openApplication did not complete within 10s for target=" + *target +
                          "; first launch often blocks on a Privacy & Security / Gatekeeper prompt — "
                          "please complete it and retry");
  if (outcome->pid > 0) return json{{"pid", outcome->pid}};
  return base::fail(Case::internal, "launchApp: openApplication returned without an error but pid is invalid (" +
                                        std::to_string(outcome->pid) + ")");
}

HandlerResult handleCloseWindow(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  const auto pid = base::readInt64(params, "pid");
  const auto index = base::readInt64(params, "windowIndex");
  if (!pid || !index || *pid < kInt32Min || *pid > kInt32Max)
    return base::fail(Case::invalidArgument, "closeWindow.pid + windowIndex required");
  const auto pid32 = static_cast<std::int32_t>(*pid);
  if (!p.RunningApplicationWithPid(pid32))
    return base::fail(Case::notFound, "closeWindow: no running app with pid=" + std::to_string(*pid));

  const ElementRef app = p.CreateApplication(pid32);
  const auto windows = ax::axElementsAttr(p, app, "AXWindows");
  // The index is checked while still signed; cast first, -1 would become a huge position. Passing
  // this check also means that the list has at least one window.
  if (!windows || *index < 0 || *index >= static_cast<std::int64_t>(windows->size()))
    return base::fail(Case::notFound, "closeWindow: pid=" + std::to_string(*pid) +
                                          " windowIndex=" + std::to_string(*index) + " not found");
  const ElementRef window = (*windows)[static_cast<std::size_t>(*index)];
  const std::size_t startCount = windows->size();

  auto closeButton = p.CopyAttributeValue(window, "AXCloseButton");
  if (!closeButton) return base::fail(Case::notFound, "closeWindow: window has no AXCloseButton (modal? sheet?)");
  // element() yields null for a value of another kind, so the type is tested before the button is
  // pressed.
  if (const platform::TypeId type = p.GetTypeId(*closeButton); type != p.ElementTypeId())
    return base::fail(Case::notFound, "closeWindow: AXCloseButton attribute returned unexpected type (CFTypeID=" +
                                          std::to_string(type) + ")");

  // Brought forward first; none of these results matters.
  (void)p.ActivateApplication(pid32, kActivateIgnoringOtherApps);
  (void)p.SetAttributeValue(app, "AXFocusedWindow", platform::Value{window});
  (void)p.SetAttributeValue(window, "AXMain", platform::Value{true});
  (void)p.SetAttributeValue(window, "AXFocused", platform::Value{true});
  p.Sleep(0.08);

  if (const platform::AxError e = p.PerformAction(closeButton->element(), "AXPress"); e != platform::kAxSuccess)
    return base::fail(Case::internal,
                      "closeWindow: AXPress on close button failed (axError=" + std::to_string(e) + ")");

  // A failed read counts as closed: the last window of an application
  // that quits with it takes the application along.
  const auto closed = [&] {
    // Closing is judged by the count, not by looking for the window itself: starting from 3
    // windows, a reading of 2 means closed.
    const auto count = windowCount(p, app);
    return !count || *count < startCount;
  };
  const auto deadline = p.Now() + 800ms;
  bool sheetPressed = false;
  while (p.Now() < deadline) {
    p.Sleep(0.05);
    if (closed()) return json{{"requested", true}, {"closed", true}};
    // Reached only while the window is still open, so a sheet is answered only if the close press
    // alone did not suffice.
    if (sheetPressed || !dismissSaveSheetIfPresent(p, window)) continue;
    sheetPressed = true;
    // The wait after a sheet press has its own deadline. A press 100 ms into the outer loop is
    // followed until 1100 ms, past the outer 800 ms, so failure is reported once it runs out.
    for (const auto more = p.Now() + 1000ms; p.Now() < more;) {
      p.Sleep(0.05);
      if (closed()) return json{{"requested", true}, {"closed", true}};
    }
  }
  // The press has already been delivered, so the window may still close after this reply.
  return base::fail(Case::internal, "closeWindow: AXPress returned success but window count did not decrease");
}

HandlerResult handleKillProcess(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  const auto pid = base::readInt64(params, "pid");
  // Zero and negative numbers must not reach Kill: POSIX kill reads 0 as the caller's process
  // group and -1 as every process it may signal.
  if (!pid || *pid <= 0 || *pid > kInt32Max)
    return base::fail(Case::invalidArgument, "killProcess.pid required (positive integer)");
  const bool force = base::readBool(params, "force").value_or(false);
  const auto pid32 = static_cast<std::int32_t>(*pid);
  // Nothing is sent to a process that is no running application.
  if (!p.RunningApplicationWithPid(pid32)) return json{{"pid", *pid}, {"terminated", true}};
  bool terminated = false;
  if (force) {
    // The force termination is tried only when the signal is refused. Success here means the
    // request was accepted; the exit is not waited for.
    terminated = p.Kill(pid32, SIGKILL) == 0 || p.ForceTerminateApplication(pid32);
  } else {
    // True likewise means only that the request was accepted. After a refusal, a second look 200
    // ms later catches an application that was already on its way out.
    terminated = p.TerminateApplication(pid32);
    if (!terminated) {
      p.Sleep(0.2);
      terminated = p.IsTerminated(pid32);
    }
  }
  // An application that would not end is still a normal reply, with "terminated" false, so callers
  // must read that field.
  return json{{"pid", *pid}, {"terminated", terminated}};
}

}  // namespace ostrevel::sidecar
