// Starts the built Ostrevel binary over the simulated desktop and talks to
// it through its pipes, as a controlling process does.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop-control/testing/process.h"

namespace ostrevel {
namespace {

using testing::json;
using testing::OstrevelProcess;
using testing::SpawnOptions;
using namespace std::chrono_literals;

// Application 812 is frontmost, and its window holds four elements counting itself: win, A, A1 and
// B. Tests depend on that count for the node limit and on A1's AXIdentifier for the press.
// Application 900 has no windows and serves as the other target for the frontmost command.
constexpr const char* kDocs = R"({
  "frontmost": 812,
  "apps": [{"pid": 812, "bundleId": "com.example.doc", "name": "Docs", "windows": ["win"], "focusedWindow": "win",
            "elements": {
              "win": {"attrs": {"AXRole": "AXWindow", "AXTitle": "Doc"}, "children": ["A", "B"]},
              "A": {"attrs": {"AXRole": "AXGroup"}, "children": ["A1"]},
              "A1": {"attrs": {"AXRole": "AXButton", "AXTitle": "OK", "AXIdentifier": "ok"}},
              "B": {"attrs": {"AXRole": "AXStaticText"}}}},
           {"pid": 900, "name": "Other"}]})";

// Changes only the world, so the log and control channels keep the SpawnOptions defaults that the
// tests rely on.
SpawnOptions withWorld(const char* world) {
  SpawnOptions o;
  o.world = world;
  return o;
}

json snapshotOf812(int maxNodes) { return {{"type", "app"}, {"processId", 812}, {"maxNodes", maxNodes}}; }

TEST(OstrevelProcess, DescribeAnUnknownMethodAndALineWithoutId) {
  // Runs without any of the simulator inputs, so describe has to answer without a world.
  OstrevelProcess p(OSTREVEL_BINARY, {.world = std::nullopt, .log = false, .control = false, .env = {}});
  ASSERT_TRUE(p.started());
  p.Send("{\"id\":\"1\",\"method\":\"describe\"}\n{\"id\":\"2\",\"method\":\"Ping\"}\n{\"id\":7}\n");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  // Exit alone does not mean that the pipes have been drained; the full output can be counted only
  // once both streams have reached their end.
  ASSERT_TRUE(p.WaitForStreamsClosed());
  const auto lines = p.Lines();
  // Three lines went in but only two answers come out: a line with no id has nobody to answer to,
  // so it is reported on standard error instead. The counts below have to follow any change to the
  // advertised methods or capabilities.
  ASSERT_EQ(lines.size(), 2u);
  const json describe = json::parse(lines[0]);
  EXPECT_EQ(describe["id"], "1");
  EXPECT_EQ(describe["result"]["methods"].size(), 22u);
  EXPECT_EQ(describe["result"]["capabilities"].size(), 9u);
  EXPECT_EQ(describe["result"]["platform"], "darwin");
  EXPECT_EQ(json::parse(lines[1])["error"]["message"], "unknown method 'Ping'");
  EXPECT_EQ(p.Stderr(), "[Ostrevel] line missing 'id'\n");
}

TEST(OstrevelProcess, LineFraming) {
  OstrevelProcess p(OSTREVEL_BINARY);
  ASSERT_TRUE(p.started());
  // Far larger than a Linux pipe's default 64 KiB capacity, so neither the request nor its answer
  // can pass through in one piece.
  const std::string huge(300000, 'x');
  p.Send("{\"id\":\"crlf\",\"method\":\"ping\"}\r\n");
  // The byte FF can never occur in UTF-8. The request must still be served, and its id comes back
  // with U+FFFD in that place, which is the "zz\xEF\xBF\xBD" looked up below.
  p.Send("{\"id\":\"zz\xFF\",\"method\":\"ping\"}\n");
  p.Send("{\"id\":\"" + huge + "\",\"method\":\n");  // broken, with a huge id
  p.Send("{\"id\":\"after\",\"method\":\"ping\"}\n");
  // One request in two writes: a line ends at its line feed, not at the end of a read.
  p.Send("{\"id\":\"split\",");
  p.Send("\"method\":\"ping\"}\n");
  p.Send("{\"id\":\"last\",\"method\":\"ping\"}");  // no line feed: used at the end of input
  for (const char* id : {"crlf", "zz\xEF\xBF\xBD", "after", "split"}) {
    auto r = p.Response(id);
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ((*r)["ok"], true);
  }
  // The line is not valid JSON, yet the error must carry the id found in it, or the caller could
  // not tell which request failed.
  auto broken = p.Response(huge);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*broken)["error"]["code"], "PROTOCOL_ERROR");
  // Closed before waiting for "last", because only the end of input completes that unterminated
  // line. Waiting first would get no answer.
  p.CloseStdin();
  EXPECT_TRUE(p.Response("last").has_value());
  EXPECT_EQ(p.Wait(), 0);
  // Responses come in request order: the broken line's error precedes "after".
  const auto lines = p.Lines();
  // Seven writes make six requests, as "split" took two. In order the answers are crlf, zz, the
  // huge id, after, split and last, which puts the broken line at index 2.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(json::parse(lines[2])["id"], huge);
  EXPECT_EQ(json::parse(lines[3])["id"], "after");
}

