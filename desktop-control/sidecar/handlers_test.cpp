/*
 * These tests run the snapshot, element-at-point, find-window and axAction handlers against a
 * simulated desktop that each test describes as JSON. A fixture's SetUp loads the world, ok or
 * failure runs a handler and hands back its result or its code and message, and the test compares
 * that with literal JSON. The control calls change permissions or the frontmost application in the
 * middle of a test, and that change stays for the lines after it, so the order of the checks
 * matters. Where the result alone does not show what a handler did, the simulator's read counts
 * and action log are compared as well.
 */
#include <pthread.h>

#include <string>

#include "desktop-control/sidecar/handler_fixture.h"

namespace ostrevel::sidecar {
namespace {

// Pids 812 and 900 share a bundle identifier, which makes a lookup by bundle ambiguous, and 900 is
// frontmost. The three applications also cover the three kinds of root: 812 has a focused window,
// 900 only a main window, and 901 no window at all.
constexpr const char* kApps = R"({
  "frontmost": 900,
  "apps": [
    {"pid": 812, "bundleId": "com.example.doc", "name": "Docs", "windows": ["win"], "focusedWindow": "win",
     "elements": {
       "win": {"attrs": {"AXRole": "AXWindow", "AXTitle": "Doc", "AXIdentifier": ""}, "children": ["A", "B"]},
       "A": {"attrs": {"AXRole": "AXGroup"}, "children": ["A1"]},
       "A1": {"attrs": {"AXRole": "AXButton", "AXTitle": "OK", "AXIdentifier": "ok"}},
       "B": {"attrs": {"AXRole": "AXStaticText", "AXValue": "hello"}}}},
    {"pid": 900, "bundleId": "com.example.doc", "windows": ["m"], "mainWindow": "m",
     "elements": {"m": {"attrs": {"AXIdentifier": "main-id", "AXTitle": "Main"}}}},
    {"pid": 901, "bundleId": "com.example.other", "name": "Other"}
  ]})";

class Snapshot : public HandlerTest {
 protected:
  void SetUp() override { load(kApps); }
};

