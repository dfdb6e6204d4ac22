/*
 * Pins the exact output of the JSON writer, the error messages of the parser and the spans found
 * by the raw-text readers. Most tests run a table of inputs and expected results, with
 * SCOPED_TRACE naming the case that failed. The functions are also checked against each other:
 * written text must parse back, ValidateJSON must fail as ParseJSON does, and RawMember must pick
 * the member that FindMember picks. These pairs have to be changed together.
 */
#include "server/pkg/base/json.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/pkg/base/utf8.h"

namespace corvane::base {
namespace {

using namespace std::string_literals;

// name only labels a failure; value is written with the default options and must give want byte
// for byte.
struct WriteCase {
  const char* name;
  Json value;
  std::string want;
};

TEST(WriteJSON, GoldenTexts) {
  // The keys go in as b, a, c, and the inner ones also out of order, so the expected text shows
  // sorting at both levels.
  Json deep = Json::object();
  deep["b"] = 1;
  deep["a"] = Json::array({true, false, nullptr});
  deep["c"] = Json::object({{"z", "x"}, {"y", 1.5}, {"e", Json::object()}, {"d", Json::array()}});

  const std::vector<WriteCase> cases = {
      {"nested, keys sorted at every level", deep,
       R"({"a":[true,false,null],"b":1,"c":{"d":[],"e":{},"y":1.5,"z":"x"}})"},
      // Byte order: DEL and non-ASCII sort after 'z' (unsigned bytes); DEL is not escaped.
      {"byte order of keys", Json::object({{"z", 1}, {"\xc3\xa9", 2}, {"\x7f", 3}, {"Z", 4}, {"", 5}}),
       "{\"\":5,\"Z\":4,\"z\":1,\"\x7f\":3,\"\xc3\xa9\":2}"},
      {"keys are escaped like strings", Json::object({{"<k>", "&"}}), R"({"\u003ck\u003e":"\u0026"})"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")"},
      {"control characters", "\x00\x01\b\f\n\r\t\x1b\x1f \x7f"s,
       "\"\\u0000\\u0001\\u0008\\u000c\\n\\r\\t\\u001b\\u001f \x7f\""},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"valid multi-byte kept", "\xe2\x82\xac\xf0\x9d\x84\x9e\xef\xbf\xbd",
       "\"\xe2\x82\xac\xf0\x9d\x84\x9e\xef\xbf\xbd\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence: one per byte", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"whole double", 5000.0, "5000"},
      {"fraction", 1.5, "1.5"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"below 1e21 stays fixed", 1e20, "100000000000000000000"},
      {"fixed form pads the shortest digits with zeros", 1.2345678901234568e20, "123456789012345680000"},
      {"1e21 switches to exponent", 1e21, "1e+21"},
      {"small exponent without padding", 1e-7, "1e-7"},
      {"negative small", -1.25e-7, "-1.25e-7"},
      {"1e-6 stays fixed", 0.000001, "0.000001"},
      {"three-digit exponents", 1e-100, "1e-100"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"negative zero", -0.0, "-0"},
      {"zero", 0.0, "0"},
      {"NaN as null", std::nan(""), "null"},
      {"infinity as null", -std::numeric_limits<double>::infinity(), "null"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"binary as base64", Json::binary({0x00, 0xff, 0x10}), R"("AP8Q")"},
      {"binary with padding", Json::object({{"one", Json::binary({'a'})}, {"two", Json::binary({'a', 'b'})}}),
       R"({"one":"YQ==","two":"YWI="})"},
      {"empty binary", Json::binary({}), R"("")"},
      {"discarded as null", Json(Json::value_t::discarded), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteJSON(c.value), c.want);
  }
}

TEST(WriteJSON, WithoutHTMLEscapingKeepsLineSeparatorsEscaped) {
  // The option releases only "<", ">" and "&"; U+2028 is still written as an escape.
  EXPECT_EQ(WriteJSON("<b>&\xe2\x80\xa8", {.escape_html = false}), R"("<b>&\u2028")");
  // The existing "x=" must survive, since AppendJSONString adds to the string and does not replace
  // it.
  std::string out = "x=";
  AppendJSONString(out, "<\n", {.escape_html = false});
  EXPECT_EQ(out, "x=\"<\\n\"");
}

TEST(WriteJSON, DeepNestingNeedsNoRecursion) {
  // Ten times the depth ParseJSON accepts, so the writer must neither share that limit nor use
  // call stack for each level.
  constexpr int kDepth = 100000;
  Json root = Json::array();
  Json* cur = &root;
  // Starts at 1 because root is already the first level. cur stays valid because each array gets
  // its single element before cur moves into it, and nothing is added to the outer arrays
  // afterwards.
  for (int i = 1; i < kDepth; ++i) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  const std::string out = WriteJSON(root);
  EXPECT_EQ(out, std::string(kDepth, '[') + std::string(kDepth, ']'));
}

TEST(WriteJSON, ReadsBackToTheValidatedText) {
  const std::vector<std::string> inputs = {
      "",
      "plain",
      "<tag attr=\"v\">&amp;</tag>",
      "\x01\x1f\x7f tab\t nl\n",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "\xf0\x9f\x98\x80 emoji",
      "bad \xff\xfe bytes \xe2\x82",
      "\\\"\\u0041",
  };
  for (const auto& s : inputs) {
    SCOPED_TRACE(s);
    // The same string serves as name and value, so both ways of writing a string are covered.
    auto parsed = ParseJSON(WriteJSON(Json::object({{s, s}})));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    // The writer replaces broken bytes, so the text that comes back is compared with the repaired
    // form and not with s itself.
    const std::string clean = ToValidUTF8(s);
    // Checked first because operator[] on a non-const object inserts a null for a missing name,
    // which would hide the real failure.
    ASSERT_TRUE(parsed->contains(clean));
    EXPECT_EQ((*parsed)[clean], clean);
  }
}

// Shared by the tables of failing input: text goes in, want is the complete error message.
struct ErrorCase {
  std::string text;
  std::string want;
};

TEST(ParseJSON, SyntaxErrorTexts) {
  // Where the text ends decides the message. Inside a string, array or object it is "unexpected
  // end", but inside a number, a literal or an escape the end counts as a space: "tru" complains
  // of ' ' where 'e' was expected. A byte from 0x80 up is shown as the code point of the same
  // number, so the 0xEF of a BOM appears as U+00EF, the bytes C3 AF. "01" fails after the
  // top-level value because 0 is already a complete number. Of 10001 brackets the last one is
  // refused.
  const std::vector<ErrorCase> cases = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},  // a BOM is refused
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"[\"\t\"]", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[1.e5]", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+]", "invalid character ']' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"({"a":[-1e999]})", "json: cannot unmarshal number -1e999 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    // Keeps the label short for the case of 10001 brackets.
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
    auto parsed = ParseJSON(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.want);
    EXPECT_EQ(parsed.error().code(), ErrorCode::kInvalidArgument);
    if (!c.want.starts_with("json: ")) {  // the range check is ParseJSON's, not the syntax check's
      auto valid = ValidateJSON(c.text);
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().text(), c.want);
    }
  }
}

