// "type", "pressKey", "click", "scroll", "drag" and "mouseMove" on the
// simulator: the events posted, their flags, and the pauses between them.
#include "desktop-control/sidecar/input.h"

#include <set>

#include "desktop-control/sidecar/handler_fixture.h"

namespace ostrevel::sidecar {
namespace {

using Failure = std::pair<std::string, std::string>;

// Events of the system's own flags show where a flag was set exactly and
// where it was ORed on.
constexpr const char* kDesk = R"({
  "eventFlags": 256,
  "displays": [{"bounds": [0, 0, 1000, 800]}],
  "cursor": {"x": 0, "y": 0},
  "frontmost": 812,
  "pasteboard": [{"type": "public.png", "base64": "iVBORw0KGgo="},
                 {"type": "NSPasteboardTypeString", "text": "old"},
                 {"type": "com.example.secret", "unreadable": true}],
  "apps": [{"pid": 812, "bundleId": "com.example.doc"}, {"pid": 813}]})";

// Starts each test on the desk above. A test that calls load(kDesk) again begins with an empty
// log, so the trace after it holds the events of one request alone.
class Input : public HandlerTest {
 protected:
  void SetUp() override { load(kDesk); }
  bool pasted() const { return !logOf("pbClear").empty(); }
};

// These helpers build the log entries a test expects. Entries are compared as whole objects, so a
// key too many in the log fails a test just as a missing one does.
json key(const char* kind, int code, std::uint64_t flags) {
  return {{"kind", kind}, {"keyCode", code}, {"flags", flags}};
}
// Typed text goes out on key code 0 with the characters attached, and 256 is the desk's own flag
// value, left unchanged.
json typed(const char* kind, const std::string& text) {
  return {{"kind", kind}, {"keyCode", 0}, {"flags", 256}, {"text", text}};
}
// A clickState of 0 leaves the key out, which then requires that the logged event has none, as for
// moves and drags.
json mouse(const char* kind, double x, double y, std::uint64_t flags, int button = 0, int clickState = 0) {
  json e = {{"kind", kind}, {"x", x}, {"y", y}, {"button", button}, {"flags", flags}};
  if (clickState > 0) e["clickState"] = clickState;
  return e;
}
// The log holds seconds, while the handlers' parameters are in milliseconds: a delay of 6 appears
// as 0.006.
json pause(double seconds) { return {{"sleep", seconds}}; }

