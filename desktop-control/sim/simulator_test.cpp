/*
 * Runs the simulated desktop through its platform calls, with worlds written as JSON text, and
 * checks what those calls return and what lands in the log. Tests that need a simulator make their
 * own, so none depends on another's state or order. References come from walking down from an
 * application element through AXWindows and AXChildren, and later calls on them show what closing,
 * quitting or losing a permission did. Control lines go straight to ApplyControl, so their effect
 * is in place when it returns. Observer callbacks are the exception: they wait in the main loop
 * until the test serves them.
 */
#include "desktop-control/sim/simulator.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop-control/testing/memory_log.h"

namespace ostrevel::sim {
namespace {

using platform::ElementRef;
using platform::Value;

using testing::MemoryLog;

// The calling thread becomes the simulator's main thread, which the main loop and observer tests
// rely on. A refused world is recorded as a failure with the loader's reason and gives null. A
// descriptor passed as log_fd belongs to the simulator from then on, so the caller must not close
// it.
std::unique_ptr<Simulator> make(std::string_view world, int log_fd = -1) {
  Simulator::Options options;
  options.log_fd = log_fd;
  auto sim = Simulator::Create(world, std::move(options));
  EXPECT_TRUE(sim.has_value()) << sim.error();
  return sim ? std::move(*sim) : nullptr;
}

// Holds the loader to naming the exact place of an error, such as apps[0].elements.w.children[0],
// as well as the reason. Each world has one thing wrong, so the expected text can come from just
// one check.
TEST(World, LoaderRefusesUnknownMembersWrongTypesAndDanglingIds) {
  struct Case {
    const char* world;
    const char* reason;
  };
  // The pid cases pin both ends of the range: 0 is just below it and 2147483648 just above the
  // largest 32-bit signed value. A pid given as a string fails on its type, before any range
  // applies.
  const Case cases[] = {
      {R"({"colour":1})", R"(world: unknown member "colour")"},
      {R"([])", "world: must be an object"},
      {R"({"apps":[{"pid":1,"nmae":"x"}]})", R"(apps[0]: unknown member "nmae")"},
      {R"({"apps":[{"pid":1,"elements":{"w":{"attr":{}}}}]})", R"(apps[0].elements.w: unknown member "attr")"},
      {R"({"apps":[{"name":"x"}]})", R"(apps[0]: member "pid" is required)"},
      {R"({"apps":[{"pid":0}]})", "apps[0].pid: must be an integer in 1..2147483647"},
      {R"({"apps":[{"pid":2147483648}]})", "apps[0].pid: must be an integer in 1..2147483647"},
      {R"({"apps":[{"pid":"812"}]})", "apps[0].pid: must be an integer"},
      {R"({"apps":[{"pid":1},{"pid":1}]})", "apps[1].pid: 1 is not unique"},
      {R"({"apps":[{"pid":1,"name":7}]})", "apps[0].name: must be a string, not number"},
      {R"({"apps":[{"pid":1,"windows":["w"]}]})", R"(apps[0].windows[0]: no element "w")"},
      {R"({"apps":[{"pid":1,"focusedWindow":"w"}]})", R"(apps[0].focusedWindow: no element "w")"},
      {R"({"apps":[{"pid":1,"elements":{"w":{"children":["x"]}}}]})",
       R"(apps[0].elements.w.children[0]: no element "x")"},
      {R"({"apps":[{"pid":1,"elements":{"a":{"children":["c"]},"b":{"children":["c"]},"c":{}}}]})",
       R"(apps[0].elements.b.children[0]: "c" is already a child of "a")"},
      {R"({"apps":[{"pid":1,"elements":{"app":{}}}]})",
       "apps[0].elements.app: \"app\" is the application element's own id"},
      {R"({"apps":[{"pid":1,"elements":{"":{}}}]})", "apps[0].elements.: an element id is not empty"},
      {R"({"apps":[{"pid":1,"elements":{"w":{"attrs":{"AXParent":{"element":"gone"}}}}}]})",
       R"(apps[0].elements.w.attrs.AXParent: no element "gone")"},
      {R"({"apps":[{"pid":1,"attrs":{"AXChildren":[{"element":"gone"}]}}]})",
       R"(apps[0].attrs.AXChildren[0]: no element "gone")"},
      {R"({"apps":[{"pid":1,"attrs":{"AXX":{"colour":1}}}]})", R"(apps[0].attrs.AXX: unknown value kind "colour")"},
      {R"({"apps":[{"pid":1,"attrs":{"AXX":null}}]})", "apps[0].attrs.AXX: is no value"},
      {R"({"apps":[{"pid":1,"attrs":{"AXX":[{"error":-1}]}}]})",
       "apps[0].attrs.AXX[0].error: a failing read is a whole attribute"},
      {R"({"apps":[{"pid":1,"attrs":{"AXX":{"error":0}}}]})",
       "apps[0].attrs.AXX.error: must be an integer in -2147483648..-1"},
      {R"({"apps":[{"pid":1,"attrs":{"AXX":{"range":[1.5,2]}}}]})", "apps[0].attrs.AXX.range[0]: must be an integer"},
      {R"({"apps":[{"pid":1,"politeQuit":"maybe"}]})",
       R"(apps[0].politeQuit: must be one of "accept", "acceptStay", "refuse", "refuseThenQuit")"},
      {R"({"frontmost":5})", "frontmost: no application has pid 5"},
      {R"({"apps":[{"pid":1}],"hits":[{"rect":[0,0,1,1],"pid":1,"element":"x"}]})",
       R"(hits[0].element: no element "x")"},
      {R"({"hits":[{"rect":[0,0,1,1],"pid":1}]})", R"(hits[0]: member "element" is required)"},
      {R"({"pasteboard":[{"type":"t","text":"a","base64":"YQ=="}]})", "pasteboard[0]: holds exactly one of"},
      {R"({"pasteboard":[{"type":"t","base64":"YQ"}]})", "pasteboard[0].base64: is not valid base64"},
      {R"({"cursor":{"mode":"stuck"}})", "cursor.mode: must be one of"},
      {R"({"displays":[{"bounds":[0,0,0,10]}]})", "displays[0].bounds: width and height are above 0"},
      {R"({"displays":[{"pixels":[1,1]}]})", R"(displays[0]: member "bounds" is required)"},
      {R"({"windowImages":{"0":[1,1]}})", "windowImages.0: a window number is a decimal in 1..4294967295"},
      {R"({"launchable":[{"path":"rel/App.app"}]})", R"(launchable[0].path: begins with "/")"},
      {R"({"ocr":[{"observations":[{"confidence":0.5}]}]})", R"(ocr[0].observations[0]: member "text" is required)"},
      {R"({"eventFlags":-1})", "eventFlags: must be an integer"},
      {R"({"permissions":{"accessibility":"yes"}})", "permissions.accessibility: must be a boolean"},
      {"{", "not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world);
    auto w = parseWorld(c.world);
    // Fatal, since an accepted world has no error to read on the next line; the trace above says
    // which world it was.
    ASSERT_FALSE(w.has_value());
    // A substring is enough, so a case can leave off the tail of a message, such as the parser's
    // own words after "not JSON: " or the list after "must be one of".
    EXPECT_NE(w.error().find(c.reason), std::string::npos) << w.error();
  }
}

// Empty text stands for a world with no members, which is valid, unlike "{". The second world then
// sets members to values that differ from the defaults, so a member that was read but not stored
// shows up.
TEST(World, EveryMemberLoadsAndAbsentOnesTakeTheirDefaults) {
  auto empty = parseWorld("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->accessibility && empty->screenRecording);
  ASSERT_EQ(empty->displays.size(), 1u);
  EXPECT_EQ(empty->displays[0].pixels.width, 1920);
  EXPECT_EQ(empty->screens, std::vector<double>{1.0});
  EXPECT_EQ(empty->cursor.mode, Cursor::Mode::follow);

  auto full = parseWorld(R"({
    "permissions": {"accessibility": false, "screenRecording": false},
    "displays": [{"bounds": [0, 0, 1440.4, 900]}, {"bounds": [1440, 0, 1000, 800], "pixels": [2000, 1600]}],
    "screens": [2.0, 1.0], "windowImages": {"4242": [640, 480]}, "eventFlags": 18446744073709551615,
    "cursor": {"x": 10, "y": 10, "mode": "frozen", "offset": [1, -1]},
    "frontmost": 812,
    "pasteboard": [{"type": "public.png", "base64": "iVBORw=="}, {"type": "t", "text": "hi"}, {"type": "u", "unreadable": true}],
    "apps": [{"pid": 812, "bundleId": "com.example.doc", "name": "Docs", "windows": ["w"], "focusedWindow": "w",
              "mainWindow": null, "elements": {"w": {"actions": {"AXRaise": -25200}, "writes": {"AXMain": -3},
              "closesWindow": true}}, "attrs": {"AXTitle": {"attributed": "Docs"}}, "children": ["w"],
              "unresponsive": false, "quitOnLastWindowClose": true, "politeQuit": "refuseThenQuit",
              "forceQuit": "forceTerminate", "observerError": -25204, "refuseNotifications": {"AXValueChanged": -25207}}],
    "hits": [{"rect": [0, 0, 10, 10], "pid": 812, "element": "app"}],
    "launchable": [{"path": "/Applications/Docs.app", "bundleId": "com.example.doc", "pid": 813, "error": "nope",
                    "delayMs": 10500, "completes": false}],
    "ocr": [{"size": [100, 50], "error": "busy"}, {"observations": [{"text": null}, {"text": "Hi", "confidence": 0.25,
             "box": [0.1, 0.2, 0.3, 0.4]}]}]
  })");
  ASSERT_TRUE(full.has_value()) << full.error();
  // This display gives no pixels, so its size in pixels comes from the bounds: 1440.4 becomes
  // 1440. The second display gives its own.
  EXPECT_EQ(full->displays[0].pixels.width, 1440);
  // The largest unsigned 64-bit value: it would not survive being read through a signed integer or
  // a double.
  EXPECT_EQ(full->eventFlags, 18446744073709551615ULL);
  // The length is given because the data is bytes, not text. The hex escape ends at P, which is no
  // hex digit, so the literal holds four bytes.
  EXPECT_EQ(full->pasteboard[0].data, std::string("\x89PNG", 4));
  EXPECT_FALSE(full->pasteboard[2].readable);
  EXPECT_EQ(full->apps[0].politeQuit, PoliteQuit::refuseThenQuit);
  EXPECT_EQ(full->apps[0].observerError, -25204);
  EXPECT_FALSE(full->launchable[0].completes);
  // A null text loads as an observation without text, while leaving the member out is refused, as
  // the loader test's "text" case shows.
  EXPECT_FALSE(full->ocr[1].observations[0].text.has_value());
  EXPECT_FLOAT_EQ(full->ocr[1].observations[1].confidence, 0.25f);
}

// The world shared by most of the accessibility tests. Closing w1 takes btn with it and closing w2
// takes close2; w1 also refers to btn and w2 through AXLinked and AXList, so a closed window can
// be seen dropping out of an attribute. No main window is given, and pid 900 never answers. Window
// and list sizes here are repeated as numbers in the tests, so a change must be carried over to
// them.
constexpr const char* kDocs = R"({
  "frontmost": 812,
  "apps": [{"pid": 812, "bundleId": "com.example.doc", "name": "Docs", "windows": ["w1", "w2"], "focusedWindow": "w1",
            "quitOnLastWindowClose": true,
            "elements": {
              "w1": {"attrs": {"AXRole": "AXWindow", "AXTitle": "One", "AXLinked": {"element": "btn"},
                               "AXList": [{"element": "btn"}, {"element": "w2"}], "AXBroken": {"error": -25212}},
                     "children": ["btn"]},
              "btn": {"attrs": {"AXRole": "AXButton"}, "closesWindow": true, "actions": {"AXShowMenu": -25205},
                      "writes": {"AXValue": -25200}},
              "w2": {"attrs": {"AXTitle": "Two"}, "children": ["close2"]},
              "close2": {"closesWindow": true},
              "loose": {}
            }},
           {"pid": 900, "unresponsive": true, "elements": {"x": {}}}]
})";

// None of the application's role, title, windows or parents is written as an attribute in the
// world; they are worked out from the application's other members and from which element lists
// which.
TEST(Simulator, DerivesParentsChildrenAndTheApplicationElement) {
  auto sim = make(kDocs);
  const ElementRef app = sim->CreateApplication(812);
  EXPECT_EQ(*sim->CopyAttributeValue(app, "AXRole")->string(), "AXApplication");
  EXPECT_EQ(*sim->CopyAttributeValue(app, "AXTitle")->string(), "Docs");
  auto windows = sim->CopyAttributeValue(app, "AXWindows");
  ASSERT_EQ(windows->array()->size(), 2u);
  auto children = sim->CopyAttributeValue(app, "AXChildren");  // the windows unless given
  ASSERT_EQ(children->array()->size(), 2u);
  const ElementRef w1 = (*windows->array())[0].element();
  EXPECT_TRUE(sim->Equal(sim->CopyAttributeValue(app, "AXFocusedWindow")->element(), w1));
  // Reading an attribute that has a known name but nothing to give is an error, not an empty
  // value.
  EXPECT_EQ(sim->CopyAttributeValue(app, "AXMainWindow").error(), kNoValue);
  // w1 has the application as its parent because it is listed in the windows, whereas btn below
  // gets w1 from that element's children.
  EXPECT_TRUE(sim->Equal(sim->CopyAttributeValue(w1, "AXParent")->element(), app));
  EXPECT_EQ(sim->CopyAttributeValue(app, "AXParent").error(), kNoValue);
  const ElementRef btn = (*sim->CopyAttributeValue(w1, "AXChildren")->array())[0].element();
  EXPECT_TRUE(sim->Equal(sim->CopyAttributeValue(btn, "AXParent")->element(), w1));
  EXPECT_EQ(sim->GetTypeId(*sim->CopyAttributeValue(btn, "AXParent")), sim->ElementTypeId());
  // An error set in the world reaches the caller unchanged, so it can be told from kNoValue, which
  // an attribute that was never given yields on the next line.
  EXPECT_EQ(sim->CopyAttributeValue(w1, "AXBroken").error(), -25212);
  EXPECT_EQ(sim->CopyAttributeValue(w1, "AXMissing").error(), kNoValue);
  EXPECT_EQ(*sim->GetPid(btn), 812);
  // The four reads are w1, the application, and btn twice. The application's read failed, so
  // failed reads count too.
  EXPECT_EQ(sim->ReadCount("AXParent"), 4u);
}

// Trust is checked first, then whether the element lives, then whether its application responds.
// The order matters to callers because it decides which of several true reasons they are told.
TEST(Simulator, ErrorsOfItsOwnInOrderOfPrecedence) {
  auto sim = make(kDocs);
  EXPECT_EQ(sim->CopyAttributeValue(sim->CreateApplication(900), "AXRole").error(), kCannotComplete);
  // A reference can be made for a pid that no application has; the error comes from the first call
  // that uses it.
  EXPECT_EQ(sim->CopyAttributeValue(sim->CreateApplication(4321), "AXRole").error(), kInvalidElement);
  EXPECT_EQ(sim->PerformAction(sim->CreateApplication(4321), "AXPress"), kInvalidElement);
  // The command leaves out screenRecording, and a permission that is left out keeps its value, as
  // the screen capture check below confirms.
  sim->ApplyControl(R"({"cmd":"permissions","accessibility":false})");
  EXPECT_FALSE(sim->IsProcessTrusted());
  EXPECT_TRUE(sim->PreflightScreenCaptureAccess());
  EXPECT_EQ(sim->CopyAttributeValue(sim->CreateApplication(812), "AXRole").error(), kAPIDisabled);
  // The same pid gave kInvalidElement before trust was withdrawn, so this shows that trust is
  // looked at before the element.
  EXPECT_EQ(sim->CopyAttributeValue(sim->CreateApplication(4321), "AXRole").error(), kAPIDisabled);
  EXPECT_EQ(sim->GetPid(sim->CreateApplication(812)).error(), kAPIDisabled);
  EXPECT_EQ(sim->CopyElementAtPosition(sim->CreateSystemWide(), 1, 1).error(), kAPIDisabled);
}

// Closes both windows in turn through their buttons. The references are fetched while the elements
// still exist, because a closed subtree can no longer be reached by walking.
TEST(Simulator, PressingACloseButtonClosesItsWindowAndTheLastOneQuits) {
  MemoryLog log;
  auto sim = make(kDocs, log.give());
  const ElementRef app = sim->CreateApplication(812);
  const ElementRef w1 = (*sim->CopyAttributeValue(app, "AXWindows")->array())[0].element();
  const ElementRef btn = (*sim->CopyAttributeValue(w1, "AXChildren")->array())[0].element();

  EXPECT_EQ(sim->PerformAction(btn, "AXShowMenu"), -25205);  // configured to fail: nothing closes
  // AXRaise is not configured on btn and still succeeds, but it closes nothing even though btn is
  // marked closesWindow; it takes an AXPress to do that.
  EXPECT_EQ(sim->PerformAction(btn, "AXRaise"), platform::kAxSuccess);
  EXPECT_EQ(sim->CopyAttributeValue(app, "AXWindows")->array()->size(), 2u);
  EXPECT_EQ(sim->PerformAction(btn, "AXPress"), platform::kAxSuccess);

  // w1 and its subtree are gone: calls on them fail, references read as no
  // value, lists drop them, the focused window is none.
  EXPECT_EQ(sim->CopyAttributeValue(w1, "AXTitle").error(), kInvalidElement);
  EXPECT_EQ(sim->CopyAttributeValue(btn, "AXRole").error(), kInvalidElement);
  // A second press on the removed button fails, yet it is still logged, as entry 3 below.
  EXPECT_EQ(sim->PerformAction(btn, "AXPress"), kInvalidElement);
  EXPECT_EQ(sim->CopyAttributeValue(app, "AXWindows")->array()->size(), 1u);
  EXPECT_EQ(sim->CopyAttributeValue(app, "AXChildren")->array()->size(), 1u);
  EXPECT_EQ(sim->CopyAttributeValue(app, "AXFocusedWindow").error(), kNoValue);
  // One of the two windows is left, so quitOnLastWindowClose has not taken effect and the
  // application keeps the front.
  ASSERT_TRUE(sim->FrontmostApplication().has_value());

  // The last window: the application quits, leaving the list and the front.
  const ElementRef w2 = (*sim->CopyAttributeValue(app, "AXWindows")->array())[0].element();
  const ElementRef close2 = (*sim->CopyAttributeValue(w2, "AXChildren")->array())[0].element();
  EXPECT_EQ(sim->PerformAction(close2, "AXPress"), platform::kAxSuccess);
  EXPECT_FALSE(sim->FrontmostApplication().has_value());
  EXPECT_FALSE(sim->RunningApplicationWithPid(812).has_value());
  // The one left is pid 900: being unresponsive does not take an application out of the list.
  EXPECT_EQ(sim->RunningApplications().size(), 1u);
  EXPECT_EQ(sim->CopyAttributeValue(app, "AXRole").error(), kInvalidElement);

  const std::vector<json> entries = log.entries();
  // Five calls to PerformAction were made: AXShowMenu, AXRaise, and three presses. The attribute
  // reads in between leave no entries.
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(entries[i]["seq"], i + 1);
    EXPECT_EQ(entries[i]["kind"], "action");
  }
  EXPECT_EQ(entries[0]["result"], -25205);
  // The whole object is compared, so an added or missing member fails too. The value of "us"
  // cannot be predicted and is taken from the entry itself.
  EXPECT_EQ(entries[3], (json{{"kind", "action"},
                              {"pid", 812},
                              {"element", "btn"},
                              {"action", "AXPress"},
                              {"result", kInvalidElement},
                              {"seq", 4},
                              {"us", entries[3]["us"]}}));
}