// Each case gives a scope and the way the application must have been found: by pid, by bundle
// identifier, or as the frontmost one when the scope names nothing usable.
TEST_F(Snapshot, ChoosesTheEntryFromTheScope) {
  struct Case {
    const char* params;
    const char* entry;
    int pid;
    const char* rootKind;
    // These are the limits expected when the scope gives none, or gives one that is no number.
    std::int64_t maxNodes = 5000, maxDepth = 25;
  };
  // A pid counts only under type "app" or "window" and only as a whole number, so 901.0 finds 901
  // while 812.5 falls back to the frontmost 900. Pid 0 is passed over in favour of the bundle
  // identifier, and the bundle identifier is used under "app" but not under "window". The limit
  // "10" is a string and leaves 5000 in force, whereas 1e30 is a number and saturates at the
  // largest 64-bit value.
  const Case cases[] = {
      {"null", "frontmost", 900, "mainWindow"},
      {R"({"scope":"app"})", "frontmost", 900, "mainWindow"},
      {R"({"scope":{"type":"window","processId":812}})", "byPid", 812, "focusedWindow"},
      {R"({"scope":{"type":"app","processId":901.0}})", "byPid", 901, "application"},
      {R"({"scope":{"processId":812}})", "frontmost", 900, "mainWindow"},
      {R"({"scope":{"type":"foreground","processId":812}})", "frontmost", 900, "mainWindow"},
      {R"({"scope":{"type":"app","processId":812.5}})", "frontmost", 900, "mainWindow"},
      {R"({"scope":{"type":"window","appBundleId":"com.example.other"}})", "frontmost", 900, "mainWindow"},
      {R"({"scope":{"type":"app","processId":0,"appBundleId":"com.example.other"}})", "byBundleId", 901, "application"},
      {R"({"scope":{"type":"app","appBundleId":"com.example.doc"}})", "byBundleId", 900,
       "mainWindow"},  // the active one
      {R"({"scope":{"type":"app","processId":812,"maxNodes":"10","maxDepth":2}})", "byPid", 812, "focusedWindow", 5000,
       2},
      {R"({"scope":{"type":"app","processId":812,"maxNodes":1e30}})", "byPid", 812, "focusedWindow",
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const json doc = ok(handleSnapshot, json::parse(c.params));
    const json& scope = doc["scope"];
    // The result says "foreground" for each requested type; it is entry that tells how the
    // application was chosen.
    EXPECT_EQ(scope["type"], "foreground");
    EXPECT_EQ(scope["entry"], c.entry);
    EXPECT_EQ(scope["appPid"], c.pid);
    EXPECT_EQ(scope["rootKind"], c.rootKind);
    EXPECT_EQ(scope["maxNodes"], c.maxNodes);
    EXPECT_EQ(scope["maxDepth"], c.maxDepth);
  }
  // Without an active instance, the first in the platform's order.
  control(R"({"cmd":"frontmost","pid":901})");
  // The world lists 812 before 900, so 812 is now the answer to the same scope that gave 900 in
  // the table above.
  EXPECT_EQ(
      ok(handleSnapshot, json::parse(R"({"scope":{"type":"app","appBundleId":"com.example.doc"}})"))["scope"]["appPid"],
      812);
}

// The checks build on one another: first failures with everything available, then no frontmost
// application, and last no permission either.
TEST_F(Snapshot, Failures) {
  struct Case {
    const char* params;
    const char* code;
    const char* message;
  };
  // 4294968108 is 2^32 + 812, so cutting it to 32 bits would wrongly find the running pid 812, and
  // 18446744073709551615 would turn into -1 as a signed value. Both must be refused by range
  // before any lookup. A limit of zero or less is not replaced by the default but makes the walk
  // itself fail.
  const Case cases[] = {
      {R"({"scope":{"type":"app","processId":4294968108}})", "INVALID_ARGUMENT",
       "snapshot.scope.processId must be at most 2147483647"},
      {R"({"scope":{"type":"window","processId":18446744073709551615}})", "INVALID_ARGUMENT",
       "snapshot.scope.processId must be at most 2147483647"},
      {R"({"scope":{"type":"app","processId":999}})", "NOT_FOUND", "no running application with pid 999"},
      {R"({"scope":{"type":"app","appBundleId":"com.nope"}})", "NOT_FOUND",
       "no running application with bundleId com.nope"},
      {R"({"scope":{"type":"app","processId":812,"maxNodes":0}})", "INTERNAL", "walk AX failed"},
      {R"({"scope":{"type":"app","processId":812,"maxDepth":0}})", "INTERNAL", "walk AX failed"},
      {R"({"scope":{"type":"app","processId":812,"maxNodes":-3}})", "INTERNAL", "walk AX failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(failure(handleSnapshot, json::parse(c.params)), (std::pair<std::string, std::string>{c.code, c.message}));
  }
  // A null pid leaves the desktop without a frontmost application, which the default scope depends
  // on.
  control(R"({"cmd":"frontmost","pid":null})");
  EXPECT_EQ(failure(handleSnapshot).second, "no foreground application");
  control(R"({"cmd":"permissions","accessibility":false})");
  // The three scopes take the three entries: frontmost, pid and bundle identifier. There is still
  // no frontmost application here, yet "null" must now report the permission, which shows that
  // trust is tested before the application is looked up.
  for (const char* params : {"null", R"({"scope":{"type":"app","processId":812}})",
                             R"({"scope":{"type":"app","appBundleId":"com.example.doc"}})"}) {
    EXPECT_EQ(failure(handleSnapshot, json::parse(params)),
              (std::pair<std::string, std::string>{"PERMISSION_DENIED", std::string(kAxTrustRequired)}));
  }
}

// The walk goes depth first and numbers elements as it meets them: win is d1, A is d2 and A1 is
// d3. That makes three, so the walk ends before win's second child B.
TEST_F(Snapshot, StopsAfterTheChildThatReachesMaxNodes) {
  const json doc = ok(handleSnapshot, json::parse(R"({"scope":{"type":"app","processId":812,"maxNodes":3}})"));
  const json& e = doc["elements"];
  ASSERT_EQ(e.size(), 3u) << e;
  EXPECT_EQ(doc["rootElementId"], "d1");
  EXPECT_EQ(e["d1"]["name"], "Doc");
  EXPECT_EQ(e["d1"]["childIds"], json::parse(R"(["d2"])"));  // B is not visited
  EXPECT_FALSE(e["d1"].contains("parentId"));
  EXPECT_EQ(e["d2"]["childIds"], json::parse(R"(["d3"])"));
  // The whole object is compared, so a key without a value, such as childIds or value, must be
  // left out instead of being null or empty.
  EXPECT_EQ(e["d3"], json::parse(R"({"id":"d3","role":"button","states":[],"siblingIndex":0,"parentId":"d2",
                                     "name":"OK","raw":{"mac":{"axRole":"AXButton","axIdentifier":"ok"}}})"));
  // The identifier is empty, so the title stands in for it.
  EXPECT_EQ(doc["frontmostWindowId"], "Doc");
  EXPECT_EQ(doc["frontmostWindowTitle"], "Doc");
  EXPECT_EQ(doc["schemaVersion"], "1.2.0");
  EXPECT_EQ(doc["surface"], "desktop");
  EXPECT_EQ(doc["platform"], "darwin");
  // The capture time differs on each run, so only its type can be checked.
  EXPECT_TRUE(doc["capturedAt"].is_number_integer());
  EXPECT_EQ(doc["scope"], json::parse(R"({"type":"foreground","rootKind":"focusedWindow","entry":"byPid","appPid":812,
                                          "appBundleId":"com.example.doc","appName":"Docs","maxNodes":3,"maxDepth":25})"));

  // With the default limits B is reached after A's subtree and becomes d4. Its siblingIndex is
  // still 1, because that counts the position under win and not the order of the visit.
  const json all = ok(handleSnapshot, json::parse(R"({"scope":{"type":"app","processId":812}})"))["elements"];
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all["d1"]["childIds"], json::parse(R"(["d2","d4"])"));
  EXPECT_EQ(all["d4"]["siblingIndex"], 1);
  EXPECT_EQ(all["d4"]["value"], "hello");
}

// Depth counts from 0 at the root and must stay below maxDepth. With a limit of 2, win at depth 0
// and A and B at depth 1 are kept, while A1 at depth 2 is dropped.
TEST_F(Snapshot, TheDepthLimitStillReadsChildrenButGivesNoChildIds) {
  // The simulator's counter keeps running, so the test compares the difference over one request.
  const std::uint64_t before = sim_->ReadCount("AXChildren");
  const json e =
      ok(handleSnapshot, json::parse(R"({"scope":{"type":"app","processId":812,"maxDepth":2}})"))["elements"];
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e["d2"]["role"], "group");
  EXPECT_FALSE(e["d2"].contains("childIds"));  // A has A1, at depth 2
  EXPECT_EQ(e["d3"]["parentId"], "d1");
  // One read for each of win, A and B. A's children are read although none of them may be added.
  EXPECT_EQ(sim_->ReadCount("AXChildren") - before, 3u);

  // Either limit alone reduces the result to the root, and childIds is then absent, not an empty
  // array.
  for (const char* limits : {R"("maxNodes":1)", R"("maxDepth":1)"}) {
    const json one = ok(handleSnapshot, json::parse(std::string(R"({"scope":{"type":"app","processId":812,)") + limits +
                                                    "}}"))["elements"];
    ASSERT_EQ(one.size(), 1u) << limits;
    EXPECT_FALSE(one["d1"].contains("childIds"));
  }
}

