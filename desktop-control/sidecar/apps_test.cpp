// "launchApp", "closeWindow" and "killProcess" on the simulator.
#include "desktop-control/sidecar/handler_fixture.h"

namespace ostrevel::sidecar {
namespace {

using Failure = std::pair<std::string, std::string>;

// Has the shape trace() gives a recorded sleep, so expected lists can mix pauses with log entries.
// The seconds are compared as exact doubles, without a tolerance.
json pause(double seconds) { return {{"sleep", seconds}}; }

// All rows run against one world loaded once, so the launch log grows from row to row and each row
// is judged by what it adds.
TEST_F(HandlerTest, LaunchApp) {
  // Two apps share the bundle id com.example.doc. A launch by that id is expected to take the
  // first one listed, so success means pid 812 and not 999.
  load(R"({"launchable": [
    {"path": "/Applications/Docs.app", "bundleId": "com.example.doc", "pid": 812},
    {"path": "/Applications/Docs Copy.app", "bundleId": "com.example.doc", "pid": 999},
    {"path": "/Applications/Broken.app", "bundleId": "com.example.broken", "error": "The application is damaged"},
    {"path": "/Applications/NoPid.app", "bundleId": "com.example.nopid"}]})");
  // An empty failure code marks a row that must succeed. A null launch means the request has to be
  // settled before anything is launched.
  struct Case {
    json params;
    Failure failure;  // none: {"pid"}
    json launch;      // the "launch" entry, when one is made
  };
  // An unknown bundle id fails with NOT_FOUND and logs no launch, while an unknown path is handed
  // on as it is, logged, and fails as INTERNAL. Optional parameters of the wrong type are ignored,
  // not refused: "activate": "no" still activates, and an args array that is empty or holds the
  // number 1 leaves "args" out of the launch entry.
  const Case cases[] = {
      {nullptr, {"INVALID_ARGUMENT", "launchApp.target required"}, nullptr},
      {{{"target", ""}}, {"INVALID_ARGUMENT", "launchApp.target required"}, nullptr},
      {{{"target", 5}}, {"INVALID_ARGUMENT", "launchApp.target required"}, nullptr},
      {{{"target", "com.example.none"}}, {"NOT_FOUND", "no app for target=com.example.none"}, nullptr},
      {{{"target", "com.example.doc"}}, {}, {{"url", "/Applications/Docs.app"}, {"activates", true}}},
      {{{"target", "/Applications/Docs.app"}, {"args", {"--new", "x"}}, {"activate", false}},
       {},
       {{"url", "/Applications/Docs.app"}, {"activates", false}, {"args", {"--new", "x"}}}},
      {{{"target", "com.example.doc"}, {"args", json::array()}, {"activate", "no"}},
       {},
       {{"url", "/Applications/Docs.app"}, {"activates", true}}},
      {{{"target", "com.example.doc"}, {"args", {"--new", 1}}},
       {},
       {{"url", "/Applications/Docs.app"}, {"activates", true}}},
      {{{"target", "/nowhere/X.app"}},
       {"INTERNAL", "launch failed: no application at /nowhere/X.app"},
       {{"url", "/nowhere/X.app"}, {"activates", true}}},
      {{{"target", "com.example.broken"}},
       {"INTERNAL", "launch failed: The application is damaged"},
       {{"url", "/Applications/Broken.app"}, {"activates", true}}},
      {{{"target", "com.example.nopid"}},
       {"INTERNAL", "launchApp: openApplication returned without an error but pid is invalid (-1)"},
       {{"url", "/Applications/NoPid.app"}, {"activates", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // Taken before the handler runs; the later count must exceed it by one, or by nothing when no
    // launch is expected.
    const std::size_t before = logOf("launch").size();
    if (c.failure.first.empty()) {
      EXPECT_EQ(ok(handleLaunchApp, c.params), json({{"pid", 812}}));
    } else {
      EXPECT_EQ(failure(handleLaunchApp, c.params), c.failure);
    }
    const std::vector<json> launches = logOf("launch");
    // An ASSERT, since launches.back() below needs at least one entry and would be undefined on an
    // empty list.
    ASSERT_EQ(launches.size(), before + (c.launch.is_null() ? 0 : 1));
    if (c.launch.is_null()) continue;
    json launch = launches.back();
    // logOf() returns entries as logged, unlike trace(), so the sequence number and time have to
    // go before comparing; the kind is already known from the filter.
    for (const char* key : {"kind", "seq", "us"}) launch.erase(key);
    EXPECT_EQ(launch, c.launch);
  }
}

// The tests address these windows by position. In pid 814 that makes "w" 0, "titled" 1,
// "described" 2, "stuck" 3, "cyclic" 4, "kept" 5, "str" 6 and "none" 7, so a window inserted in
// the middle would break the indexes used below. Sheets are declared in two ways, through AXSheets
// or as a child with the role AXSheet, and both have to be found.
constexpr const char* kWindows = R"({"apps": [
  {"pid": 812, "windows": ["w1", "w2"], "elements": {
    "w1": {"attrs": {"AXRole": "AXWindow", "AXCloseButton": {"element": "close1"}}, "children": ["close1"]},
    "close1": {"attrs": {"AXRole": "AXButton"}, "closesWindow": true},
    "w2": {"attrs": {"AXRole": "AXWindow", "AXCloseButton": {"element": "close2"}}, "children": ["close2", "sheet"]},
    "close2": {"attrs": {"AXRole": "AXButton"}},
    "sheet": {"attrs": {"AXRole": "AXSheet"}, "children": ["group"]},
    "group": {"children": ["save", "dont"]},
    "save": {"attrs": {"AXRole": "AXButton", "AXTitle": "Save"}, "closesWindow": true},
    "dont": {"attrs": {"AXRole": "AXButton", "AXTitle": "Don't Save"}, "closesWindow": true}}},
  {"pid": 813, "quitOnLastWindowClose": true, "windows": ["only"], "elements": {
    "only": {"attrs": {"AXCloseButton": {"element": "c"}}, "children": ["c"]},
    "c": {"closesWindow": true}}},
  {"pid": 814, "windows": ["w", "titled", "described", "stuck", "cyclic", "kept", "str", "none"], "elements": {
    "w": {"attrs": {"AXCloseButton": {"element": "cw"}, "AXSheets": [{"element": "s"}]}, "children": ["cw", "s"]},
    "cw": {},
    "s": {"children": ["empty"]},
    "empty": {"attrs": {"AXRole": "AXButton", "AXTitle": "", "AXDescription": "Delete"}, "closesWindow": true},
    "titled": {"attrs": {"AXCloseButton": {"element": "ct"}, "AXSheets": [{"element": "st"}]}, "children": ["ct", "st"]},
    "ct": {},
    "st": {"children": ["nodesc"]},
    "nodesc": {"attrs": {"AXRole": "AXButton", "AXTitle": {"error": -25212}, "AXDescription": "删除"}, "closesWindow": true},
    "described": {"attrs": {"AXCloseButton": {"element": "cd"}}, "children": ["cd", "sd"]},
    "cd": {},
    "sd": {"attrs": {"AXRole": "AXSheet"}, "children": ["stubborn"]},
    "stubborn": {"attrs": {"AXRole": "AXButton", "AXTitle": "不存储"}, "actions": {"AXPress": -25200}},
    "stuck": {"attrs": {"AXCloseButton": {"element": "cs"}}, "children": ["cs", "ss"]},
    "cs": {},
    "ss": {"attrs": {"AXRole": "AXSheet"}, "children": ["inert"]},
    "inert": {"attrs": {"AXRole": "AXButton", "AXTitle": "Delete"}},
    "cyclic": {"attrs": {"AXCloseButton": {"element": "cc"}, "AXSheets": [{"element": "loop"}]}, "children": ["cc", "loop"]},
    "cc": {},
    "loop": {"children": ["back"]},
    "back": {"attrs": {"AXChildren": [{"element": "loop"}, {"element": "back"}]}},
    "kept": {},
    "str": {"attrs": {"AXCloseButton": "close"}},
    "none": {"attrs": {"AXCloseButton": {"element": "cn"}}, "children": ["cn"]},
    "cn": {"actions": {"AXPress": -25205}}}}]})";