TEST(OstrevelProcess, TheFirstPingReportsZeroUptimeAndLaterOnesCountFromIt) {
  OstrevelProcess p(OSTREVEL_BINARY);
  // Taken before the first ping, while `elapsed` is read after the second answer, so the interval
  // encloses both pings and is an upper bound for the uptime the second one reports.
  const auto before = std::chrono::steady_clock::now();
  p.Request({{"id", "p1"}, {"method", "ping"}});
  auto first = p.Response("p1");
  ASSERT_TRUE(first.has_value());
  const std::int64_t ts1 = (*first)["result"]["ts"];
  p.Request({{"id", "p2"}, {"method", "ping"}});
  auto second = p.Response("p2");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*first)["result"]["uptimeMs"], 0);
  const std::int64_t up2 = (*second)["result"]["uptimeMs"];
  EXPECT_GE(up2, 0);
  EXPECT_LE(up2, elapsed.count());
  EXPECT_GE((*second)["result"]["ts"].get<std::int64_t>(), ts1);
}

TEST(OstrevelProcess, ABadSimulatorInputEndsTheProgramBeforeStdinIsRead) {
  struct Case {
    const char* name;
    SpawnOptions options;
    const char* reason;
  };
  // Covers the world's content, its file, the log path and the control descriptor. The reason is
  // compared as a prefix, because after "not JSON: " comes the parser's own wording, which the
  // test does not pin down.
  const Case cases[] = {
      {"unknown world member", withWorld(R"({"apps":[],"colour":"red"})"),
       "[Ostrevel] sim: OSTREVEL_SIM_WORLD: world: unknown member \"colour\"\n"},
      {"wrong type", withWorld(R"({"apps":{}})"),
       "[Ostrevel] sim: OSTREVEL_SIM_WORLD: apps: must be an array, not object\n"},
      {"dangling id", withWorld(R"({"apps":[{"pid":1,"windows":["w"]}]})"),
       "[Ostrevel] sim: OSTREVEL_SIM_WORLD: apps[0].windows[0]: no element \"w\"\n"},
      {"not JSON", withWorld("{"), "[Ostrevel] sim: OSTREVEL_SIM_WORLD: not JSON: "},
      {"no world file",
       {.world = std::nullopt, .log = true, .control = true, .env = {{"OSTREVEL_SIM_WORLD", "/nonexistent/w.json"}}},
       "[Ostrevel] sim: OSTREVEL_SIM_WORLD: cannot read /nonexistent/w.json: No such file or directory\n"},
      {"bad log path",
       {.world = std::nullopt, .log = true, .control = true, .env = {{"OSTREVEL_SIM_LOG", "/nonexistent/dir/sim.log"}}},
       "[Ostrevel] sim: OSTREVEL_SIM_LOG: cannot open /nonexistent/dir/sim.log: No such file or directory\n"},
      {"descriptor not a number",
       {.world = std::nullopt, .log = true, .control = true, .env = {{"OSTREVEL_SIM_CONTROL_FD", "three"}}},
       "[Ostrevel] sim: OSTREVEL_SIM_CONTROL_FD: \"three\" is not a descriptor number\n"},
      {"descriptor not open",
       {.world = std::nullopt, .log = true, .control = true, .env = {{"OSTREVEL_SIM_CONTROL_FD", "97"}}},
       "[Ostrevel] sim: OSTREVEL_SIM_CONTROL_FD: descriptor 97 is not open\n"},
      {"standard stream",
       {.world = std::nullopt, .log = true, .control = true, .env = {{"OSTREVEL_SIM_CONTROL_FD", "0"}}},
       "[Ostrevel] sim: OSTREVEL_SIM_CONTROL_FD: 0 is a standard stream\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OstrevelProcess p(OSTREVEL_BINARY, c.options);
    // Waits in the pipe while the program fails. The empty output checked below shows that it was
    // never answered.
    p.Request({{"id", "never"}, {"method", "ping"}});
    EXPECT_EQ(p.Wait(), 2);
    ASSERT_TRUE(p.WaitForStreamsClosed());
    EXPECT_TRUE(p.Lines().empty());
    const std::string err = p.Stderr();
    EXPECT_TRUE(err.starts_with(c.reason)) << err;
    // Exactly one line feed, so a parser message must not spread the report over several lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(OstrevelProcess, SnapshotActionAndAControlSetSeenByTheNextSnapshot) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDocs));
  // The window has four elements and the limit is three, so the document must stop at d3.
  p.Request({{"id", "s1"}, {"method", "snapshot"}, {"params", {{"scope", snapshotOf812(3)}}}});
  auto s1 = p.Response("s1");
  ASSERT_TRUE(s1.has_value());
  const json& doc = (*s1)["result"];
  EXPECT_EQ(doc["scope"]["entry"], "byPid");
  EXPECT_EQ(doc["scope"]["rootKind"], "focusedWindow");
  std::vector<std::string> ids;
  for (const auto& [id, node] : doc["elements"].items()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2", "d3"}));
  EXPECT_EQ(doc["elements"]["d1"]["name"], "Doc");

  // Addresses the button by its AXIdentifier "ok" and not by an id from the snapshot. The log then
  // names it A1, its key in the world, and shows the request's "press" as AXPress.
  p.Request({{"id", "a1"},
             {"method", "axAction"},
             {"params", {{"ref", {{"nativeHandle", {{"pid", 812}, {"axId", "ok"}}}}}, {"action", "press"}}}});
  auto a1 = p.Response("a1");
  ASSERT_TRUE(a1.has_value());
  EXPECT_EQ((*a1)["result"]["success"], true);
  auto action = p.WaitForLog([](const json& e) { return e["kind"] == "action"; });
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ((*action)["element"], "A1");
  EXPECT_EQ((*action)["action"], "AXPress");
  EXPECT_EQ((*action)["result"], 0);

  p.Control(R"({"cmd":"set","pid":812,"element":"win","attribute":"AXTitle","value":"Renamed"})");
  // Control commands and requests travel through separate pipes with no order between them.
  // Waiting for the log entry makes sure that the new title is in place before the second snapshot
  // is asked for.
  ASSERT_TRUE(p.WaitForLog([](const json& e) { return e["kind"] == "control"; }).has_value());
  p.Request({{"id", "s2"}, {"method", "snapshot"}, {"params", {{"scope", snapshotOf812(3)}}}});
  auto s2 = p.Response("s2");
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ((*s2)["result"]["elements"]["d1"]["name"], "Renamed");
  EXPECT_EQ((*s2)["result"]["frontmostWindowTitle"], "Renamed");

  int actions = 0;
  // Adds one for each matching entry; the two snapshots must not have performed any action of
  // their own.
  for (const json& e : p.Log()) actions += e["kind"] == "action";
  EXPECT_EQ(actions, 1);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(OstrevelProcess, ControlFrontmostAndPermissionsAndRefusedCommands) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDocs));
  // Waits for the control entry with sequence number `n`. The six commands of this test are
  // expected to be numbered 1 to 6, so the requests between them must not use up a number. Refused
  // commands are logged and numbered as well, with an "error" member.
  const auto controlled = [&](std::size_t n) {
    return p.WaitForLog([&](const json& e) { return e["kind"] == "control" && e["seq"] == n; }).value_or(json());
  };
  // The snapshot that follows names no scope, so the application it reports shows which one is
  // frontmost. The same probe is used again at the end.
  p.Control(R"({"cmd":"frontmost","pid":900})");
  EXPECT_FALSE(controlled(1).contains("error"));
  p.Request({{"id", "s"}, {"method", "snapshot"}});
  EXPECT_EQ((*p.Response("s"))["result"]["scope"]["appPid"], 900);

  p.Control(R"({"cmd":"permissions","accessibility":false})");
  EXPECT_FALSE(controlled(2).contains("error"));
  // Describe must keep working without the permission, since it is how a caller learns of the
  // denial; the snapshot after it is refused.
  p.Request({{"id", "d"}, {"method", "describe"}});
  EXPECT_EQ((*p.Response("d"))["result"]["permissions"]["accessibility"], "denied");
  p.Request({{"id", "s2"}, {"method", "snapshot"}});
  EXPECT_EQ((*p.Response("s2"))["error"]["code"], "PERMISSION_DENIED");

  // Three ways for a command to be refused: text that does not parse, an unknown pid, and an
  // unknown element in a known application.
  p.Control("no json here");
  EXPECT_TRUE(controlled(3)["error"].get<std::string>().starts_with("not JSON: "));
  p.Control(R"({"cmd":"frontmost","pid":4242})");
  EXPECT_EQ(controlled(4)["error"], "no running application with pid 4242");
  p.Control(R"({"cmd":"set","pid":812,"element":"ghost","attribute":"AXTitle","value":"x"})");
  EXPECT_EQ(controlled(5)["error"], "no element \"ghost\" in pid 812");
  p.Control(R"({"cmd":"permissions","accessibility":true})");
  EXPECT_FALSE(controlled(6).contains("error"));
  p.Request({{"id", "s3"}, {"method", "snapshot"}});
  EXPECT_EQ((*p.Response("s3"))["result"]["scope"]["appPid"], 900);  // the refused frontmost changed nothing
}

TEST(OstrevelProcess, ExitsWithTheControlDescriptorStillOpen) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDocs));
  p.Request({{"id", "p"}, {"method", "ping"}});
  ASSERT_TRUE(p.Response("p").has_value());
  // The end of standard input alone must end the program. If it also waited for the control pipe
  // to close, this test would hang.
  p.CloseStdin();  // the control pipe stays open on our side
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(p.Stderr().empty()) << p.Stderr();
}