// Without a focused window the main window is the root, and without any window the application
// element itself is.
TEST_F(Snapshot, RootsOtherThanTheFocusedWindow) {
  const json main = ok(handleSnapshot);
  EXPECT_EQ(main["scope"]["rootKind"], "mainWindow");
  // The main window has a non-empty identifier, so that is used here and not the title.
  EXPECT_EQ(main["frontmostWindowId"], "main-id");
  EXPECT_EQ(main["frontmostWindowTitle"], "Main");

  const json app = ok(handleSnapshot, json::parse(R"({"scope":{"type":"app","processId":901}})"));
  EXPECT_EQ(app["scope"]["rootKind"], "application");
  EXPECT_EQ(app["elements"]["d1"]["role"], "unknown");  // AXApplication is no table role
  EXPECT_EQ(app["elements"]["d1"]["name"], "Other");
  // The root is no window, so the two window keys are left out altogether.
  EXPECT_FALSE(app.contains("frontmostWindowId"));
  EXPECT_FALSE(app.contains("frontmostWindowTitle"));
}

// Each child of the window isolates one rule for the keys of a node. The children are leaves and
// are numbered in list order, so "empty" is d2, "label" d3, "none" d4, "secret" d5 and "long" d6.
TEST_F(HandlerTest, SnapshotNodeKeys) {
  // 1000 characters is past the 512 that a text may keep, so this name has to be cut.
  const std::string long_name(1000, 'n');
  load(R"({"apps": [{"pid": 3, "windows": ["w"], "focusedWindow": "w", "elements": {
      "w": {"attrs": {"AXTitle": "W"}, "children": ["empty", "label", "none", "secret", "long"]},
      "empty": {"attrs": {"AXTitle": "", "AXLabel": "unused"}},
      "label": {"attrs": {"AXLabel": "from label", "AXDescription": "d", "AXEnabled": true}},
      "none": {},
      "secret": {"attrs": {"AXRole": "AXTextField", "AXSubrole": "AXSecureTextField", "AXValue": "pw",
                           "AXSelectedText": "sel", "AXSelectedTextRange": {"range": [1, 2]},
                           "AXPosition": {"point": [10, 20.5]}, "AXSize": {"size": [100, 30]}}},
      "long": {"attrs": {"AXTitle": ")" +
       long_name + R"(", "AXIdentifier": "L"}}}}]})");
  // Taken before the request so that the difference below counts this snapshot's reads alone.
  const std::uint64_t labels = sim_->ReadCount("AXLabel");
  const json e = ok(handleSnapshot, json::parse(R"({"scope":{"type":"app","processId":3}})"))["elements"];
  // "" from AXTitle is a name, and then AXLabel is not read: only the
  // three without a title ("label", "none", "secret") read it.
  EXPECT_EQ(e["d2"]["name"], "");
  EXPECT_EQ(sim_->ReadCount("AXLabel") - labels, 3u);
  EXPECT_EQ(e["d3"]["name"], "from label");
  EXPECT_EQ(e["d3"]["description"], "d");
  EXPECT_EQ(e["d3"]["states"], json::parse(R"(["enabled"])"));
  // An element without attributes keeps just these five keys. The states array stays even when
  // empty, while name and raw disappear.
  EXPECT_EQ(e["d4"], json::parse(R"({"id":"d4","role":"unknown","states":[],"siblingIndex":2,"parentId":"d1"})"));
  // The secure flag comes from the subrole; the role stays the plain one for AXTextField.
  EXPECT_EQ(e["d5"]["isSecureField"], true);
  EXPECT_EQ(e["d5"]["role"], "textbox");
  EXPECT_EQ(e["d5"]["value"], "pw");
  EXPECT_EQ(e["d5"]["raw"], json::parse(R"({"mac":{"axRole":"AXTextField","axSubrole":"AXSecureTextField",
                                                   "selectedText":"sel","selectedTextRange":{"location":1,"length":2}}})"));
  // The text is compared because json treats 10 and 10.0 as equal. Only the dump shows that the
  // integers of the world come out as floating-point numbers.
  EXPECT_EQ(e["d5"]["bounds"].dump(), R"({"h":30.0,"w":100.0,"x":10.0,"y":20.5})");
  // The first 512 characters are kept, and the suffix gives the length before the cut.
  EXPECT_EQ(e["d6"]["name"], std::string(512, 'n') + "... (truncated, total=1000 chars)");
  EXPECT_EQ(e["d6"]["raw"], json::parse(R"({"mac":{"axIdentifier":"L"}})"));
}