TEST(ParseJSON, AcceptsMaximumDepth) {
  // Exactly at the limit; one more level fails in the table above.
  const std::string text = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJSON(text).has_value());
  EXPECT_TRUE(ValidateJSON(text).has_value());
}

TEST(ParseJSON, BrokenTextInStringsBecomesReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82x\"", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\u00e9\/\"\\")", "\xc3\xa9/\"\\"},
      {R"("a\u0000b")", "a\0b"s},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto parsed = ParseJSON(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, want);
  }
  // Member names get the same replacement as values, so a look-up has to use the repaired name.
  auto keyed = ParseJSON("{\"k\xff\":1}");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_TRUE(keyed->contains("k\xef\xbf\xbd"));
}

TEST(ParseJSON, NumbersAndDuplicates) {
  // "i" and "u" sit at the ends of the int64 and uint64 ranges. "big" is one above the uint64
  // maximum and therefore becomes a double. "tiny" is too small for a double and reads as 0
  // without an error, whereas a number that is too large, such as 1e400, fails.
  auto parsed = ParseJSON(R"( {"i":-9223372036854775808,"u":18446744073709551615,"big":18446744073709551616,
                              "f":1.0,"tiny":1e-400,"dup":1,"dup":2} )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const Json& v = *parsed;
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(v["big"].is_number_float());
  // 1.0 is stored as a double, yet it is written without a fraction.
  EXPECT_EQ(WriteJSON(v["f"]), "1");
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_EQ(v["dup"], 2);  // the last one wins
}

// Strings holding brackets and escaped quotes, nesting, spacing everywhere
// and an escaped name.
const std::string kTrickyObject =
    " {\n \"obj\" : {\"x\":[1, {\"y\":\"}\"}], \"z\":{}} ,\"b\\\"}\":\"q\\\"{\\\\\" ,"
    "\"n\":  -1.5e3\t, \"nul\":null, \"arr\" : [ ], \"t\":true, \"\\u0041\":\"esc\" } ";