// Closes the other window, w2, and looks at w1, which stays open: AXList held btn and w2 and comes
// back with btn alone.
TEST(Simulator, ReferencesToRemovedElementsReadAsNoValueAndDropOutOfLists) {
  auto sim = make(kDocs);
  const ElementRef app = sim->CreateApplication(812);
  const ElementRef w1 = (*sim->CopyAttributeValue(app, "AXWindows")->array())[0].element();
  const ElementRef w2 = (*sim->CopyAttributeValue(app, "AXWindows")->array())[1].element();
  const ElementRef close2 = (*sim->CopyAttributeValue(w2, "AXChildren")->array())[0].element();
  EXPECT_EQ(sim->CopyAttributeValue(w1, "AXList")->array()->size(), 2u);
  ASSERT_EQ(sim->PerformAction(close2, "AXPress"), platform::kAxSuccess);
  EXPECT_EQ(sim->CopyAttributeValue(w1, "AXList")->array()->size(), 1u);
  // btn sits under w1 and not under the closed window, so the reference to it still resolves.
  EXPECT_TRUE(sim->CopyAttributeValue(w1, "AXLinked").has_value());
}

TEST(Simulator, WritesAreStoredOrRefusedAndLogged) {
  MemoryLog log;
  auto sim = make(kDocs, log.give());
  const ElementRef w1 = (*sim->CopyAttributeValue(sim->CreateApplication(812), "AXWindows")->array())[0].element();
  const ElementRef btn = (*sim->CopyAttributeValue(w1, "AXChildren")->array())[0].element();
  // The world gives this write an error, so the caller gets that error and nothing is stored; the
  // read that follows finds no value.
  EXPECT_EQ(sim->SetAttributeValue(btn, "AXValue", Value{std::string("x")}), -25200);
  EXPECT_EQ(sim->CopyAttributeValue(btn, "AXValue").error(), kNoValue);
  // AXFocused was never given for btn. A write that the world does not refuse creates the
  // attribute.
  EXPECT_EQ(sim->SetAttributeValue(btn, "AXFocused", Value{true}), platform::kAxSuccess);
  EXPECT_EQ(*sim->CopyAttributeValue(btn, "AXFocused")->boolean(), true);
  // A list mixing an element and a number must come back with the element usable as a reference,
  // equal to the one written.
  EXPECT_EQ(sim->SetAttributeValue(w1, "AXSelected", Value{Value::Array{Value{btn}, Value{2.0}}}),
            platform::kAxSuccess);
  auto stored = sim->CopyAttributeValue(w1, "AXSelected");
  ASSERT_EQ(stored->array()->size(), 2u);
  EXPECT_TRUE(sim->Equal((*stored->array())[0].element(), btn));

  const std::vector<json> entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["kind"], "write");
  EXPECT_EQ(entries[0]["result"], -25200);
  EXPECT_EQ(entries[1]["value"], true);
  // An element is logged by its id. The JSON library compares integers and floating-point numbers
  // by value, so 2 matches the 2.0 that was written.
  EXPECT_EQ(entries[2]["value"], json::parse(R"([{"element":"btn"},2])"));
}