// Runs `fn` on a thread with a small stack, as a recursion would exhaust it.
void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 512 KiB is far below what a main thread usually has, so a walk that used one stack frame for
  // each level would overflow it quickly.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a lambda without captures converts to.
  // The std::function therefore travels through the void pointer.
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // ASSERT_EQ returns from the enclosing function when it fails, which is allowed only in a
  // function returning void.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  // The thread uses fn, a parameter of this function, through its address, so it must end before
  // this function returns. The join also makes what the thread wrote visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The walk does not recognise elements it has seen, so x and y alternate without end as d2, d3, d4
// and so on. Only maxNodes stops it, and the result is one chain as deep as the limit.
TEST_F(HandlerTest, ACyclicTreeWithLargeLimitsCostsNoStack) {
  // x lists y, and y's AXChildren points back up at x.
  load(R"({"apps": [{"pid": 5, "windows": ["w"], "focusedWindow": "w", "elements": {
      "w": {"children": ["x"]}, "x": {"children": ["y"]},
      "y": {"attrs": {"AXChildren": [{"element": "x"}]}}}}]})");
  // Spread over a stack of 512 KiB, 30000 nested levels would leave about 17 bytes for each, too
  // little for any real call frame.
  constexpr int kNodes = 30000;
  // Declared outside the thread so that the result outlives it and can be checked here after the
  // join.
  json doc;
  onSmallStack([&] {
    doc = ok(handleSnapshot,
             json{{"scope", {{"type", "app"}, {"processId", 5}, {"maxNodes", kNodes}, {"maxDepth", 1000000000}}}});
  });
  const json& e = doc["elements"];
  ASSERT_EQ(e.size(), static_cast<std::size_t>(kNodes));
  // Starts at 2 because d1 is the root and has no parentId. ASSERT stops at the first broken link,
  // where EXPECT could report thousands.
  for (int i = 2; i <= kNodes; i++) {
    const json& node = e["d" + std::to_string(i)];
    ASSERT_EQ(node["parentId"], "d" + std::to_string(i - 1));
    // The last node is the one that used up maxNodes, so its children were not added and it has no
    // childIds.
    ASSERT_EQ(node.contains("childIds"), i < kNodes);
  }
}

// The hit rectangles map points to elements. "orphan" names pane as its parent, but pane does not
// list it, and reading the parent of "lost" gives an error. The last rectangle is a band from y
// 1000 to 1010 that reaches from -3e38 to 3e38, close to the limits of single precision.
constexpr const char* kPoints =
    R"({"apps": [{"pid": 812, "bundleId": "com.example.doc", "name": "Docs", "windows": ["win"],
  "elements": {
    "win": {"attrs": {"AXRole": "AXWindow"}, "children": ["pane"]},
    "pane": {"attrs": {"AXRole": "AXGroup"}, "children": ["other", "btn"]},
    "other": {},
    "btn": {"attrs": {"AXRole": "AXButton", "AXTitle": "Go"}, "children": ["icon"]},
    "icon": {},
    "orphan": {"attrs": {"AXParent": {"element": "pane"}}},
    "lost": {"attrs": {"AXParent": {"error": -25212}}}}}],
  "hits": [{"rect": [100, 100, 50, 50], "pid": 812, "element": "btn"},
           {"rect": [0, 0, 10, 10], "pid": 812, "element": "orphan"},
           {"rect": [20, 0, 10, 10], "pid": 812, "element": "lost"},
           {"rect": [-3e38, 1000, 6e38, 10], "pid": 812, "element": "icon"}]})";

// The fixture for point lookups in the world above.
class ElementAtPoint : public HandlerTest {
 protected:
  void SetUp() override { load(kPoints); }
  // A null ancestors value leaves includeAncestors out of the request altogether, so a test can
  // tell "not asked" from "asked for 0".
  json at(double x, double y, json ancestors = nullptr) {
    json params = {{"x", x}, {"y", y}};
    if (!ancestors.is_null()) params["includeAncestors"] = ancestors;
    return ok(handleGetElementAtPoint, params);
  }
};