TEST(RawMembers, SpansAreTheValuesByteForByte) {
  const std::string& text = kTrickyObject;
  auto members = RawMembers(text);
  ASSERT_TRUE(members.has_value()) << members.error().text();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"obj", R"({"x":[1, {"y":"}"}], "z":{}})"},
      {"b\"}", R"("q\"{\\")"},
      {"n", "-1.5e3"},
      {"nul", "null"},
      {"arr", "[ ]"},
      {"t", "true"},
      {"A", R"("esc")"},
  };
  // Must stop the test on a difference, since the loop indexes both lists by the same i.
  ASSERT_EQ(members->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*members)[i].first, want[i].first);
    EXPECT_EQ((*members)[i].second, want[i].second);
    // The span lies inside the input, not in a copy.
    EXPECT_GE((*members)[i].second.data(), text.data());
    EXPECT_LE((*members)[i].second.data() + (*members)[i].second.size(), text.data() + text.size());
  }
}

// RawMember skips over values instead of parsing them; it must land on the
// same spans as the full scan.
TEST(RawMembers, RawMemberFindsTheSpansOfTheFullScan) {
  auto members = RawMembers(kTrickyObject);
  ASSERT_TRUE(members.has_value());
  for (const auto& [name, span] : *members) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RawMember(kTrickyObject, name), span);
    EXPECT_EQ(RawMemberOfValid(kTrickyObject, name), span);
  }
  // A missing name makes the search pass over every value, including those with brackets and
  // quotes inside strings.
  EXPECT_FALSE(RawMemberOfValid(kTrickyObject, "missing").has_value());
  EXPECT_FALSE(RawMemberOfValid("[1]", "a").has_value());
}

TEST(RawElementsOfValid, ElementsByteForByte) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> want;
  };
  // An empty array gives an empty list, but a text that is not an array gives nullopt, and callers
  // can tell the two apart. Commas and brackets inside strings must not end an element: "a,]" is
  // one element, and in "\"]" the escaped quote does not close the string. The text "[1]" in
  // quotes is a string, not an array.
  const std::vector<Case> cases = {
      {"[]", std::vector<std::string>{}},
      {" [ ] ", std::vector<std::string>{}},
      {R"([1, "a,]", {"b":[2,3]} ,[ ],null])",
       std::vector<std::string>{"1", R"("a,]")", R"({"b":[2,3]})", "[ ]", "null"}},
      {R"(["\"]"])", std::vector<std::string>{R"("\"]")"}},
      {R"({"a":1})", std::nullopt},
      {R"("[1]")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = RawElementsOfValid(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are nullopt here, as the assertion before has shown, so there is nothing to
    // compare.
    if (!got) continue;
    // The views are copied into strings to match the type of the expected list.
    EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), *c.want);
  }
}

TEST(RawMembers, RepeatedNameKeepsFirstPlaceAndLastValue) {
  // The second "a" replaces the value in the first entry and adds none, so two members remain,
  // with "a" still ahead of "b".
  auto members = RawMembers(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].first, "a");
  EXPECT_EQ((*members)[0].second, R"({"c":3})");
  EXPECT_EQ((*members)[1].first, "b");
  // RawMember must not stop at the first match, or it would return 1 where ParseJSON keeps [2].
  EXPECT_EQ(RawMember(R"({"a":1,"a":[2]})", "a"), "[2]");
}