class CloseWindow : public HandlerTest {
 protected:
  // Loaded anew for each test, because closing a window changes the world for whatever runs after
  // it.
  void SetUp() override { load(kWindows); }
  json close(std::int32_t pid, int index) { return ok(handleCloseWindow, {{"pid", pid}, {"windowIndex", index}}); }
  Failure refused(std::int32_t pid, int index) {
    return failure(handleCloseWindow, {{"pid", pid}, {"windowIndex", index}});
  }
};

// Reduces a trace to pauses, kept as objects, and pressed elements, kept as bare names, in their
// original order. Activations and attribute writes are dropped, so tests of the polling need not
// repeat them.
std::vector<json> actionsOf(const std::vector<json>& trace) {
  std::vector<json> out;
  for (const json& e : trace) {
    // "sleep" is tested first because sleep entries have no "kind", and reading a missing key
    // through a const json is undefined.
    if (e.contains("sleep") || e["kind"] == "action") out.push_back(e.contains("sleep") ? e : json(e["element"]));
  }
  return out;
}

// Pressing "close1" closes the window itself, so a single poll of 0.05 s is enough and no sheet is
// searched.
TEST_F(CloseWindow, ACleanWindowClosesAtTheFirstPoll) {
  EXPECT_EQ(close(812, 0), json::parse(R"({"requested":true,"closed":true})"));
  // The whole trace is compared, so order counts: the app is activated and the window made focused
  // and main before the 0.08 s pause, and the close button is pressed after it. An extra write or
  // a second poll would fail here as well.
  EXPECT_EQ(
      trace(),
      (std::vector<json>{
          {{"kind", "activate"}, {"pid", 812}, {"options", 2}},
          {{"kind", "write"},
           {"pid", 812},
           {"element", "app"},
           {"attribute", "AXFocusedWindow"},
           {"value", {{"element", "w1"}}},
           {"result", 0}},
          {{"kind", "write"}, {"pid", 812}, {"element", "w1"}, {"attribute", "AXMain"}, {"value", true}, {"result", 0}},
          {{"kind", "write"},
           {"pid", 812},
           {"element", "w1"},
           {"attribute", "AXFocused"},
           {"value", true},
           {"result", 0}},
          pause(0.08),
          {{"kind", "action"}, {"pid", 812}, {"element", "close1"}, {"action", "AXPress"}, {"result", 0}},
          pause(0.05),
      }));
}