// The point 120,120 lies in the button's rectangle, which covers 100 to 150 both ways. "other"
// comes before the button in pane, hence its siblingIndex of 1.
TEST_F(ElementAtPoint, TheElementItsAncestorsAndItsApplication) {
  const json r = at(120, 120, 10);
  EXPECT_EQ(r["element"], json::parse(R"({"id":"d1","role":"button","states":[],"siblingIndex":1,"name":"Go",
                                          "raw":{"mac":{"axRole":"AXButton"}}})"));  // no childIds though it has one
  ASSERT_EQ(r["ancestors"].size(), 3u);  // pane, win, and the application, whose parent is unreadable
  EXPECT_EQ(r["ancestors"][0]["role"], "group");
  EXPECT_EQ(r["ancestors"][0]["siblingIndex"], 0);
  EXPECT_EQ(r["ancestors"][1]["role"], "window");
  // The window's position is counted among the children of the application.
  EXPECT_EQ(r["ancestors"][1]["siblingIndex"], 0);
  EXPECT_EQ(r["ancestors"][2]["name"], "Docs");
  // An index needs a readable parent that lists the element, and the application has none.
  EXPECT_FALSE(r["ancestors"][2].contains("siblingIndex"));
  for (const json& n : r["ancestors"]) {
    // Each node is built by itself, so all of them carry the id d1. The ids cannot tell the
    // element from its ancestors, and links between nodes are left out.
    EXPECT_EQ(n["id"], "d1");
    EXPECT_FALSE(n.contains("parentId") || n.contains("childIds"));
  }
  EXPECT_EQ(r["pid"], 812);
  EXPECT_EQ(r["bundleId"], "com.example.doc");
  EXPECT_EQ(r["appName"], "Docs");
  // An integer and a double name the same point.
  EXPECT_EQ(ok(handleGetElementAtPoint, json::parse(R"({"x":100,"y":100})"))["element"],
            ok(handleGetElementAtPoint, json::parse(R"({"x":100.0,"y":100.0})"))["element"]);
}

TEST_F(ElementAtPoint, AncestorCountIsClampedAndIntegral) {
  struct Case {
    json wanted;
    std::size_t count;
  };
  // Negative numbers, strings and fractions count as 0, while 2.0 is whole and counts as 2. Asking
  // for 100 gives the three that exist.
  const Case cases[] = {{nullptr, 0}, {0, 0}, {-5, 0}, {"3", 0}, {1.5, 0}, {1, 1}, {2.0, 2}, {100, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted.dump());
    const json r = at(120, 120, c.wanted);
    // At 0 the key is absent, not an empty array. The test for it must come first, since reading a
    // missing key of a const json is undefined.
    EXPECT_EQ(r.contains("ancestors") ? r["ancestors"].size() : 0u, c.count);
    EXPECT_EQ(r.contains("ancestors"), c.count > 0);
  }
}

// Above deep39 stand 39 deep elements, the window and the application, 41 ancestors in all. A
// request for 100 is thus stopped by the cap of 32 and not by the end of the chain.
TEST_F(ElementAtPoint, AChainLongerThan32StopsAt32) {
  json world = json::parse(kPoints);
  json& elements = world["apps"][0]["elements"];
  elements["win"]["children"].push_back("deep0");
  for (int i = 0; i < 40; i++) {
    elements["deep" + std::to_string(i)] = {{"children", json::array()}};
    if (i > 0) elements["deep" + std::to_string(i - 1)]["children"].push_back("deep" + std::to_string(i));
  }
  // Replaces the hit list, so the point 5,5 now gives deep39 where it gave "orphan" before.
  world["hits"] = {{{"rect", {0, 0, 10, 10}}, {"pid", 812}, {"element", "deep39"}}};
  load(world.dump());
  EXPECT_EQ(at(5, 5, 100)["ancestors"].size(), 32u);
}

TEST_F(ElementAtPoint, UnknownPositionsLoseTheirSiblingIndex) {
  // The parent itself can be read, so it still appears as an ancestor even though the position
  // under it is unknown.
  const json orphan = at(5, 5, 1);  // its parent does not list it
  EXPECT_FALSE(orphan["element"].contains("siblingIndex"));
  EXPECT_EQ(orphan["ancestors"][0]["role"], "group");
  // Five ancestors are asked for, but the climb ends at the first parent that cannot be read,
  // which leaves no key at all.
  const json lost = at(25, 5, 5);  // its parent cannot be read
  EXPECT_FALSE(lost["element"].contains("siblingIndex"));
  EXPECT_FALSE(lost.contains("ancestors"));
}

// 1e39 is above the largest single-precision value, about 3.4e38, and must find nothing. The last
// line hits the band at the same y, which proves that the nulls come from x and not from a gap in
// the world.
TEST_F(ElementAtPoint, NothingThereOrBeyondSinglePrecision) {
  EXPECT_EQ(at(500, 500), json::parse(R"({"element":null})"));
  EXPECT_EQ(at(1e39, 1005), json::parse(R"({"element":null})"));
  EXPECT_EQ(at(-1e39, 1005), json::parse(R"({"element":null})"));
  EXPECT_EQ(at(0, 1005)["element"]["id"], "d1");
}