TEST(OstrevelProcess, TheLogIsMadeEmptyAtStart) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/ostrevel-log-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/sim.log";
  // Planted before the start, so that a log opened for appending would still contain it.
  std::ofstream(path) << "{\"kind\":\"left over\"}\n";
  SpawnOptions o = withWorld(kDocs);
  o.env["OSTREVEL_SIM_LOG"] = path;
  {
    // The inner block destroys the process object before the log file is read back.
    OstrevelProcess p(OSTREVEL_BINARY, o);
    p.Request({{"id", "p"}, {"method", "ping"}});
    ASSERT_TRUE(p.Response("p").has_value());
    p.Control(R"({"cmd":"frontmost","pid":null})");
    p.CloseControl();
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0);
  }
  std::ifstream in(path);
  std::string line, all;
  while (std::getline(in, line)) all += line + "\n";
  std::filesystem::remove_all(dir);
  // Only what this run wrote, if the control line was read before the exit.
  EXPECT_EQ(all.find("left over"), std::string::npos) << all;
  if (!all.empty()) {
    // Numbering starts again at 1, so a first entry with any other number would not belong to the
    // start of this run.
    EXPECT_EQ(json::parse(all.substr(0, all.find('\n')))["seq"], 1);
  }
}

// The log entries of the given kinds, in order.
std::vector<json> entriesOf(const std::vector<json>& log, std::initializer_list<std::string_view> kinds) {
  std::vector<json> out;
  for (const json& e : log) {
    for (std::string_view k : kinds) {
      if (e["kind"] == k) out.push_back(e);
    }
  }
  return out;
}