TEST_F(HandlerTest, TypeAutoPastesUnlessTheTextIsOneAsciiCharacter) {
  struct Case {
    json params;
    bool paste;
    int written;
  };
  // With a threshold, text of at least that many Characters is pasted, so 1 pastes "a", 2 types
  // it, and 0 pastes even the empty text. Without one, line ends and é are pasted although each is
  // a single Character. An explicit strategy wins over ime: "keyboard" still types under
  // "force-unicode". The count written is in Characters, so "\r\n" counts as 1.
  const Case cases[] = {
      {{{"text", "a"}}, false, 1},
      {{{"text", "ab"}}, true, 2},
      {{{"text", "é"}}, true, 1},
      {{{"text", "\n"}}, true, 1},
      {{{"text", "\r"}}, true, 1},
      {{{"text", "\r\n"}}, true, 1},
      {{{"text", "a"}, {"pasteThreshold", 1}}, true, 1},
      {{{"text", "a"}, {"pasteThreshold", 2}}, false, 1},
      {{{"text", "a"}, {"pasteThreshold", 1.5}}, false, 1},  // not whole: the default
      {{{"text", ""}}, false, 0},
      {{{"text", ""}, {"pasteThreshold", 0}}, true, 0},
      {{{"text", "a"}, {"ime", "force-unicode"}}, true, 1},
      {{{"text", "a"}, {"ime", 7}}, false, 1},  // not a string: "auto"
      {{{"text", "ab\n"}, {"inputStrategy", "keyboard"}}, false, 3},
      {{{"text", "ab"}, {"inputStrategy", "keyboard"}, {"ime", "force-unicode"}}, false, 2},
      {{{"text", "a"}, {"inputStrategy", "paste"}}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // A fresh log for each case, or an earlier paste would count for the later ones.
    load(kDesk);
    EXPECT_EQ(ok(handleType, c.params), json({{"written", c.written}}));
    EXPECT_EQ(!logOf("pbClear").empty(), c.paste);
    // A paste posts one key press, the V of Command-V, whatever the length, while typing posts one
    // for each Character.
    EXPECT_EQ(logOf("keyDown").size(), c.paste ? 1u : static_cast<std::size_t>(c.written));
  }
}

TEST_F(Input, TypingSendsEachCharacterOnKeyCode0WithItsPause) {
  // A delay of 6 is above the minimum of 5 and is used as given. The pause also follows the last
  // Character, and the closing 50 ms come on top of it.
  ok(handleType, {{"text", "ab\n"}, {"inputStrategy", "keyboard"}, {"delay", 6}});
  EXPECT_EQ(trace(), (std::vector<json>{typed("keyDown", "a"), typed("keyUp", "a"), pause(0.006), typed("keyDown", "b"),
                                        typed("keyUp", "b"), pause(0.006), typed("keyDown", "\n"), typed("keyUp", "\n"),
                                        pause(0.006), pause(0.05)}));

  // One Character, two UTF-16 units; a delay that is no whole number is 0,
  // and the pause is at least 5 ms.
  for (json delay : {json(12.5), json(-3), json("20")}) {
    load(kDesk);
    ok(handleType, {{"text", "e\u0301"}, {"inputStrategy", "keyboard"}, {"delay", delay}});
    EXPECT_EQ(trace(),
              (std::vector<json>{typed("keyDown", "e\u0301"), typed("keyUp", "e\u0301"), pause(0.005), pause(0.05)}))
        << delay;
  }
  load(kDesk);
  // The flag is made of two code points, four UTF-16 units, but must go out in one event. Split in
  // two it would arrive as separate letters, so the two Characters here give two key-downs.
  ok(handleType, {{"text", "🇫🇷x"}, {"inputStrategy", "keyboard"}});
  EXPECT_EQ(logOf("keyDown")[0]["text"], "🇫🇷");
  EXPECT_EQ(logOf("keyDown").size(), 2u);
}

// All items are read before the first clear, since clearing would lose them. The one that cannot
// be read is not written back, and the others return in their old order. The 50 ms before the keys
// and the 150 ms after them make up the 200 ms until the restore, which leaves the application
// time to read the pasted text.
TEST_F(Input, APasteRestoresTheReadableItemsInOrder) {
  ok(handleType, {{"text", "ab"}});
  EXPECT_EQ(trace(),
            (std::vector<json>{
                {{"kind", "pbTypes"}, {"types", {"public.png", "NSPasteboardTypeString", "com.example.secret"}}},
                {{"kind", "pbRead"}, {"type", "public.png"}, {"ok", true}},
                {{"kind", "pbRead"}, {"type", "NSPasteboardTypeString"}, {"ok", true}},
                {{"kind", "pbRead"}, {"type", "com.example.secret"}, {"ok", false}},
                {{"kind", "pbClear"}},
                {{"kind", "pbSetString"}, {"text", "ab"}},
                pause(0.05),
                key("keyDown", 9, 0x100000),
                key("keyUp", 9, 0x100000),
                pause(0.15),
                {{"kind", "pbClear"}},
                {{"kind", "pbSetData"}, {"type", "public.png"}, {"base64", "iVBORw0KGgo="}},
                {{"kind", "pbSetData"}, {"type", "NSPasteboardTypeString"}, {"base64", "b2xk"}},
            }));
  // What is back on the pasteboard is read like any other contents.
  EXPECT_EQ(sim_->PasteboardDataForType("public.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  // The old text was put back as raw data and not as a string, so this checks that it still reads
  // the same.
  EXPECT_EQ(sim_->PasteboardDataForType("NSPasteboardTypeString"), "old");
}

// The second clear must happen even with nothing to write back, or the pasted text would stay on
// the pasteboard.
TEST_F(HandlerTest, APasteOnAnEmptyPasteboardLeavesItEmpty) {
  load(R"({})");
  ok(handleType, {{"text", ""}, {"pasteThreshold", 0}});
  EXPECT_EQ(trace(), (std::vector<json>{{{"kind", "pbTypes"}, {"types", json::array()}},
                                        {{"kind", "pbClear"}},
                                        {{"kind", "pbSetString"}, {"text", ""}},
                                        pause(0.05),
                                        key("keyDown", 9, 0x100000),
                                        key("keyUp", 9, 0x100000),
                                        pause(0.15),
                                        {{"kind", "pbClear"}}}));
  EXPECT_EQ(sim_->PasteboardTypes(), std::vector<std::string>{});
}

TEST_F(Input, TypeAndPressKeyFailures) {
  // The row with two bad values shows the order: ime is judged before inputStrategy.
  const struct {
    HandlerFn handler;
    json params;
    Failure failure;
  } cases[] = {
      {handleType, nullptr, {"INVALID_ARGUMENT", "type.text required"}},
      {handleType, {{"text", 5}}, {"INVALID_ARGUMENT", "type.text required"}},
      {handleType,
       {{"text", "a"}, {"ime", "kana"}, {"inputStrategy", "voice"}},
       {"INVALID_ARGUMENT", "type.ime must be 'auto' or 'force-unicode' (got 'kana')"}},
      {handleType,
       {{"text", "a"}, {"inputStrategy", "voice"}},
       {"INVALID_ARGUMENT", "type.inputStrategy must be 'auto', 'keyboard' or 'paste' (got 'voice')"}},
      {handlePressKey, nullptr, {"INVALID_ARGUMENT", "pressKey.key required"}},
      {handlePressKey, {{"key", ""}}, {"INVALID_ARGUMENT", "pressKey.key required"}},
      {handlePressKey, {{"key", 36}}, {"INVALID_ARGUMENT", "pressKey.key required"}},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.handler, c.params), c.failure) << c.params;
  // A refused request must not have touched the keyboard or the pasteboard, so even reading the
  // pasteboard's types would fail here.
  EXPECT_TRUE(log().empty());

  // Trust comes before every parameter.
  control(R"({"cmd":"permissions","accessibility":false})");
  EXPECT_EQ(failure(handleType).first, "PERMISSION_DENIED");
  EXPECT_EQ(failure(handlePressKey).second,
            "pressKey requires Accessibility permission (System Settings → Privacy & Security → Accessibility); "
            "after granting, restart this process.");
}

// The lookup needs no desktop, so these are plain tests without the fixture.
TEST(KeyNames, TheTableAndItsLookup) {
  const auto table = keyNameTable();
  EXPECT_EQ(table.size(), 183u);
  std::set<std::string_view> names;
  for (const KeyName& k : table) {
    // insert reports false for a name seen before; a name listed twice could hide a second,
    // different code.
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    // The lookup lower-cases the name it is given, so a table entry with a capital letter could
    // never be found and would fail here.
    EXPECT_EQ(mapKeyNameToVK(k.name), k.code) << k.name;
  }
  // Case is ignored but spaces are not trimmed: "enter " is unknown, while a single space is a
  // name of its own. The names for the right-hand modifiers give the same codes as the plain
  // modifiers. 0xFFFF is kNoKey.
  const std::pair<const char*, int> cases[] = {
      {"Return", 36},      {"RETURN", 36},       {"numpadenter", 36}, {"ShiftRight", 56}, {"commandright", 55},
      {"optionright", 58}, {"controlright", 59}, {" ", 49},           {"\\", 42},         {"`", 50},
      {"KP9", 92},         {"f17", 64},          {"Page-Down", 121},  {"enter ", 0xFFFF}, {"é", 0xFFFF},
      {"", 0xFFFF},        {"hello", 0xFFFF},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(mapKeyNameToVK(name), code) << name;
}

TEST(Modifiers, FlagsAndKeys) {
  // "CMD" and "super" set the same bit, so three flags come out of five names, and "bogus" adds
  // nothing.
  EXPECT_EQ(mapModifiers({"Shift", "CMD", "bogus", "super", "FN"}), 0x20000u | 0x100000u | 0x800000u);
  EXPECT_EQ(mapModifiers({"ctrl", "control", "opt", "option", "alt", "win"}), 0x40000u | 0x80000u | 0x100000u);
  // fn has a flag but no key to press, which is why a click with fn alone posts no key events.
  EXPECT_FALSE(modifierKeyForInput("fn").has_value());
  EXPECT_FALSE(modifierKeyForInput("windows").has_value());
  // Duplicates are found by key code and not by name: "Control" repeats 59 and "opt" repeats 58.
  // With fn dropped as well, six names leave three keys in their first order.
  const auto keys = modifierKeysForInput({"ctrl", "fn", "Control", "alt", "shift", "opt"});
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].keyCode, 59);
  EXPECT_EQ(keys[1].keyCode, 58);
  EXPECT_EQ(keys[1].flag, 0x80000u);
  EXPECT_EQ(keys[2].keyCode, 56);
}

TEST_F(Input, PressKey) {
  // A key of the table: one press carrying exactly the modifiers' flags.
  EXPECT_EQ(ok(handlePressKey, {{"key", "c"}, {"modifiers", {"CMD", "bogus"}}}),
            json::parse(R"({"appliedKey":"c","appliedModifiers":["CMD","bogus"]})"));
  // The flags are exactly Command's, without the desk's 256: a press with modifiers replaces the
  // flags instead of adding to them. The unknown "bogus" is still echoed above.
  EXPECT_EQ(trace(), (std::vector<json>{key("keyDown", 8, 0x100000), key("keyUp", 8, 0x100000)}));

  // Without modifiers the events keep the system's flags.
  load(kDesk);
  // One non-string makes the whole list count as empty, so "cmd" is lost too and the key goes out
  // unmodified.
  EXPECT_EQ(ok(handlePressKey, {{"key", "RETURN"}, {"modifiers", {1, "cmd"}}}),
            json::parse(R"({"appliedKey":"RETURN","appliedModifiers":[]})"));
  EXPECT_EQ(trace(), (std::vector<json>{key("keyDown", 36, 256), key("keyUp", 36, 256)}));

  // An unknown key is typed as text, without its modifiers, yet echoed with them.
  load(kDesk);
  EXPECT_EQ(ok(handlePressKey, {{"key", "Hé"}, {"modifiers", {"shift"}}}),
            json::parse(R"({"appliedKey":"Hé","appliedModifiers":["shift"]})"));
  // "Hé" is two Characters and so two presses on key code 0. Their flags stay at 256, which shows
  // that shift was not applied.
  EXPECT_EQ(trace(), (std::vector<json>{typed("keyDown", "H"), typed("keyUp", "H"), pause(0.005), typed("keyDown", "é"),
                                        typed("keyUp", "é"), pause(0.005), pause(0.05)}));
}

TEST_F(Input, ClickWithModifiersPressesTheKeysAroundThePresses) {
  EXPECT_EQ(ok(handleClick, {{"target", {{"kind", "point"}, {"x", 500}, {"y", 300}}}, {"modifiers", {"shift", "cmd"}}}),
            json::parse(R"({"x":500.0,"y":300.0})"));
  // The cursor moves first and has 40 ms to arrive. The keys then go down in the given order,
  // their flags adding up from 0x20000 to 0x120000, and come up in reverse, each release carrying
  // only what is still held. The mouse events add the flags to their own instead, hence 0x120100.
  EXPECT_EQ(trace(), (std::vector<json>{
                         mouse("mouseMoved", 500, 300, 256),
                         pause(0.04),
                         key("keyDown", 56, 0x20000),
                         key("keyDown", 55, 0x120000),
                         pause(0.05),
                         mouse("leftMouseDown", 500, 300, 0x120100, 0, 1),
                         mouse("leftMouseUp", 500, 300, 0x120100, 0, 1),
                         key("keyUp", 55, 0x20000),
                         key("keyUp", 56, 0),
                     }));
}

TEST_F(Input, ClickPressesButtonsAndPauses) {
  const json at = {{"kind", "point"}, {"x", 10}, {"y", 20}};
  struct Case {
    json params;
    std::vector<json> after;  // the trace after the move and its check
  };
  // The fn case sets a flag without pressing a key, so there is no 50 ms pause either, and "ctrl"
  // with "control" presses one key once. A clickCount of 0 still clicks once, and clickState
  // counts 1, 2, 3 so that the presses read as one multiple click. A delay of 12.7 is cut to 12 ms
  // and falls between any two events but not after the last, and -5.5 means none. Button names are
  // case-sensitive, so "Right" is the left button.
  const Case cases[] = {
      {{{"modifiers", {"fn"}}},
       {mouse("leftMouseDown", 10, 20, 0x800100, 0, 1), mouse("leftMouseUp", 10, 20, 0x800100, 0, 1)}},
      {{{"modifiers", {"ctrl", "control"}}},
       {key("keyDown", 59, 0x40000), pause(0.05), mouse("leftMouseDown", 10, 20, 0x40100, 0, 1),
        mouse("leftMouseUp", 10, 20, 0x40100, 0, 1), key("keyUp", 59, 0)}},
      {{{"clickCount", 0}}, {mouse("leftMouseDown", 10, 20, 256, 0, 1), mouse("leftMouseUp", 10, 20, 256, 0, 1)}},
      {{{"clickCount", 3}, {"button", "right"}},
       {mouse("rightMouseDown", 10, 20, 256, 1, 1), mouse("rightMouseUp", 10, 20, 256, 1, 1),
        mouse("rightMouseDown", 10, 20, 256, 1, 2), mouse("rightMouseUp", 10, 20, 256, 1, 2),
        mouse("rightMouseDown", 10, 20, 256, 1, 3), mouse("rightMouseUp", 10, 20, 256, 1, 3)}},
      {{{"clickCount", 2}, {"delay", 12.7}, {"button", "middle"}},
       {mouse("otherMouseDown", 10, 20, 256, 2, 1), pause(0.012), mouse("otherMouseUp", 10, 20, 256, 2, 1),
        pause(0.012), mouse("otherMouseDown", 10, 20, 256, 2, 2), pause(0.012),
        mouse("otherMouseUp", 10, 20, 256, 2, 2)}},
      {{{"delay", -5.5}, {"button", "Right"}},
       {mouse("leftMouseDown", 10, 20, 256, 0, 1), mouse("leftMouseUp", 10, 20, 256, 0, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    load(kDesk);
    json params = c.params;
    params["target"] = at;
    ok(handleClick, params);
    // Each click begins with the same move and 40 ms wait, so the table lists only what follows.
    std::vector<json> expected{mouse("mouseMoved", 10, 20, 256), pause(0.04)};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(trace(), expected);
  }
}

// After the move both handlers read the cursor back, and they judge it differently: a cursor that
// stayed put points to a missing permission, one that arrived elsewhere is an internal error.
TEST_F(HandlerTest, TheClickAndMouseMoveCursorChecks) {
  struct Case {
    const char* cursor;
    HandlerFn handler;
    json target;
    Failure failure;  // none: it passes
  };
  // Click tolerates a larger miss than mouseMove. An offset of 15,-20 passes for click, while 15,0
  // fails mouseMove, which accepts 1.5,-2. For the same reason a cursor frozen at 10,10 still
  // satisfies a click at 25,29.5 but not a move there.
  const Case cases[] = {
      {R"({"x":10,"y":10,"mode":"frozen"})",
       handleClick,
       {{"x", 500}, {"y", 300}},
       {"PERMISSION_DENIED",
        "click did not move cursor to target; check Accessibility/Input Monitoring permission. target=500.0,300.0 "
        "actual=10.0,10.0"}},
      {R"({"x":10,"y":10,"mode":"frozen"})", handleClick, {{"x", 25}, {"y", 29.5}}, {}},
      {R"({"x":10,"y":10,"mode":"frozen"})",
       handleMouseMove,
       {{"x", 25}, {"y", 29.5}},
       {"PERMISSION_DENIED",
        "mouseMove did not change cursor position; check Accessibility/Input Monitoring permission. target=25.0,29.5 "
        "actual=10.0,10.0"}},
      {R"({"offset":[30,0]})",
       handleClick,
       {{"x", 500}, {"y", 300}},
       {"INTERNAL", "click cursor landed at unexpected point. target=500.0,300.0 actual=530.0,300.0"}},
      {R"({"offset":[15,-20]})", handleClick, {{"x", 500}, {"y", 300}}, {}},
      {R"({"offset":[15,0]})",
       handleMouseMove,
       {{"x", 500}, {"y", 300}},
       {"INTERNAL", "mouseMove failed or was blocked. target=500.0,300.0 actual=515.0,300.0"}},
      {R"({"offset":[1.5,-2]})", handleMouseMove, {{"x", 500}, {"y", 300}}, {}},
      {R"({"mode":"unreadable"})",
       handleClick,
       {{"x", 500}, {"y", 300}},
       {"INTERNAL", "click could not read current cursor location"}},
      {R"({"mode":"unreadable"})",
       handleMouseMove,
       {{"x", 500}, {"y", 300}},
       {"INTERNAL", "mouseMove could not read current cursor location"}},
      {"{}",
       handleClick,
       {{"x", 100000}, {"y", 0}},
       {"INVALID_ARGUMENT", "click target is outside all active displays: 100000.0,0.0"}},
      {"{}",
       handleMouseMove,
       {{"x", 1e16}, {"y", -1e-5}},
       {"INVALID_ARGUMENT", "mouseMove target is outside all active displays: 1e+16,-1e-05"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cursor) + " " + c.target.dump());
    // Only the cursor's behaviour differs between the cases, so it is spliced into an otherwise
    // fixed world.
    load(std::string(R"({"displays":[{"bounds":[0,0,1000,800]}],"cursor":)") + c.cursor + "}");
    // Click reads its point from "target" and mouseMove from "point".
    json params = c.handler == handleClick ? json{{"target", c.target}} : json{{"point", c.target}};
    params["target"]["kind"] = "point";
    // An empty code marks a case that must pass.
    if (c.failure.first.empty()) {
      ok(c.handler, params);
    } else {
      EXPECT_EQ(failure(c.handler, params), c.failure);
      // A failed check ends the request before any press.
      EXPECT_TRUE(logOf("leftMouseDown").empty());
    }
    // A target outside the displays and an unreadable cursor are both found before the move, so
    // the cursor must not have been touched. The other failures can be seen only after it.
    if (c.failure.first == "INVALID_ARGUMENT" || c.failure.second.find("could not read") != std::string::npos) {
      EXPECT_TRUE(logOf("mouseMoved").empty());
    }
  }
}

TEST_F(Input, ClickChecksTheFrontmostApplication) {
  const json at = {{"kind", "point"}, {"x", 10}, {"y", 20}};
  // The check runs after the click, so this failure does not mean that nothing happened: a caller
  // that simply repeats the request clicks twice.
  EXPECT_EQ(
      failure(handleClick, {{"target", at}, {"expectedBundleId", "com.example.other"}}),
      (Failure{"FOCUS_DRIFTED",
               "click delivered but frontmost app drifted. expected=com.example.other actual=com.example.doc. "
               "Likely cause: target window was covered by modal/overlay, or the click landed on another window."}));
  EXPECT_EQ(logOf("leftMouseUp").size(), 1u);  // delivered in full first
  // 40 ms for the cursor to arrive, then 50 ms after the click before the frontmost application is
  // read.
  EXPECT_EQ(sleeps(), (std::vector<double>{0.04, 0.05}));

  load(kDesk);
  ok(handleClick, {{"target", at}, {"expectedBundleId", "com.example.doc"}});
  load(kDesk);
  ok(handleClick, {{"target", at}, {"expectedBundleId", ""}});
  EXPECT_EQ(sleeps(), std::vector<double>{0.04});  // no test, no wait

  // An application without a bundle identifier counts as the empty string. That is a mismatch, and
  // the message shows nothing after "actual=".
  control(R"({"cmd":"frontmost","pid":813})");  // no bundle identifier
  EXPECT_TRUE(failure(handleClick, {{"target", at}, {"expectedBundleId", "com.example.doc"}})
                  .second.starts_with("click delivered but frontmost app drifted. expected=com.example.doc actual=. "));
}

TEST_F(Input, ClickParameters) {
  const struct {
    json params;
    Failure failure;
  } cases[] = {
      {nullptr, {"INVALID_ARGUMENT", "click.target required"}},
      {{{"target", {{"x", 1}, {"y", 1}}}}, {"INVALID_ARGUMENT", "click.target required"}},
      {{{"target", {{"kind", 1}}}}, {"INVALID_ARGUMENT", "click.target required"}},
      {{{"target", {{"kind", "ref"}, {"x", 1}, {"y", 1}}}},
       {"NOT_IMPLEMENTED",
        "click by ref not yet implemented in sidecar; driver should resolve ref→point via SnapshotCache and re-issue "
        "with kind=point"}},
      {{{"target", {{"kind", "point"}, {"x", "1"}, {"y", 1}}}},
       {"INVALID_ARGUMENT", "click.target.point.x/y required"}},
      {{{"target", {{"kind", "point"}, {"x", 1}, {"y", 1}}}, {"delay", 1e19}},
       {"INVALID_ARGUMENT", "click.delay must lie within the 64-bit integer range"}},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(handleClick, c.params), c.failure) << c.params;
  // All parameters are judged before the first event, the late delay included, so no case may even
  // move the cursor.
  EXPECT_TRUE(log().empty());
  control(R"({"cmd":"permissions","accessibility":false})");
  EXPECT_EQ(failure(handleClick).first, "PERMISSION_DENIED");
  // Only click tests trust.
  ok(handleScroll, {{"point", {{"x", 1}, {"y", 1}}}});
  ok(handleMouseMove, {{"point", {{"x", 1}, {"y", 1}}}});
}

TEST_F(Input, Scroll) {
  // The vertical wheel count is the negated deltaY, rounded with halves away from zero: 2.5
  // becomes -3. deltaX keeps its sign, and -0.4 rounds to 0. The result echoes the deltas as
  // given, not as rounded.
  EXPECT_EQ(ok(handleScroll, {{"point", {{"x", 5}, {"y", 6}}}, {"deltaX", -0.4}, {"deltaY", 2.5}}),
            json::parse(R"({"x":5.0,"y":6.0,"appliedDeltaX":-0.4,"appliedDeltaY":2.5})"));
  // Without modifiers the scroll event keeps its own flags.
  EXPECT_EQ(trace(), (std::vector<json>{mouse("mouseMoved", 5, 6, 256),
                                        {{"kind", "scrollWheel"}, {"wheel1", -3}, {"wheel2", 0}, {"flags", 256}}}));
  load(kDesk);
  // 2147483648 is one too large for a 32-bit count but fits once negated, so the range must be
  // judged after the sign change. The flags are exactly shift's, without the 256.
  ok(handleScroll,
     {{"point", {{"x", 5}, {"y", 6}}}, {"deltaX", -2.5}, {"deltaY", 2147483648.0}, {"modifiers", {"shift"}}});
  EXPECT_EQ(
      trace({"scrollWheel"}),
      (std::vector<json>{{{"kind", "scrollWheel"}, {"wheel1", -2147483648LL}, {"wheel2", -3}, {"flags", 0x20000}}}));

  // The limits are judged after rounding. A deltaY of 2147483648.6 becomes -2147483649, one below
  // the range, and a deltaX of 2147483647.5 rounds up to 2147483648, one above it.
  const struct {
    json params;
    std::string message;
  } cases[] = {
      {nullptr, "scroll.point.x/y required"},
      {{{"point", {{"x", 5}}}}, "scroll.point.x/y required"},
      {{{"point", {{"x", 5}, {"y", 6}}}, {"deltaY", 2147483648.6}}, "scroll.deltaY must round to a 32-bit wheel count"},
      {{{"point", {{"x", 5}, {"y", 6}}}, {"deltaY", -2147483648.5}},
       "scroll.deltaY must round to a 32-bit wheel count"},
      {{{"point", {{"x", 5}, {"y", 6}}}, {"deltaX", 2147483647.5}}, "scroll.deltaX must round to a 32-bit wheel count"},
      {{{"point", {{"x", 5}, {"y", 6}}}, {"deltaX", -1e300}}, "scroll.deltaX must round to a 32-bit wheel count"},
  };
  load(kDesk);
  for (const auto& c : cases)
    EXPECT_EQ(failure(handleScroll, c.params), (Failure{"INVALID_ARGUMENT", c.message})) << c.params;
  // The deltas are checked before the cursor moves, so a refused scroll leaves it where it was.
  EXPECT_TRUE(log().empty());
}

TEST_F(Input, Drag) {
  const json from = {{"x", 0}, {"y", 0}}, to = {{"x", 100}, {"y", 50}};
  // Zero or negative steps count as one, so the single drag event goes straight to the end and the
  // whole default 300 ms follow it. The modifiers appear only as exact flags on the mouse events;
  // no modifier key is pressed.
  for (json steps : {json(1), json(0), json(-4)}) {
    load(kDesk);
    EXPECT_EQ(ok(handleDrag, {{"from", from}, {"to", to}, {"steps", steps}, {"modifiers", {"alt"}}}),
              json::parse(R"({"fromX":0.0,"fromY":0.0,"toX":100.0,"toY":50.0})"));
    EXPECT_EQ(trace(),
              (std::vector<json>{mouse("leftMouseDown", 0, 0, 0x80000), mouse("leftMouseDragged", 100, 50, 0x80000),
                                 pause(0.3), mouse("leftMouseUp", 100, 50, 0x80000)}))
        << steps;
  }
  // The default 24 steps over 300 ms; a duration that is no whole number is the default.
  load(kDesk);
  ok(handleDrag, {{"from", from}, {"to", to}, {"button", "right"}, {"durationMs", 12.5}});
  const std::vector<json> dragged = logOf("rightMouseDragged");
  ASSERT_EQ(dragged.size(), 24u);
  // Index 11 is step 12 of 24, half way. The expected value is worked out as a fraction first,
  // since doubles are compared exactly here and another order of operations could round
  // differently.
  EXPECT_EQ(dragged[11]["x"], 100.0 * (12.0 / 24.0));
  EXPECT_EQ(dragged[23]["y"], 50.0);
  EXPECT_EQ(dragged[0]["flags"], 256);
  EXPECT_FALSE(dragged[0].contains("clickState"));
  // 300 ms over 24 steps is 12.5 ms each, so the pause must not be rounded to whole milliseconds.
  EXPECT_EQ(sleeps(), std::vector<double>(24, 300.0 / 24 / 1000));

  // Without a duration the steps are still all posted, but with no pause between them, not even
  // one of length zero.
  for (json duration : {json(0), json(-7)}) {
    load(kDesk);
    ok(handleDrag, {{"from", from}, {"to", to}, {"steps", 3}, {"durationMs", duration}});
    EXPECT_EQ(logOf("leftMouseDragged").size(), 3u);
    EXPECT_TRUE(sleeps().empty()) << duration;
  }
  EXPECT_EQ(failure(handleDrag, {{"from", from}}), (Failure{"INVALID_ARGUMENT", "drag.from/to.x/y required"}));
}

TEST_F(Input, MouseMove) {
  // 100 ms: six steps 16 ms apart from the cursor's start, then the check.
  EXPECT_EQ(ok(handleMouseMove, {{"point", {{"x", 600}, {"y", 300}}}, {"durationMs", 100}}),
            json::parse(R"({"x":600.0,"y":300.0})"));
  std::vector<json> expected;
  // 100 / 16 is 6.25, cut to six steps on a straight line from the cursor's start at 0,0. The last
  // step is exactly the target.
  for (int i = 1; i <= 6; i++) {
    expected.push_back(mouse("mouseMoved", 600.0 * i / 6, 300.0 * i / 6, 256));
    expected.push_back(pause(0.016));
  }
  // The wait before the cursor is read back comes in addition to the last step's pause.
  expected.push_back(pause(0.04));
  EXPECT_EQ(trace(), expected);

  load(kDesk);
  // 10 ms is less than one step of 16, but a positive duration still gives one step with its full
  // pause.
  ok(handleMouseMove, {{"point", {{"x", 60}, {"y", 30}}}, {"durationMs", 10}});
  EXPECT_EQ(trace(), (std::vector<json>{mouse("mouseMoved", 60, 30, 256), pause(0.016), pause(0.04)}));
  // Zero, negative and non-numeric durations mean a direct jump, with no step pause and only the
  // wait before the check.
  for (json duration : {json(0), json(-50), json("100")}) {
    load(kDesk);
    ok(handleMouseMove, {{"point", {{"x", 60}, {"y", 30}}}, {"durationMs", duration}});
    EXPECT_EQ(trace(), (std::vector<json>{mouse("mouseMoved", 60, 30, 256), pause(0.04)})) << duration;
  }

  load(kDesk);
  EXPECT_EQ(failure(handleMouseMove, {{"point", {{"x", 60}}}}),
            (Failure{"INVALID_ARGUMENT", "mouseMove.point.x/y required"}));
  // 1.5e20 / 16 is about 9.4e18 steps, just above the 64-bit limit of about 9.2e18. The number is
  // refused before the conversion and, as the empty log shows, before any movement.
  EXPECT_EQ(failure(handleMouseMove, {{"point", {{"x", 60}, {"y", 30}}}, {"durationMs", 1.5e20}}),
            (Failure{"INVALID_ARGUMENT", "mouseMove.durationMs gives more steps than a 64-bit count holds"}));
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace ostrevel::sidecar