// Hits are tried in the order given. The first two overlap from 0 to 100, so the smaller one must
// be listed first to be found at all.
TEST(Simulator, ElementAtPositionIsTheFirstValidHitHoldingIt) {
  auto sim = make(R"({"apps": [
      {"pid": 1, "windows": ["w"], "elements": {"w": {"children": ["b"]}, "b": {"closesWindow": true}}},
      {"pid": 2, "unresponsive": true}],
    "hits": [{"rect": [0, 0, 100, 100], "pid": 1, "element": "b"},
             {"rect": [0, 0, 200, 200], "pid": 1, "element": "app"},
             {"rect": [300, 0, 10, 10], "pid": 2, "element": "app"}]})");
  const ElementRef all = sim->CreateSystemWide();
  // The hits name just two elements in pid 1, so whatever is not the application element is
  // reported as "b".
  const auto idAt = [&](float x, float y) -> std::string {
    auto e = sim->CopyElementAtPosition(all, x, y);
    if (!e) return "error " + std::to_string(e.error());
    return sim->Equal(*e, sim->CreateApplication(1)) ? "app" : "b";
  };
  EXPECT_EQ(idAt(0, 0), "b");  // left and top edges are inside
  EXPECT_EQ(idAt(99.5f, 99.5f), "b");
  EXPECT_EQ(idAt(100, 50), "app");  // the right edge is outside
  EXPECT_EQ(idAt(250, 50), "error -1");
  // A hit in an unresponsive application ends the search with its error, unlike a hit on a removed
  // element, which is passed over.
  EXPECT_EQ(idAt(305, 5), "error -3");
  auto b = sim->CopyElementAtPosition(all, 1, 1);
  // This closes the last window, but the world does not ask for quitOnLastWindowClose, so the
  // application lives on and its own hit can answer.
  ASSERT_EQ(sim->PerformAction(*b, "AXPress"), platform::kAxSuccess);
  EXPECT_EQ(idAt(1, 1), "app");  // b went with its window
}