TEST_F(ElementAtPoint, Failures) {
  // A missing, non-numeric or null coordinate and missing parameters all give the same message.
  for (const char* params : {R"({"y":1})", R"({"x":"100","y":100})", R"({"x":100,"y":null})", "null"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(failure(handleGetElementAtPoint, json::parse(params)),
              (std::pair<std::string, std::string>{"INVALID_ARGUMENT", "getElementAtPoint.x/y required (number)"}));
  }
  control(R"({"cmd":"permissions","accessibility":false})");
  // The parameters are missing too, so this also shows that trust is tested first.
  EXPECT_EQ(failure(handleGetElementAtPoint).first, "PERMISSION_DENIED");
}

// One title spells é as a single code point and the other as e with a combining accent. Pid 900
// does not respond, so its window must not show up, and w3 has no title.
constexpr const char* kWindows = R"({"apps": [
  {"pid": 812, "windows": ["w1", "w2", "w3"], "elements": {
     "w1": {"attrs": {"AXTitle": "Caf\u00e9"}}, "w2": {"attrs": {"AXTitle": "Report"}}, "w3": {}}},
  {"pid": 900, "unresponsive": true, "windows": ["x"], "elements": {"x": {"attrs": {"AXTitle": "Hidden"}}}},
  {"pid": 4000, "windows": ["c"], "elements": {"c": {"attrs": {"AXTitle": "Cafe\u0301 Society"}}}}]})";

class FindWindow : public HandlerTest {
 protected:
  void SetUp() override { load(kWindows); }
  // The snapshot ids in the order of the result, each made of the pid and the window's index
  // within its application.
  std::vector<std::string> ids(const json& params) {
    std::vector<std::string> out;
    // The result is kept in a variable because a loop directly over ok(...)["refs"] would refer
    // into a temporary that may already be destroyed.
    const json result = ok(handleFindWindow, params);
    for (const json& ref : result["refs"]) out.push_back(ref["snapshotId"]);
    return out;
  }
};

TEST_F(FindWindow, FiltersByTitleAndProcessId) {
  using V = std::vector<std::string>;
  struct Case {
    const char* params;
    V refs;
  };
  // The title is a case-sensitive search for whole characters within the window's title, and both
  // filters must hold when both are given. A value of the wrong type drops its filter and lists
  // everything, while a pid of the right type that matches nothing gives an empty list: 4294968108
  // must not wrap to 812.
  const Case cases[] = {
      {"null", {"win-812-0", "win-812-1", "win-812-2", "win-4000-0"}},
      {R"({"title":"Caf\u00e9"})", {"win-812-0", "win-4000-0"}},   // composed
      {R"({"title":"Cafe\u0301"})", {"win-812-0", "win-4000-0"}},  // decomposed
      {R"({"title":"Cafe"})", {}},                                 // would end inside a cluster
      {R"({"title":"caf\u00e9"})", {}},
      {R"({"title":""})", {}},
      {R"({"title":"Report"})", {"win-812-1"}},  // the index counts the dropped window
      {R"({"title":7})", {"win-812-0", "win-812-1", "win-812-2", "win-4000-0"}},
      {R"({"processId":812})", {"win-812-0", "win-812-1", "win-812-2"}},
      {R"({"processId":4294968108})", {}},
      {R"({"processId":18446744073709551615})", {}},
      {R"({"processId":0})", {}},
      {R"({"processId":-1})", {}},
      {R"({"processId":"812"})", {"win-812-0", "win-812-1", "win-812-2", "win-4000-0"}},
      {R"({"processId":4000,"title":"Society"})", {"win-4000-0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(ids(json::parse(c.params)), c.refs);
  }
  // Both the id and the native handle keep the window's index in the application, 1, even though
  // this is the only match.
  EXPECT_EQ(ok(handleFindWindow, json::parse(R"({"title":"Report"})"))["refs"][0],
            json::parse(R"({"schemaVersion":"1.2.0","driverId":"macos-ax","snapshotId":"win-812-1","elementId":"d1",
                            "nativeHandle":{"pid":812,"windowIndex":1}})"));
}

// Unlike the snapshot, a missing permission is no failure here.
TEST_F(FindWindow, WithoutTrustTheListIsEmpty) {
  control(R"({"cmd":"permissions","accessibility":false})");
  EXPECT_EQ(ok(handleFindWindow), json::parse(R"({"refs":[]})"));
}

// From the application, path index 0 is the window, whose children are save 0, fld 1 and bar 2.
// The "writes" and "actions" entries give the error codes with which fld refuses focus and t2
// refuses a press.
constexpr const char* kActions = R"({"apps": [{"pid": 812, "windows": ["w"], "elements": {
  "w": {"attrs": {"AXRole": "AXWindow", "AXTitle": "Doc"}, "children": ["save", "fld", "bar"]},
  "save": {"attrs": {"AXRole": "AXButton", "AXTitle": "Save", "AXIdentifier": "save-btn"}},
  "fld": {"attrs": {"AXRole": "AXTextField"}, "writes": {"AXFocused": -25205}},
  "bar": {"attrs": {"AXRole": "AXToolbar"}, "children": ["t0", "t1", "t2"]},
  "t0": {}, "t1": {"attrs": {"AXIdentifier": "t1"}},
  "t2": {"attrs": {"AXRole": "AXButton", "AXTitle": "Caf\u00e9"}, "actions": {"AXPress": -25200}}}}]})";

