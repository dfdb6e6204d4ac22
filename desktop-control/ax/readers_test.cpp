/*
 * Checks the attribute readers against a simulated application, and the text shortening, role map
 * and node numbering without one. The fixture creates a new simulator for each test, so a test may
 * change an element without disturbing the others. Its helpers reach the elements through
 * axChildren itself, so a fault in that reader shows up in all the fixture's tests. Expected
 * values are written out by hand, and a deliberate change of the role table or the truncation note
 * has to be repeated here.
 */
#include "desktop-control/ax/readers.h"

#include <gtest/gtest.h>

#include "desktop-control/base/unicode.h"
#include "desktop-control/sim/simulator.h"

namespace ostrevel::ax {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i++) out += unit;
  return out;
}

TEST(Truncate, CountsGraphemeClustersAndCutsOnTheirBoundaries) {
  // Each of these units takes several bytes, 8, 8 and 3, yet must count as one cluster; a count by
  // bytes or code points would fail the cases below.
  const std::string kFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const std::string kThumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  const std::string kAccented = "e\xCC\x81";
  struct Case {
    std::string unit;
    std::size_t count;
  };
  // Exactly at the limit nothing may change. The 512 single letters pass on their byte length
  // alone, while the others are longer than 512 bytes and have to be counted.
  const Case kept[] = {{"a", 512}, {kThumb, 512}, {kFlag, 512}, {kAccented, 512}, {"\r\n", 512}};
  for (const Case& c : kept) {
    SCOPED_TRACE(c.unit);
    const std::string text = repeat(c.unit, c.count);
    EXPECT_EQ(truncateA11yString(text), text);
  }
  // 513 is the first count that is cut, and 1000 gives a total of four digits in the note.
  const Case cut[] = {{"a", 513},   {"a", 600},       {"a", 1000},  {kThumb, 600},
                      {kFlag, 513}, {kAccented, 600}, {"\r\n", 513}};
  for (const Case& c : cut) {
    SCOPED_TRACE(c.unit + " x" + std::to_string(c.count));
    const std::string out = truncateA11yString(repeat(c.unit, c.count));
    const std::string suffix = "... (truncated, total=" + std::to_string(c.count) + " chars)";
    // Whole units must remain before the note; a cut inside a cluster would leave a partial one
    // and fail here.
    EXPECT_EQ(out, repeat(c.unit, 512) + suffix);
  }
  // 512 kept clusters plus the 32 characters of "... (truncated, total=600 chars)".
  EXPECT_EQ(base::graphemeCount(truncateA11yString(repeat("x", 600))), 544u);
}

TEST(Roles, MapExactlyOntoNeutralRoles) {
  // The 27 mapped roles, then four that must miss: wrong case, a role without a row, the empty
  // string and a trailing space.
  const std::pair<const char*, const char*> table[] = {
      {"AXButton", "button"},
      {"AXTextField", "textbox"},
      {"AXTextArea", "textbox"},
      {"AXCheckBox", "checkbox"},
      {"AXRadioButton", "radio"},
      {"AXPopUpButton", "combobox"},
      {"AXComboBox", "combobox"},
      {"AXList", "list"},
      {"AXRow", "cell"},
      {"AXCell", "cell"},
      {"AXTabGroup", "tablist"},
      {"AXTab", "tab"},
      {"AXMenu", "menu"},
      {"AXMenuItem", "menuitem"},
      {"AXSheet", "dialog"},
      {"AXDialog", "dialog"},
      {"AXWindow", "window"},
      {"AXGroup", "group"},
      {"AXImage", "image"},
      {"AXLink", "link"},
      {"AXStaticText", "text"},
      {"AXHeading", "heading"},
      {"AXTable", "table"},
      {"AXScrollBar", "scrollbar"},
      {"AXSlider", "slider"},
      {"AXProgressIndicator", "progressbar"},
      {"AXToolbar", "toolbar"},
      {"axbutton", "unknown"},
      {"AXApplication", "unknown"},
      {"", "unknown"},
      {"AXButton ", "unknown"},
  };
  for (const auto& [role, neutral] : table) EXPECT_EQ(axRoleToNeutral(std::string(role)), neutral) << role;
  EXPECT_EQ(axRoleToNeutral(std::nullopt), "unknown");
}