// Log times are in microseconds: the 200 ms checked below is 200000.
std::int64_t us(const json& entry) { return entry["us"].get<std::int64_t>(); }

// Each part serves particular tests: the 1000 by 800 display clips the screenshot, the two
// pasteboard entries must survive a paste, only "dont" closes the window, and the application's
// 10500 ms delay passes the 10 s launch limit. "field" is nobody's child but can be reached by its
// id through control commands.
constexpr const char* kDesk = R"({
  "displays": [{"bounds": [0, 0, 1000, 800]}],
  "cursor": {"x": 10, "y": 10},
  "pasteboard": [{"type": "public.png", "base64": "iVBORw0KGgo="}, {"type": "NSPasteboardTypeString", "text": "old"}],
  "apps": [{"pid": 812, "windows": ["w"], "elements": {
    "w": {"attrs": {"AXCloseButton": {"element": "close"}}, "children": ["close", "sheet"]},
    "close": {},
    "sheet": {"attrs": {"AXRole": "AXSheet"}, "children": ["dont"]},
    "dont": {"attrs": {"AXRole": "AXButton", "AXTitle": "Don't Save"}, "closesWindow": true},
    "field": {"attrs": {"AXRole": "AXTextField", "AXValue": "v0"}}}}],
  "launchable": [{"path": "/Applications/Slow.app", "bundleId": "com.example.slow", "pid": 4321, "delayMs": 10500}]})";