// Sends six commands that must apply, then a table of refused ones, and checks that each leaves
// one log entry in the order sent.
TEST(Simulator, ControlCommandsApplyInOrderAndBadOnesAreLoggedAndSkipped) {
  MemoryLog log;
  auto sim = make(kDocs, log.give());
  const ElementRef w1 = (*sim->CopyAttributeValue(sim->CreateApplication(812), "AXWindows")->array())[0].element();
  sim->ApplyControl(R"({"cmd":"set","pid":812,"element":"w1","attribute":"AXTitle","value":"Renamed"})");
  EXPECT_EQ(*sim->CopyAttributeValue(w1, "AXTitle")->string(), "Renamed");
  // w1 had no AXPosition before; like a write, "set" can create an attribute.
  sim->ApplyControl(R"({"cmd":"set","pid":812,"element":"w1","attribute":"AXPosition","value":{"point":[5,6]}})");
  platform::Point at;
  EXPECT_TRUE(sim->AxValueGetPoint(*sim->CopyAttributeValue(w1, "AXPosition"), &at));
  EXPECT_EQ(at.y, 6);
  // A null pid means that no application is in front. Leaving pid out is a different thing and is
  // refused in the table below.
  sim->ApplyControl(R"({"cmd":"frontmost","pid":null})");
  EXPECT_FALSE(sim->FrontmostApplication().has_value());
  // An unresponsive application can still be in front; it is its accessibility calls that fail.
  sim->ApplyControl(R"({"cmd":"frontmost","pid":900})");
  EXPECT_EQ(sim->FrontmostApplication()->pid, 900);
  EXPECT_TRUE(sim->RunningApplicationWithPid(900)->active);
  sim->ApplyControl(R"({"cmd":"permissions","screenRecording":false})");
  EXPECT_FALSE(sim->PreflightScreenCaptureAccess());
  EXPECT_TRUE(sim->IsProcessTrusted());
  // No observer exists, and firing is still a valid command that makes no callbacks.
  sim->ApplyControl(R"({"cmd":"fire","pid":812,"element":"btn","notification":"AXValueChanged"})");

  struct Bad {
    const char* line;
    const char* error;
  };
  // Several of these would do something if checked less strictly: the one with "extra" is
  // otherwise a complete "set", and "ghost" would leave AXParent naming an element that does not
  // exist.
  const Bad bad[] = {
      {"not json", "not JSON: "},
      {"[1]", "a command is a JSON object"},
      {R"({"pid":812})", R"(member "cmd" is required)"},
      {R"({"cmd":"explode"})", R"(unknown command "explode")"},
      {R"({"cmd":"set","pid":5,"element":"w1","attribute":"AXTitle","value":"x"})",
       "no running application with pid 5"},
      {R"({"cmd":"set","pid":812,"element":"nope","attribute":"AXTitle","value":"x"})",
       R"(no element "nope" in pid 812)"},
      {R"({"cmd":"set","pid":812,"element":"w1","attribute":"AXTitle"})", R"(member "value" is required)"},
      {R"({"cmd":"set","pid":812,"element":"w1","attribute":"AXParent","value":{"element":"ghost"}})",
       R"(no element "ghost")"},
      {R"({"cmd":"set","pid":812,"element":"w1","attribute":"AXTitle","value":"x","extra":1})",
       R"(unknown member "extra")"},
      {R"({"cmd":"frontmost"})", R"(member "pid" is required)"},
      {R"({"cmd":"permissions","accessibility":"no"})", R"(member "accessibility" is a boolean)"},
      {R"({"cmd":"fire","pid":812,"element":"w1"})", R"(member "notification" is required)"},
  };
  for (const Bad& b : bad) sim->ApplyControl(b.line);
  // The refused commands carried the title "x", so a command with one bad member must change
  // nothing.
  EXPECT_EQ(*sim->CopyAttributeValue(w1, "AXTitle")->string(), "Renamed");

  const std::vector<json> entries = log.entries();
  // Six applied commands come first, so the entry for bad[i] is at 6 + i.
  ASSERT_EQ(entries.size(), 6u + std::size(bad));
  EXPECT_EQ(entries[0]["command"]["value"], "Renamed");
  for (std::size_t i = 0; i < 6; i++) EXPECT_FALSE(entries[i].contains("error")) << entries[i];
  for (std::size_t i = 0; i < std::size(bad); i++) {
    const json& e = entries[6 + i];
    SCOPED_TRACE(bad[i].line);
    EXPECT_EQ(e["kind"], "control");
    EXPECT_NE(e["error"].get<std::string>().find(bad[i].error), std::string::npos) << e;
  }
  EXPECT_EQ(entries[6]["command"], "not json");  // an unparsable line is logged as its text
}