class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Element a has a position but no size, b has proper values throughout, and c has values of
    // the wrong kind: a text as position and a number as AXEnabled.
    auto sim = sim::Simulator::Create(R"({"apps": [{"pid": 7, "windows": ["w"], "elements": {
        "w": {"children": ["a", "b", "c"]},
        "a": {"attrs": {"AXTitle": "", "AXEnabled": false, "AXFocused": true, "AXSelected": true,
                        "AXValue": 1, "AXPosition": {"point": [1.5, 2]}}},
        "b": {"attrs": {"AXValue": {"attributed": "rich"}, "AXEnabled": true, "AXFocused": false,
                        "AXPosition": {"point": [3, 4]}, "AXSize": {"size": [10, 20]},
                        "AXSelectedTextRange": {"range": [2, 5]}, "AXPlain": {"point": [1, 1]}}},
        "c": {"attrs": {"AXPosition": "not a point", "AXSize": {"size": [5, 6]}, "AXEnabled": 1}}}}]})",
                                      {});
    // An ASSERT and not an EXPECT, since the move below needs a simulator to be there.
    ASSERT_TRUE(sim.has_value()) << sim.error();
    sim_ = std::move(*sim);
  }
  // 0, 1 and 2 are a, b and c, in the order the window lists them. The index is not checked, so it
  // must stay below 3.
  ElementRef child(std::size_t i) { return axChildren(*sim_, window())[i]; }
  ElementRef window() {
    return (*sim_->CopyAttributeValue(sim_->CreateApplication(7), "AXWindows")->array())[0].element();
  }
  std::unique_ptr<sim::Simulator> sim_;
};

TEST_F(Readers, ReadValuesOfTheirKindOnly) {
  Platform& p = *sim_;
  EXPECT_EQ(axStringAttr(p, child(0), "AXTitle"), "");  // empty, not absent
  EXPECT_EQ(axStringAttr(p, child(1), "AXTitle"), std::nullopt);
  EXPECT_EQ(axValueAsString(p, child(0)), std::nullopt);  // a number is not converted
  EXPECT_EQ(axValueAsString(p, child(1)), "rich");
  EXPECT_EQ(axBoolAttr(p, child(2), "AXEnabled"), std::nullopt);  // 1 is a number, not a Boolean
  // The pair [2, 5] is a location and a length, not a start and an end.
  EXPECT_EQ(axRangeAttr(p, child(1), "AXSelectedTextRange"), (json{{"location", 2}, {"length", 5}}));
  // AXPlain holds a point, so it is present but not a range.
  EXPECT_EQ(axRangeAttr(p, child(1), "AXPlain"), std::nullopt);
}

TEST_F(Readers, BoundsNeedBothReadsAndKeepZeroForTheWrongKind) {
  Platform& p = *sim_;
  EXPECT_EQ(axBounds(p, child(0)), std::nullopt);  // AXPosition alone
  // The JSON library sorts object keys, hence h, w, x, y, and prints floating-point numbers with
  // their ".0".
  EXPECT_EQ(axBounds(p, child(1))->dump(), R"({"h":20.0,"w":10.0,"x":3.0,"y":4.0})");
  EXPECT_EQ(axBounds(p, child(2))->dump(), R"({"h":6.0,"w":5.0,"x":0.0,"y":0.0})");
}

TEST_F(Readers, StatesInTheirOrder) {
  Platform& p = *sim_;
  // AXEnabled is false on a, which yields the word "disabled" and not silence, unlike a false
  // AXFocused on b.
  EXPECT_EQ(collectStates(p, child(0)), json::parse(R"(["disabled","focused","selected"])"));
  EXPECT_EQ(collectStates(p, child(1)), json::parse(R"(["enabled"])"));
  EXPECT_EQ(collectStates(p, child(2)), json::array());
}

TEST_F(Readers, SiblingIndexAmongTheParentsChildren) {
  Platform& p = *sim_;
  EXPECT_EQ(axSiblingIndex(p, child(0)), 0);
  EXPECT_EQ(axSiblingIndex(p, child(2)), 2);
  EXPECT_EQ(axSiblingIndex(p, sim_->CreateApplication(7)), -1);  // no parent
  // An element whose AXParent does not list it.
  sim_->ApplyControl(R"({"cmd":"set","pid":7,"element":"c","attribute":"AXParent","value":{"element":"a"}})");
  // The window still lists c, so child(2) finds it, but its parent is now a, which has no children
  // to search.
  EXPECT_EQ(axSiblingIndex(p, child(2)), -1);
  // Shows that the -1 above came from the search and not from a missing parent.
  EXPECT_TRUE(p.Equal(axParent(p, child(2)), child(0)));
}

TEST(NodeBuilder, NumbersFromOne) {
  NodeBuilder b;
  EXPECT_EQ(b.nextId(), "d1");
  EXPECT_EQ(b.nextId(), "d2");
  EXPECT_EQ(b.nextId(), "d3");
  EXPECT_EQ(b.counter, 3);
}

}  // namespace
}  // namespace ostrevel::ax