TEST(OstrevelProcess, TypeAbPastesAndPutsThePasteboardBack) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDesk));
  p.Request({{"id", "t"}, {"method", "type"}, {"params", {{"text", "ab"}}}});
  auto r = p.Response("t");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["result"], json::parse(R"({"written":2})"));
  const auto log = entriesOf(p.Log(), {"pbClear", "pbSetString", "keyDown", "keyUp", "pbSetData"});
  // The seven entries are clear, set the text, key down, key up, clear again, then one write for
  // each of the two original pasteboard entries.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0]["kind"], "pbClear");
  EXPECT_EQ(log[1]["text"], "ab");
  for (int i : {2, 3}) {
    // Both key events must carry the command flag, 1048576, including the release, or the
    // keystroke would not be a paste.
    EXPECT_EQ(log[i]["keyCode"], 9);
    EXPECT_EQ(log[i]["flags"], 1048576);
  }
  EXPECT_EQ(log[2]["kind"], "keyDown");
  EXPECT_EQ(log[4]["kind"], "pbClear");
  // The old entries go back with their types and in their first order, the image ahead of the
  // text.
  EXPECT_EQ(log[5]["type"], "public.png");
  EXPECT_EQ(log[6]["type"], "NSPasteboardTypeString");
  EXPECT_GE(us(log[4]) - us(log[0]), 200000);  // the text stays on the pasteboard for its 200 ms
}

TEST(OstrevelProcess, ClickWithShiftAndCommand) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDesk));
  p.Request({{"id", "c"},
             {"method", "click"},
             {"params", {{"target", {{"kind", "point"}, {"x", 500}, {"y", 300}}}, {"modifiers", {"shift", "cmd"}}}}});
  auto r = p.Response("c");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["result"], json::parse(R"({"x":500,"y":300})"));
  const auto log = entriesOf(p.Log(), {"mouseMoved", "keyDown", "keyUp", "leftMouseDown", "leftMouseUp"});
  std::vector<std::string> seen;
  for (const json& e : log) {
    // Mouse entries have no key code, so -1 stands in and one string format fits all kinds.
    seen.push_back(e["kind"].get<std::string>() + " " + std::to_string(e.value("keyCode", -1)) + " " +
                   std::to_string(e["flags"].get<std::uint64_t>()));
  }
  // Flags add up as keys go down: shift gives 131072, and command adds 1048576 to make 1179648,
  // which both button events carry. Release runs in reverse, so letting go of command leaves
  // 131072 and letting go of shift leaves 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"mouseMoved -1 0", "keyDown 56 131072", "keyDown 55 1179648",
                                            "leftMouseDown -1 1179648", "leftMouseUp -1 1179648", "keyUp 55 131072",
                                            "keyUp 56 0"}));
  ASSERT_EQ(log.size(), 7u);
  EXPECT_GE(us(log[1]) - us(log[0]), 40000);  // the cursor check's wait
  EXPECT_GE(us(log[3]) - us(log[2]), 50000);  // 50 ms before a press
}

TEST(OstrevelProcess, AFrozenCursorFailsTheClick) {
  // The cursor stays at 10,10 whatever the program posts. The click must notice this by reading
  // the position back, and the error has to name both the wanted and the actual point.
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(R"({"cursor": {"x": 10, "y": 10, "mode": "frozen"}})"));
  p.Request({{"id", "c"}, {"method", "click"}, {"params", {{"target", {{"kind", "point"}, {"x", 500}, {"y", 300}}}}}});
  auto r = p.Response("c");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      (*r)["error"],
      json::parse(
          R"({"code":"PERMISSION_DENIED","message":"click did not move cursor to target; check Accessibility/Input Monitoring permission. target=500.0,300.0 actual=10.0,10.0"})"));
}