TEST(MainLoop, RunsBlocksOnTheMainThreadAndDropsThemAfterTheStop) {
  auto sim = make("");
  const auto main = std::this_thread::get_id();
  bool inline_ran = false;
  // No loop is running here, so on the main thread the block has to run inside the call; queueing
  // it and waiting would never return.
  EXPECT_TRUE(sim->RunOnMain([&] { inline_ran = std::this_thread::get_id() == main; }));
  EXPECT_TRUE(inline_ran);

  std::promise<std::thread::id> ran_on;
  std::promise<bool> after_stop;
  // Captures locals of this test by reference, which is sound because the thread is joined before
  // they go.
  std::thread other([&] {
    sim->RunOnMain([&] { ran_on.set_value(std::this_thread::get_id()); });
    sim->PostToMain([&] { sim->StopMainLoop(); });
    sim->Sleep(0);
    // Blocks that arrive after the stop are dropped, never waited for.
    bool ran = false;
    // The stop may or may not have been served by now. The block either queues behind it or
    // arrives after it, and in both cases it must be dropped and the call must return. Adding ran
    // to the result also catches a block that ran while the call reported otherwise.
    after_stop.set_value(sim->RunOnMain([&] { ran = true; }) || ran);
  });
  // Serves the other thread's blocks here until one of them stops the loop, so this thread must
  // enter the loop before it joins.
  sim->RunMainLoop();
  other.join();
  EXPECT_EQ(ran_on.get_future().get(), main);
  EXPECT_FALSE(after_stop.get_future().get());
}