class AxAction : public HandlerTest {
 protected:
  void SetUp() override { load(kActions); }
  // Runs one action and returns the result without its duration, which varies from run to run. Its
  // type is checked first, so the rest can be compared exactly.
  json act(const json& handle, const json& action) {
    json r = ok(handleAxAction, {{"ref", {{"nativeHandle", handle}}}, {"action", action}});
    EXPECT_TRUE(r["durationMs"].is_number_integer()) << r;
    r.erase("durationMs");
    return r;
  }
  // The element each logged action went to.
  std::vector<std::string> acted() const {
    std::vector<std::string> out;
    for (const json& e : logOf("action"))
      out.push_back(e["element"].get<std::string>() + ":" + e["action"].get<std::string>());
    return out;
  }
};

// The lookup goes by identifier, then by role and title together, then by path. The element is
// found before the action name is judged, so an unknown action on an unknown element reports the
// element.
TEST_F(AxAction, FindsTheElementByIdentifierRoleAndTitleOrPath) {
  struct Case {
    const char* handle;
    const char* action;
    const char* result;
    const char* logged;  // "" when nothing is performed
  };
  // In a path, whole numbers in strings count, fractions are cut towards zero and the rest is
  // skipped. So [0,"2","x",1.7,true,null] walks 0, 2, 1 to t1, and [0,1e300,"+2",-0.5] walks 0, 2,
  // 0 to t0. The path [0,3] fails because the window has only children 0 to 2, and an empty path
  // finds nothing. A pid of 812.9 is cut to 812 in the same way.
  const Case cases[] = {
      {R"({"pid":812,"axId":"save-btn"})", "press", R"({"success":true,"driverDetail":{"axAction":"AXPress"}})",
       "save:AXPress"},
      {R"({"pid":812.9,"axId":"save-btn"})", "invoke", R"({"success":true,"driverDetail":{"axAction":"AXPress"}})",
       "save:AXPress"},
      {R"({"pid":812,"axId":"save-btn"})", "toggle", R"({"success":true,"driverDetail":{"axAction":"AXPress"}})",
       "save:AXPress"},
      {R"({"pid":812,"axId":"save-btn"})", "showMenu", R"({"success":true,"driverDetail":{"axAction":"AXShowMenu"}})",
       "save:AXShowMenu"},
      {R"({"pid":812,"axId":"save-btn"})", "cancel", R"({"success":true,"driverDetail":{"axAction":"AXCancel"}})",
       "save:AXCancel"},
      // An unknown identifier falls back to role and title...
      {R"({"pid":812,"axId":"zzz","axRole":"AXButton","axTitle":"Save"})", "press",
       R"({"success":true,"driverDetail":{"axAction":"AXPress"}})", "save:AXPress"},
      // ...compared under canonical equivalence; this one refuses the press.
      {R"({"pid":812,"axRole":"AXButton","axTitle":"Cafe\u0301"})", "press",
       R"({"success":false,"fallbackReason":"native-error","driverDetail":{"axAction":"AXPress","axError":-25200}})",
       "t2:AXPress"},
      // With the role alone that search is skipped and the path is walked.
      {R"({"pid":812,"axId":"zzz","axRole":"AXButton","axPath":[0,0]})", "press",
       R"({"success":true,"driverDetail":{"axAction":"AXPress"}})", "save:AXPress"},
      {R"({"pid":812,"axPath":[0,"2","x",1.7,true,null]})", "press",
       R"({"success":true,"driverDetail":{"axAction":"AXPress"}})", "t1:AXPress"},
      {R"({"pid":812,"axPath":[0,1e300,"+2",-0.5]})", "press",
       R"({"success":true,"driverDetail":{"axAction":"AXPress"}})", "t0:AXPress"},
      {R"({"pid":812,"axPath":[0,3]})", "press",
       R"({"success":false,"fallbackReason":"element-not-found","driverDetail":{"pid":812,"axId":"","axRole":"","axTitle":""}})",
       ""},
      {R"({"pid":812,"axId":"nope","axPath":[]})", "press",
       R"({"success":false,"fallbackReason":"element-not-found","driverDetail":{"pid":812,"axId":"nope","axRole":"","axTitle":""}})",
       ""},
      {R"({"pid":812,"axId":"save-btn"})", "Press", R"({"success":false,"fallbackReason":"unsupported-action"})", ""},
      {R"({"pid":812,"axId":"nope"})", "Press",
       R"({"success":false,"fallbackReason":"element-not-found","driverDetail":{"pid":812,"axId":"nope","axRole":"","axTitle":""}})",
       ""},
      {R"({"pid":4321,"axPath":[0]})", "press",
       R"({"success":false,"fallbackReason":"element-not-found","driverDetail":{"pid":4321,"axId":"","axRole":"","axTitle":""}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.handle) + " " + c.action);
    // The world is loaded once for the whole table, so the log grows from case to case and only
    // its growth is checked.
    const std::size_t before = acted().size();
    EXPECT_EQ(act(json::parse(c.handle), c.action), json::parse(c.result));
    const std::vector<std::string> now = acted();
    if (*c.logged == '\0') {
      EXPECT_EQ(now.size(), before);
    } else {
      // An ASSERT, because back() on an empty vector would be undefined.
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back(), c.logged);
    }
  }
}