TEST(OstrevelProcess, ARegionOfTheScreenAndAGifForOcr) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDesk));
  p.Request({{"id", "s"},
             {"method", "screenshot"},
             {"params", {{"region", {{"x", 100}, {"y", 100}, {"w", 10000}, {"h", 10000}}}}}});
  auto s = p.Response("s");
  ASSERT_TRUE(s.has_value());
  const json& shot = (*s)["result"];
  // The region starts at 100,100 and runs far past the 1000 by 800 display, so it is cut to 1000 -
  // 100 = 900 by 800 - 100 = 700.
  EXPECT_EQ(shot["width"], 900);
  EXPECT_EQ(shot["height"], 700);
  EXPECT_EQ(shot["source"], "display:0+region");
  EXPECT_EQ(shot["devicePixelRatio"], 1.0);
  EXPECT_TRUE(shot["pngBase64"].get<std::string>().starts_with("iVBORw0KGgo"));

  p.Request({{"id", "o"},
             {"method", "ocr"},
             {"params", {{"imagePngBase64", "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"}}}});
  auto o = p.Response("o");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)["error"],
            json::parse(R"({"code":"PROTOCOL_ERROR","message":"ocr: failed to decode imagePngBase64 as PNG/JPEG"})"));
  // Feeds the screenshot back in, so the PNG the program writes has to pass its own decoder.
  // Finding no text is a success with an empty array, not an error.
  p.Request({{"id", "o2"}, {"method", "ocr"}, {"params", {{"imagePngBase64", shot["pngBase64"]}}}});
  auto o2 = p.Response("o2");
  ASSERT_TRUE(o2.has_value());
  EXPECT_EQ((*o2)["result"]["words"], json::array());
  EXPECT_TRUE(p.Stderr().empty()) << p.Stderr();
}

TEST(OstrevelProcess, CloseWindowDiscardsUnsavedChangesThroughTheSheet) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDesk));
  p.Request({{"id", "w"}, {"method", "closeWindow"}, {"params", {{"pid", 812}, {"windowIndex", 0}}}});
  auto r = p.Response("w");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["result"], json::parse(R"({"requested":true,"closed":true})"));
  const auto actions = entriesOf(p.Log(), {"action"});
  // Two presses are needed: the close button alone does not close this window, and the sheet's
  // Don't Save button does. The order matters, as the sheet's button is the answer to the close.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["element"], "close");
  EXPECT_EQ(actions[1]["element"], "dont");
}

// The one test that waits for the product's fixed 10 s limit. The open
// completes at 10.5 s, after the handler has answered: it still writes
// into the outcome the two share.
TEST(OstrevelProcess, LaunchAppTimesOutAfterTenSecondsAndHoldsBackTheNextRequest) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDesk));
  const auto start = std::chrono::steady_clock::now();
  p.Request({{"id", "l"}, {"method", "launchApp"}, {"params", {{"target", "com.example.slow"}}}});
  // Sent at once, while the launch is still pending, to show that requests are handled one at a
  // time and in order.
  p.Request({{"id", "p"}, {"method", "ping"}});
  auto launched = p.Response("l", 60s);
  ASSERT_TRUE(launched.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ((*launched)["error"]["code"], "TIMEOUT");
  EXPECT_EQ((*launched)["error"]["message"],
            "launchApp: NSWorkspace.openApplication did not complete within 10s for target=com.example.slow; first "
            "launch often blocks on a Privacy & Security / Gatekeeper prompt \u2014 please complete it and retry");
  ASSERT_TRUE(p.Response("p").has_value());
  const auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1])["id"], "p");  // answered behind it

  // The launch finishes at 10.5 s, half a second after its timeout was reported. Waiting for it
  // here makes the late completion happen while the process is still alive; the ping after it then
  // proves that it did no harm.
  auto done = p.WaitForLog([](const json& e) { return e["kind"] == "launchDone"; }, 30s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["pid"], 4321);
  p.Request({{"id", "p2"}, {"method", "ping"}});
  EXPECT_TRUE(p.Response("p2").has_value());
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

// Tells events from answers by their "event" member and keeps the order in which they were
// written.
std::vector<json> eventsOf(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const std::string& l : lines) {
    json line = json::parse(l);
    if (line.contains("event")) out.push_back(std::move(line));
  }
  return out;
}