// The offset is added to the event's point, giving 100 + 3 = 103 and 50 - 4 = 46. It does not
// build up over repeated events, and the starting position from the world is reported without it.
TEST(Simulator, TheCursorFollowsPostedMouseEventsAsItsModeSays) {
  const auto moved = [](Simulator& sim, platform::MouseEventType type, double x, double y) {
    auto e = sim.CreateMouseEvent(type, {x, y}, platform::MouseButton::left);
    sim.PostEvent(*e);
    return sim.CursorLocation();
  };
  auto follow = make(R"({"cursor":{"x":1,"y":2,"offset":[3,-4]}})");
  EXPECT_EQ(follow->CursorLocation()->x, 1);
  for (auto type : {platform::MouseEventType::mouseMoved, platform::MouseEventType::leftMouseDown,
                    platform::MouseEventType::otherMouseDragged, platform::MouseEventType::rightMouseUp}) {
    auto at = moved(*follow, type, 100, 50);
    EXPECT_EQ(at->x, 103);
    EXPECT_EQ(at->y, 46);
  }
  // Keyboard events carry no position, so the cursor stays where the last mouse event put it.
  auto key = follow->CreateKeyboardEvent(0, true);
  follow->PostEvent(*key);
  EXPECT_EQ(follow->CursorLocation()->x, 103);

  auto frozen = make(R"({"cursor":{"x":1,"y":2,"mode":"frozen"}})");
  EXPECT_EQ(moved(*frozen, platform::MouseEventType::mouseMoved, 100, 50)->x, 1);
  auto unreadable = make(R"({"cursor":{"mode":"unreadable"}})");
  EXPECT_FALSE(moved(*unreadable, platform::MouseEventType::mouseMoved, 100, 50).has_value());
}