// Focus writes an attribute instead of performing an action, so its detail holds axError and no
// axAction, and fallbackReason is present as null on success.
TEST_F(AxAction, FocusSetsAXFocused) {
  EXPECT_EQ(act(json::parse(R"({"pid":812,"axId":"save-btn"})"), "focus"),
            json::parse(R"({"success":true,"fallbackReason":null,"driverDetail":{"axError":0}})"));
  // The role comes without a title, so the path decides: child 1 of the window is fld, which
  // refuses the write.
  EXPECT_EQ(act(json::parse(R"({"pid":812,"axRole":"AXTextField","axPath":[0,1]})"), "focus"),
            json::parse(R"({"success":false,"fallbackReason":"native-error","driverDetail":{"axError":-25205}})"));
  const std::vector<json> writes = logOf("write");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["element"], "save");
  EXPECT_EQ(writes[0]["attribute"], "AXFocused");
  EXPECT_EQ(writes[0]["value"], true);
  EXPECT_EQ(writes[1]["result"], -25205);
}

TEST_F(AxAction, MissingNativeHandles) {
  // 2147483648 is one past the largest 32-bit pid. A number in a string does not count here,
  // although it does within a path.
  for (const char* handle : {R"({"axId":"save-btn"})", R"({"pid":0})", R"({"pid":-1})", R"({"pid":"123"})",
                             R"({"pid":2147483648})", R"({"pid":1e300})", R"({"pid":true})", R"(7)"}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(act(json::parse(handle), "press"),
              json::parse(R"({"success":false,"fallbackReason":"missing-native-handle"})"));
  }
  // The fraction is cut before the range is judged, so this becomes 2147483647 and passes. The
  // request then fails later, at the lookup, whose detail repeats the pid.
  EXPECT_EQ(act(json::parse(R"({"pid":2147483647.5,"axPath":[0]})"), "press")["driverDetail"]["pid"], 2147483647);
}

TEST_F(AxAction, OnlyAMissingRefOrActionIsAnError) {
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(failure(handleAxAction), (E{"INVALID_ARGUMENT", "axAction.ref required"}));
  EXPECT_EQ(failure(handleAxAction, json::parse(R"({"action":"press"})")),
            (E{"INVALID_ARGUMENT", "axAction.ref required"}));
  EXPECT_EQ(failure(handleAxAction, json::parse(R"({"ref":"r","action":"press"})")),
            (E{"INVALID_ARGUMENT", "axAction.ref required"}));
  // An empty ref object is enough to pass the ref check, so the action is the next thing missed.
  EXPECT_EQ(failure(handleAxAction, json::parse(R"({"ref":{}})")), (E{"INVALID_ARGUMENT", "axAction.action required"}));
  EXPECT_EQ(failure(handleAxAction, json::parse(R"({"ref":{},"action":5})")),
            (E{"INVALID_ARGUMENT", "axAction.action required"}));
  control(R"({"cmd":"permissions","accessibility":false})");
  // Ref and action are both missing, yet the answer is a normal result with a reason: trust is
  // tested before the parameters and its absence is no error.
  json r = ok(handleAxAction);
  r.erase("durationMs");
  EXPECT_EQ(r, json::parse(R"({"success":false,"fallbackReason":"permission-denied"})"));
}

// The limit belongs to the searches by identifier and by role and title, and must not apply to a
// walk along a path.
TEST_F(HandlerTest, AxActionSearchesExamineAtMost5000Elements) {
  // app, w, then k0...: k4997 is the 5000th element examined.
  json world = json::parse(R"({"apps":[{"pid":9,"windows":["w"],"elements":{"w":{"children":[]}}}]})");
  json& elements = world["apps"][0]["elements"];
  for (int i = 0; i < 5000; i++) {
    const std::string id = "k" + std::to_string(i);
    elements["w"]["children"].push_back(id);
    elements[id] = {{"attrs", {{"AXIdentifier", id}, {"AXRole", "AXCell"}, {"AXTitle", id}}}};
  }
  load(world.dump());
  // A successful press has no fallbackReason, which reads as "none" here.
  const auto reason = [&](const json& handle) {
    const json r = ok(handleAxAction, {{"ref", {{"nativeHandle", handle}}}, {"action", "press"}});
    return r.value("fallbackReason", std::string("none"));
  };
  EXPECT_EQ(reason({{"pid", 9}, {"axId", "k4997"}}), "none");
  // k4998 would be the 5001st element examined, one too many for either kind of search.
  EXPECT_EQ(reason({{"pid", 9}, {"axId", "k4998"}}), "element-not-found");
  EXPECT_EQ(reason({{"pid", 9}, {"axRole", "AXCell"}, {"axTitle", "k4998"}}), "element-not-found");
  // The identifier search gives up again, but the path leads straight to the same element by its
  // index.
  EXPECT_EQ(reason({{"pid", 9}, {"axId", "k4998"}, {"axPath", {0, 4998}}}), "none");
}

}  // namespace
}  // namespace ostrevel::sidecar