// "close2" leaves the window open, so the handler must go on to the sheet. "Save" stands before
// "Don't Save" in the tree and would close the window too, hence the result alone proves nothing;
// the list of pressed elements shows which button was taken.
TEST_F(CloseWindow, ADirtyWindowClosesThroughDontSave) {
  EXPECT_EQ(close(812, 1), json::parse(R"({"requested":true,"closed":true})"));
  EXPECT_EQ(actionsOf(trace()), (std::vector<json>{pause(0.08), "close2", pause(0.05), "dont", pause(0.05)}));
  // A title "" is a label too; an unreadable title gives way to the description.
  EXPECT_EQ(refused(814, 0),
            (Failure{"INTERNAL", "closeWindow: AXPress returned success but window count did not decrease"}));
  // "empty" would close the window if pressed, but its title "" is no dismiss title and its
  // description "Delete" is not consulted. The close button therefore stays the last element
  // pressed.
  EXPECT_TRUE(logOf("action").back()["element"] == "cw");
  // The refused call left "w" open, so "titled" is still at index 1.
  EXPECT_EQ(close(814, 1), json::parse(R"({"requested":true,"closed":true})"));
  EXPECT_EQ(logOf("action").back()["element"], "nodesc");
}

// Covers how long the handler keeps trying in three cases: a press that fails, a press that
// succeeds without effect, and a sheet with no button at all.
TEST_F(CloseWindow, TheSheetIsSearchedAtEachPollUntilAButtonWasPressed) {
  // The press fails every time: tried at each of the sixteen polls of 0.8 s.
  EXPECT_EQ(refused(814, 2).first, "INTERNAL");
  // Each round sleeps first and presses after it, so the list is the initial pause, the close
  // button and then sixteen pairs, 16 x 0.05 s = 0.8 s.
  std::vector<json> expected{pause(0.08), "cd"};
  for (int i = 0; i < 16; i++) {
    expected.push_back(pause(0.05));
    expected.push_back("stubborn");
  }
  EXPECT_EQ(actionsOf(trace()), expected);

  // Pressed, but the window stays: 1.0 s more of polls, then the outer
  // deadline has passed.
  load(kWindows);
  EXPECT_EQ(refused(814, 3).first, "INTERNAL");
  // "inert" appears once: after a press without error the sheet is left alone and just the window
  // count is polled, 20 x 0.05 s = 1.0 s.
  expected = {pause(0.08), "cs", pause(0.05), "inert"};
  for (int i = 0; i < 20; i++) expected.push_back(pause(0.05));
  EXPECT_EQ(actionsOf(trace()), expected);

  // A sheet whose children point back up is searched once through.
  load(kWindows);
  // "back" lists both "loop" and itself as children, so a search that revisited elements would
  // never return. With no button to press, the sleeps are the pause of 0.08 s plus sixteen polls,
  // 17 in all.
  EXPECT_EQ(refused(814, 4).first, "INTERNAL");
  EXPECT_EQ(sleeps().size(), 17u);
}