TEST(Simulator, DisplaysAndTheirImages) {
  auto sim = make(R"({"displays":[{"bounds":[0,0,100,50]},{"bounds":[-40,0,40,30],"pixels":[300,260]}],
                      "windowImages":{"9":[2,1]}})");
  EXPECT_EQ(sim->ActiveDisplayList().size(), 2u);
  EXPECT_EQ(sim->DisplayAtPoint({0, 0}), sim->MainDisplayId());
  // The second display lies left of the main one, so its x is negative. Its left edge is inside,
  // and 29.5 is still above the bottom edge at 30.
  EXPECT_EQ(sim->DisplayAtPoint({-40, 29.5}), sim->ActiveDisplayList()[1]);
  EXPECT_FALSE(sim->DisplayAtPoint({100, 10}).has_value());  // right edge out
  EXPECT_FALSE(sim->DisplayAtPoint({10, 50}).has_value());   // bottom edge out
  // The image takes its size from pixels, 300 by 260, and not from the 40 by 30 bounds.
  auto image = sim->DisplayCreateImage(sim->ActiveDisplayList()[1]);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 300);
  // Rows follow each other at four bytes a pixel: 259 * 300 + 299 = 77999, times 4 is 311996, the
  // last pixel of a 312000-byte image. Both coordinates are above 255, so the expected bytes also
  // show the wrap, to 43 and 3.
  const std::size_t at = (259 * 300 + 299) * 4;  // pixel (299, 259)
  EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin() + at, image->rgba.begin() + at + 4),
            (std::vector<std::uint8_t>{299 % 256, 259 % 256, 1 + 16, 255}));
  EXPECT_FALSE(sim->DisplayCreateImage(0).has_value());
  // 2 by 1 pixels at four bytes each.
  EXPECT_EQ(sim->WindowCreateImage(9)->rgba.size(), 8u);
  EXPECT_FALSE(sim->WindowCreateImage(10).has_value());
}