TEST(RawMembers, FailsOnInvalidTextAndNonObjects) {
  // The first two texts are broken JSON and give the parse error; the others are valid but not
  // objects and give the error that names their kind. Even null is refused here, although
  // JsonRecord accepts it as an empty record.
  const std::vector<ErrorCase> cases = {
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1} {})", "invalid character '{' after top-level value"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {R"("s")", "json: cannot unmarshal string into Go value of type map[string]json.RawMessage"},
      {"-1", "json: cannot unmarshal number into Go value of type map[string]json.RawMessage"},
      {"null", "json: cannot unmarshal null into Go value of type map[string]json.RawMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto members = RawMembers(c.text);
    ASSERT_FALSE(members.has_value());
    EXPECT_EQ(members.error().text(), c.want);
    // RawMember returns an optional, so broken text and a wrong kind look the same as a missing
    // member.
    EXPECT_FALSE(RawMember(c.text, "a").has_value());
  }
  // An object without members is a success with an empty list.
  auto empty = RawMembers(" {} ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Names that differ only in case, in byte order: "NAME" < "Name" < "nAME" < "name".
constexpr const char* kCased = R"({"name":"lower","NAME":"upper","Name":"title","nAME":"odd","other":1})";

TEST(FindMember, ExactMatchBeforeCaseInsensitiveMatch) {
  auto parsed = ParseJSON(kCased);
  ASSERT_TRUE(parsed.has_value());
  struct Case {
    const char* key;
    const char* want;  // raw text of the member found, nullptr for none
  };
  // "naME" equals no name exactly, and all four spellings match it without regard to case. "NAME"
  // wins because upper-case letters sort before lower-case ones, although "name" stands first in
  // the text. RawMember therefore cannot simply take the first match it meets while scanning.
  // "nam" and "names" show that a prefix is not a match in either direction.
  const std::vector<Case> cases = {
      {"name", R"("lower")"}, {"Name", R"("title")"}, {"NAME", R"("upper")"}, {"nAME", R"("odd")"},
      {"naME", R"("upper")"},  // no exact match: the first fold match in byte order
      {"OTHER", "1"},         {"nam", nullptr},       {"names", nullptr},     {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Json* m = FindMember(*parsed, c.key);
    const auto raw = RawMember(kCased, c.key);
    // Both look-ups must miss together; the checks below would dereference m.
    if (c.want == nullptr) {
      EXPECT_EQ(m, nullptr);
      EXPECT_FALSE(raw.has_value());
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WriteJSON(*m), c.want);
    EXPECT_EQ(raw, c.want);  // RawMember picks the same member as FindMember
  }
}

TEST(FindMember, FoldsASCIIAndTwoNonASCIILetters) {
  // Names can be equal and still differ in length: KELVIN SIGN takes three bytes where k takes
  // one, so the key of 8 bytes below matches "kelvin" with 6. Comparing sizes first would break
  // this.
  auto parsed = ParseJSON("{\"kelvin\":1,\"is\":2,\"\xc3\xa9t\xc3\xa9\":3}");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_NE(FindMember(*parsed,
                       "\xe2\x84\xaa"
                       "ELVIN"),
            nullptr);                                    // KELVIN SIGN
  EXPECT_NE(FindMember(*parsed, "I\xc5\xbf"), nullptr);  // LONG S
  // Only the T is folded; the bytes of the accented letters are identical on both sides.
  EXPECT_NE(FindMember(*parsed, "\xc3\xa9T\xc3\xa9"), nullptr);
  EXPECT_EQ(FindMember(*parsed, "\xc3\x89t\xc3\x89"), nullptr);  // non-ASCII letters match exactly only
  EXPECT_EQ(FindMember(*parsed, "kelvin\xff"), nullptr);
  // Arrays and strings have no members, so the look-up gives nullptr instead of throwing.
  EXPECT_EQ(FindMember(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(FindMember(Json("a"), "a"), nullptr);
}

TEST(GetTyped, LenientReading) {
  // "edge" is 2^63, one above the int64 maximum, while "min" is -2^63, which int64 can hold and a
  // double represents exactly. Tests at these two limits catch a range check that is off by one or
  // that converts before it compares.
  auto parsed = ParseJSON(R"({"Int":5,"whole":5.0,"frac":5.5,"str":"5","huge":1e300,"edge":9223372036854775808.0,
      "min":-9223372036854775808.0,"umax":18446744073709551615,"nul":null,"yes":true,"name":"x"})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const Json& v = *parsed;
  struct IntCase {
    const char* key;
    int64_t want;
  };
  // "frac" must give the fallback and not be cut to 5, and the string "5" is not converted. "int"
  // finds the member named "Int", since the typed readers look up through FindMember.
  const std::vector<IntCase> ints = {
      {"int", 5},
      {"whole", 5},
      {"frac", -1},
      {"str", -1},
      {"huge", -1},
      {"edge", -1},
      {"min", std::numeric_limits<int64_t>::min()},
      {"umax", -1},
      {"nul", -1},
      {"yes", -1},
      {"missing", -1},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.key);
    // The fallback is -1, which no member holds, so a refused value cannot be mistaken for one
    // that was read.
    EXPECT_EQ(GetInt(v, c.key, -1), c.want);
  }
  EXPECT_EQ(GetDouble(v, "frac"), 5.5);
  // An integer member is accepted as a double, but a string is not, as the next check shows.
  EXPECT_EQ(GetDouble(v, "INT"), 5.0);
  EXPECT_EQ(GetDouble(v, "str", 7), 7);
  EXPECT_EQ(GetString(v, "NAME"), "x");
  EXPECT_EQ(GetString(v, "int", "fb"), "fb");
  EXPECT_EQ(GetString(v, "nul", "fb"), "fb");
  EXPECT_TRUE(GetBool(v, "YES"));
  // The member exists but is a string, so the result is the fallback true and not a conversion of
  // "5".
  EXPECT_TRUE(GetBool(v, "str", true));
  // A value that is not an object behaves like one without the member.
  EXPECT_FALSE(GetBool(Json::array(), "yes"));
}

}  // namespace
}  // namespace corvane::base