// The app quits together with its window, and that has to be reported as closed. The second check
// makes sure that the app really went away, so the case is not just an ordinary close.
TEST_F(CloseWindow, TheLastWindowOfAnAppThatQuitsWithIt) {
  EXPECT_EQ(close(813, 0), json::parse(R"({"requested":true,"closed":true})"));
  EXPECT_FALSE(sim_->RunningApplicationWithPid(813).has_value());
}

// No row closes a window, so the rows can share one world and its indexes stay valid. A whole
// number written as 812.0 is accepted, whereas 0.5, the text "812" and 2147483648, one above the
// 32-bit maximum, are refused. A negative pid passes the parameter check and ends as NOT_FOUND,
// unlike in killProcess.
TEST_F(CloseWindow, Failures) {
  const struct {
    json params;
    Failure failure;
  } cases[] = {
      {nullptr, {"INVALID_ARGUMENT", "closeWindow.pid + windowIndex required"}},
      {{{"pid", 812}}, {"INVALID_ARGUMENT", "closeWindow.pid + windowIndex required"}},
      {{{"pid", "812"}, {"windowIndex", 0}}, {"INVALID_ARGUMENT", "closeWindow.pid + windowIndex required"}},
      {{{"pid", 812}, {"windowIndex", 0.5}}, {"INVALID_ARGUMENT", "closeWindow.pid + windowIndex required"}},
      {{{"pid", 2147483648LL}, {"windowIndex", 0}}, {"INVALID_ARGUMENT", "closeWindow.pid + windowIndex required"}},
      {{{"pid", 999}, {"windowIndex", 0}}, {"NOT_FOUND", "closeWindow: no running app with pid=999"}},
      {{{"pid", -812}, {"windowIndex", 0}}, {"NOT_FOUND", "closeWindow: no running app with pid=-812"}},
      {{{"pid", 812.0}, {"windowIndex", -1}}, {"NOT_FOUND", "closeWindow: pid=812 windowIndex=-1 not found"}},
      {{{"pid", 812}, {"windowIndex", 2}}, {"NOT_FOUND", "closeWindow: pid=812 windowIndex=2 not found"}},
      {{{"pid", 814}, {"windowIndex", 5}}, {"NOT_FOUND", "closeWindow: window has no AXCloseButton (modal? sheet?)"}},
      {{{"pid", 814}, {"windowIndex", 6}},
       {"NOT_FOUND", "closeWindow: AXCloseButton attribute returned unexpected type (CFTypeID=2)"}},
      {{{"pid", 814}, {"windowIndex", 7}},
       {"INTERNAL", "closeWindow: AXPress on close button failed (axError=-25205)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(handleCloseWindow, c.params), c.failure) << c.params;
  // Without Accessibility nothing can be read: "not found", no permission error.
  control(R"({"cmd":"permissions","accessibility":false})");
  EXPECT_EQ(refused(812, 0), (Failure{"NOT_FOUND", "closeWindow: pid=812 windowIndex=0 not found"}));
}

// The rows depend on their order: the last one expects pid 820 to be gone because the first one
// ended it.
TEST_F(HandlerTest, KillProcess) {
  load(R"({"apps": [
    {"pid": 820}, {"pid": 821, "politeQuit": "acceptStay"}, {"pid": 822, "politeQuit": "refuse"},
    {"pid": 823, "politeQuit": "refuseThenQuit"}, {"pid": 824}, {"pid": 825, "forceQuit": "forceTerminate"},
    {"pid": 826, "forceQuit": "refuse"}]})");
  // "terminated" is what the handler reports and "stillRunning" what the simulator says
  // afterwards. They can both be true: pid 821 accepts the request to quit but stays.
  struct Case {
    json params;
    bool terminated;
    std::vector<json> trace;
    bool stillRunning;
  };
  // Without force, a refusal is followed by one pause of 0.2 s and another look, which is how 823
  // counts as ended and 822 does not. With force, signal 9 goes first and forceTerminate follows
  // just when the signal returned -1. Force must be a JSON true; "yes" takes the polite way.
  const Case cases[] = {
      {{{"pid", 820}}, true, {{{"kind", "terminate"}, {"pid", 820}, {"result", true}}}, false},
      {{{"pid", 821}, {"force", "yes"}}, true, {{{"kind", "terminate"}, {"pid", 821}, {"result", true}}}, true},
      {{{"pid", 822}}, false, {{{"kind", "terminate"}, {"pid", 822}, {"result", false}}, pause(0.2)}, true},
      {{{"pid", 823.0}}, true, {{{"kind", "terminate"}, {"pid", 823}, {"result", false}}, pause(0.2)}, false},
      {{{"pid", 824}, {"force", true}},
       true,
       {{{"kind", "signal"}, {"pid", 824}, {"signal", 9}, {"result", 0}}},
       false},
      {{{"pid", 825}, {"force", true}},
       true,
       {{{"kind", "signal"}, {"pid", 825}, {"signal", 9}, {"result", -1}},
        {{"kind", "forceTerminate"}, {"pid", 825}, {"result", true}}},
       false},
      {{{"pid", 826}, {"force", true}},
       false,
       {{{"kind", "signal"}, {"pid", 826}, {"signal", 9}, {"result", -1}},
        {{"kind", "forceTerminate"}, {"pid", 826}, {"result", false}}},
       true},
      // No running application: nothing is sent, and it counts as ended.
      {{{"pid", 4242}, {"force", true}}, true, {}, false},
      {{{"pid", 820}, {"force", true}}, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const std::size_t before = trace().size();
    // JSON numbers compare by value, so the row with 823.0 matches whether the reply holds 823 or
    // 823.0.
    EXPECT_EQ(ok(handleKillProcess, c.params), json({{"pid", c.params["pid"]}, {"terminated", c.terminated}}));
    const std::vector<json> all = trace();
    // The trace is cumulative, so the entries of earlier rows are cut off and an empty expectation
    // really means that nothing was sent or slept.
    EXPECT_EQ(std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.trace);
    const auto pid = static_cast<std::int32_t>(c.params["pid"].get<double>());
    EXPECT_EQ(sim_->RunningApplicationWithPid(pid).has_value(), c.stillRunning);
  }
  // The positive integer is demanded strictly: 1.5 is refused here, while pidOf() in axAction
  // would cut it to 1.
  for (json pid : {json(nullptr), json(0), json(-5), json(1.5), json("12"), json(2147483648LL)}) {
    EXPECT_EQ(failure(handleKillProcess, {{"pid", pid}}),
              (Failure{"INVALID_ARGUMENT", "killProcess.pid required (positive integer)"}))
        << pid;
  }
}

}  // namespace
}  // namespace ostrevel::sidecar