TEST(OstrevelProcess, ATextChangeEventAndTheTeardownAtTheEndOfInput) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDesk));
  p.Request({{"id", "s1"}, {"method", "subscribeTextEvents"}, {"params", {{"pid", 812}}}});
  auto s1 = p.Response("s1");
  ASSERT_TRUE(s1.has_value());
  const std::string id = (*s1)["result"]["subscriptionId"];
  // Setting the value and firing the notification are separate commands. They share one pipe, so
  // the value is in place when the notification arrives.
  p.Control(R"({"cmd":"set","pid":812,"element":"field","attribute":"AXValue","value":"hello"})");
  p.Control(R"({"cmd":"fire","pid":812,"element":"field","notification":"AXValueChanged"})");
  // Two lines are the subscription's answer and one event.
  ASSERT_TRUE(p.WaitForLines(2));
  const auto events = eventsOf(p.Lines());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "ax.text-changed");
  EXPECT_EQ(events[0]["payload"]["subscriptionId"], id);
  // Expected to be empty although the world starts the field at "v0": the first event reports no
  // earlier value.
  EXPECT_EQ(events[0]["payload"]["previousValue"], "");
  EXPECT_EQ(events[0]["payload"]["element"]["value"], "hello");

  // This second subscription, like the first, is left open on purpose, so the end of input has to
  // release both.
  p.Request({{"id", "s2"}, {"method", "subscribeTextEvents"}, {"params", {{"pid", 812}}}});
  ASSERT_TRUE(p.Response("s2").has_value());
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  const auto log = p.Log();
  // Two subscriptions with three notifications each make six. Every one must be removed again with
  // result 0, and each subscription's run loop source as well, hence two.
  EXPECT_EQ(entriesOf(log, {"addNotification"}).size(), 6u);
  const auto removed = entriesOf(log, {"removeNotification"});
  EXPECT_EQ(removed.size(), 6u);
  for (const json& e : removed) EXPECT_EQ(e["result"], 0);
  EXPECT_EQ(entriesOf(log, {"sourceRemove"}).size(), 2u);
}

TEST(OstrevelProcess, LinesStayWholeUnderABurstOfEventsDuringRequests) {
  OstrevelProcess p(OSTREVEL_BINARY, withWorld(kDesk));
  p.Request({{"id", "s"}, {"method", "subscribeTextEvents"}, {"params", {{"pid", 812}}}});
  auto s = p.Response("s");
  ASSERT_TRUE(s.has_value());
  const std::string id = (*s)["result"]["subscriptionId"];
  // Makes every event line over 2000 bytes long, which gives an answer written at the same moment
  // a real chance to land in the middle of one.
  const std::string big(2000, 'v');
  p.Control(R"({"cmd":"set","pid":812,"element":"field","attribute":"AXValue","value":")" + big + "\"}");
  constexpr int kRounds = 300;
  // Events are triggered through the control pipe and pings through standard input, so both kinds
  // of line compete for the one output stream.
  for (int i = 0; i < kRounds; i++) {
    p.Control(R"({"cmd":"fire","pid":812,"element":"field","notification":"AXValueChanged"})");
    p.Request({{"id", "p" + std::to_string(i)}, {"method", "ping"}});
  }
  for (int i = 0; i < kRounds; i++) ASSERT_TRUE(p.Response("p" + std::to_string(i)).has_value()) << i;
  p.Request({{"id", "u"}, {"method", "unsubscribeTextEvents"}, {"params", {{"subscriptionId", id}}}});
  auto u = p.Response("u");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)["result"]["removed"], true);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  ASSERT_TRUE(p.WaitForStreamsClosed());

  // Every line parses, and none follows the unsubscribe's answer.
  const auto lines = p.Lines();
  bool answered = false;
  std::size_t events = 0;
  for (const std::string& l : lines) {
    const json line = json::parse(l);  // throws on a torn line
    if (line.contains("event")) {
      // Once the unsubscribe has been answered, the caller may forget the id, so an event behind
      // that answer would have no owner.
      EXPECT_FALSE(answered);
      EXPECT_EQ(line["payload"]["subscriptionId"], id);
      events++;
    }
    if (line.value("id", "") == "u") answered = true;
  }
  // Each fire yields at most one event. Fewer are allowed, since some fires may not have been
  // handled when the subscription ends.
  EXPECT_LE(events, static_cast<std::size_t>(kRounds));
  // 300 pings, the subscribe and the unsubscribe make 302 answers; whatever else was written must
  // be an event.
  EXPECT_EQ(lines.size(), kRounds + 2 + events);
}

}  // namespace
}  // namespace ostrevel