TEST(Simulator, LaunchCompletionsRunLaterOnAThreadOfTheirOwnOrNotAtAll) {
  MemoryLog log;
  auto sim = make(R"({"launchable":[{"path":"/A.app","bundleId":"a","pid":77},
                                     {"path":"/Slow.app","delayMs":3600000,"pid":78}]})",
                  log.give());
  EXPECT_EQ(sim->URLForApplicationWithBundleIdentifier("a"), "/A.app");
  EXPECT_FALSE(sim->URLForApplicationWithBundleIdentifier("b").has_value());
  std::promise<std::pair<std::optional<std::int32_t>, std::thread::id>> done;
  sim->OpenApplication("/A.app", {}, [&](std::optional<std::int32_t> pid, std::optional<std::string> error) {
    EXPECT_FALSE(error.has_value());
    done.set_value({pid, std::this_thread::get_id()});
  });
  // Waits for the completion, which also keeps done alive for as long as the other thread uses it.
  auto [pid, thread] = done.get_future().get();
  EXPECT_EQ(pid, 77);
  EXPECT_NE(thread, std::this_thread::get_id());
  // An hour away: the simulator going drops it rather than waiting.
  bool called = false;
  // called is declared outside the simulator's lifetime, so it can be read after the reset.
  sim->OpenApplication("/Slow.app", {}, [&](auto, auto) { called = true; });
  sim.reset();
  EXPECT_FALSE(called);
  std::vector<std::string> kinds;
  for (const json& e : log.entries()) kinds.push_back(e["kind"]);
  // The dropped launch has no launchDone. The second launch may follow the first completion at
  // once, so this order depends on launchDone being logged before the completion is called.
  EXPECT_EQ(kinds, (std::vector<std::string>{"launch", "launchDone", "launch"}));
}

// The list to append to arrives as the registration's context. "@1" marks a callback that was
// given an element, "@0" one that was not.
void noteCallback(const platform::ObserverRef&, const ElementRef& element, std::string_view notification,
                  void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(std::string(notification) + "@" +
                                                             std::to_string(element != nullptr));
}

// Firing puts a callback in the main loop, and whether it still applies is settled when the loop
// serves it. The test changes the registration or the observer between those two moments.
TEST(Simulator, ObserverCallbacksNeedTheSourceAndTheRegistrationWhenTheyRun) {
  auto sim = make(R"({"apps":[{"pid":5,"elements":{"f":{}}},{"pid":6,"elements":{"g":{}}}]})");
  std::vector<std::string> calls;
  auto observer = sim->ObserverCreate(5, noteCallback);
  ASSERT_TRUE(observer.has_value());
  const ElementRef app = sim->CreateApplication(5);
  // Registered on the application element, while the fires below name f inside it; a registration
  // on the application covers its elements.
  ASSERT_EQ(sim->ObserverAddNotification(*observer, app, "AXValueChanged", &calls), platform::kAxSuccess);
  const auto fire = [&](const char* pid, const char* notification) {
    sim->ApplyControl(std::string(R"({"cmd":"fire","pid":)") + pid + R"(,"element":")" + (pid[0] == '5' ? "f" : "g") +
                      R"(","notification":")" + notification + "\"}");
  };
  fire("5", "AXValueChanged");
  sim->RunPendingOnMain();
  EXPECT_TRUE(calls.empty());  // the source is not on the loop yet

  sim->AddObserverSourceToMainLoop(*observer);
  fire("5", "AXValueChanged");
  fire("5", "AXSelectedTextChanged");  // not registered
  fire("5", "AXTitleChanged");         // none of the three: any registration
  fire("6", "AXValueChanged");         // another pid
  sim->RunPendingOnMain();
  // Two callbacks, not three: the fire made before the source was added is lost, not kept for
  // later.
  EXPECT_EQ(calls, (std::vector<std::string>{"AXValueChanged@1", "AXTitleChanged@1"}));

  // Queued, then the registration goes before the loop serves it.
  calls.clear();
  fire("5", "AXValueChanged");
  EXPECT_EQ(sim->ObserverRemoveNotification(*observer, app, "AXValueChanged"), platform::kAxSuccess);
  // Removing a registration that is already gone is reported as an error.
  EXPECT_EQ(sim->ObserverRemoveNotification(*observer, app, "AXValueChanged"), kNoValue);
  sim->RunPendingOnMain();
  EXPECT_TRUE(calls.empty());

  // And once the observer object is gone, nothing is called for it.
  ASSERT_EQ(sim->ObserverAddNotification(*observer, app, "AXValueChanged", &calls), platform::kAxSuccess);
  fire("5", "AXValueChanged");
  // Drops the test's reference. The simulator's entry holds the observer weakly, so it does not
  // keep it alive for the queued callback.
  observer->reset();
  sim->RunPendingOnMain();
  EXPECT_TRUE(calls.empty());
}

TEST(Simulator, PasteboardItemsByType) {
  auto sim = make(R"({"pasteboard":[{"type":"a","text":"1"},{"type":"NSPasteboardTypeString","text":"s"}]})");
  // Replaces the text of the type already there and keeps its place in the list, while the new
  // type "b" below goes to the end.
  EXPECT_TRUE(sim->PasteboardSetString("new"));
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_TRUE(sim->PasteboardSetData("b", std::string("\0\1", 2)));
  EXPECT_EQ(sim->PasteboardTypes(), (std::vector<std::string>{"a", "NSPasteboardTypeString", "b"}));
  EXPECT_EQ(sim->PasteboardDataForType("NSPasteboardTypeString"), "new");
  EXPECT_EQ(sim->PasteboardDataForType("b"), std::string("\0\1", 2));
  EXPECT_FALSE(sim->PasteboardDataForType("c").has_value());
  sim->PasteboardClearContents();
  // A cleared pasteboard has an empty list of types, which is not the same as having no list.
  EXPECT_EQ(sim->PasteboardTypes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrevel::sim
