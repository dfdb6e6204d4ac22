/*
 * Checks the adapter's conversions, first the small mappings and MapToStruct alone, then whole
 * messages and results. Most cases compare protobuf fields directly. A few also pass the payload
 * through the runtime codec, because the difference between an empty and an absent map, and the
 * refusal of bad texts, show up only in the encoded form or its error. Table cases carry a trace,
 * so a failure tells which row it came from.
 */
#include "server/internal/gateway/adapter/adapter.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/proto/runtime/codec.h"

namespace corvane::adapter {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = base::Json;

// The rows with other capitals, a trailing space or an underscore prove that the match covers the
// whole text and is case-sensitive.
TEST(RemapMessageType, OnlyTheTwoHyphenatedToolTypes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"tool-use", "tool_use"}, {"tool-result", "tool_result"}, {"tool_result", "tool_result"},
      {"tool_use", "tool_use"}, {"Tool-Use", "Tool-Use"},       {"tool-use ", "tool-use "},
      {"text", "text"},         {"thinking", "thinking"},       {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(remapMessageType(c.in), c.want);
  }
}

TEST(DispatchType, FailOnlyForFailedTimeoutCancelled) {
  for (const char* s : {"failed", "timeout", "cancelled"}) {
    EXPECT_EQ(DispatchType(s), "runtime:run_fail") << s;
  }
  // Near misses belong here on purpose: "Failed", "canceled" and "error" look like failures but
  // are not among the three exact words.
  for (const char* s : {"completed", "aborted", "", "Failed", "canceled", "error"}) {
    EXPECT_EQ(DispatchType(s), "runtime:run_complete") << s;
  }
}

TEST(MapToStruct, ConvertsEveryKindOfValue) {
  // A braced list whose elements are all pairs starting with a string becomes an object; other
  // lists become arrays. So {1, "two", ...} is an array whose third element is the object
  // {"three": 3}.
  Json in = {
      {"null", nullptr},
      {"bool", true},
      {"int", -7},
      {"uint", std::numeric_limits<uint64_t>::max()},
      {"float", 1.5},
      {"text", "a.txt"},
      {"bytes", Json::binary({'h', 'i', '!', 0xff})},
      {"list", {1, "two", {{"three", 3}}}},
      {"map", {{"k", {{"deep", false}}}}},
      {"empty_map", Json::object()},
      {"empty_list", Json::array()},
  };
  auto s = MapToStruct(in);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto& f = s->fields();
  EXPECT_EQ(f.at("null").kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_TRUE(f.at("bool").bool_value());
  EXPECT_EQ(f.at("int").number_value(), -7.0);
  // The largest uint64 has no exact double. The literal and the converted value both round to
  // 2^64, so they still compare equal.
  EXPECT_EQ(f.at("uint").number_value(), 18446744073709551615.0);
  EXPECT_EQ(f.at("float").number_value(), 1.5);
  EXPECT_EQ(f.at("text").string_value(), "a.txt");
  // The first three bytes give "aGkh". The lone 0xff gives indexes 63 and 48, '/' and 'w', and
  // then two padding signs.
  EXPECT_EQ(f.at("bytes").string_value(), "aGkh/w==");
  EXPECT_EQ(f.at("list").list_value().values(2).struct_value().fields().at("three").number_value(), 3.0);
  EXPECT_FALSE(f.at("map").struct_value().fields().at("k").struct_value().fields().at("deep").bool_value());
  // An empty container must still have its kind set; without one it would be a value of no kind.
  EXPECT_EQ(f.at("empty_map").kind_case(), google::protobuf::Value::kStructValue);
  EXPECT_EQ(f.at("empty_list").kind_case(), google::protobuf::Value::kListValue);
}

// The inputs cover remainders of zero, one and two bytes. The pair 0xfb 0xff gives indexes 62, 63
// and 60, which reaches the two signs at the end of the alphabet, '+' and '/'.
TEST(MapToStruct, Base64OfEveryTailLength) {
  struct Case {
    std::vector<std::uint8_t> in;
    const char* want;
  } cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff}, "+/8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = MapToStruct(Json{{"b", Json::binary(c.in)}});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->fields().at("b").string_value(), c.want);
  }
}

TEST(MapToStruct, EmptyOrAbsentGivesEmptyStruct) {
  for (const Json& in : {Json(nullptr), Json::object()}) {
    auto s = MapToStruct(in);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->fields_size(), 0);
  }
}

// The bad texts differ in kind: 0xff never occurs in UTF-8, 0xc3 needs a continuation byte where
// '(' stands, and ed a0 80 encodes a surrogate. The nested row sits in a map inside a list, so its
// error has to climb through both. Its expected text stops before the quoted bytes, hence the
// prefix match.
TEST(MapToStruct, RefusesWhatAStructCannotHold) {
  struct Case {
    const char* name;
    Json in;
    const char* want;
  } cases[] = {
      {"text not UTF-8", Json{{"k", "a\xff"}}, R"(proto: invalid UTF-8 in string: "a\xff")"},
      {"key not UTF-8", Json{{"\xc3(", 1}}, R"(proto: invalid UTF-8 in string: "\xc3(")"},
      {"nested text not UTF-8", Json{{"l", {1, {{"m", "\xed\xa0\x80"}}}}}, "proto: invalid UTF-8 in string: "},
      {"a value of no JSON kind", Json{{"k", Json(Json::value_t::discarded)}}, "proto: invalid type: discarded"},
      {"not a map at the top", Json::array({1}), "proto: invalid type: array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MapToStruct(c.in);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().text(), StartsWith(c.want));
  }
}

TEST(MessageToProto, CopiesFieldsAndRenamesToolTypes) {
  agent::Message m;
  m.Type = "tool-use";
  // The spaces around the text show that content is copied without trimming.
  m.Content = " c ";
  m.Tool = "Read";
  m.CallID = "call-1";
  m.Input = {{"path", "a.txt"}};
  m.Output = "out";
  m.Status = "running";
  m.Level = "info";
  m.SessionID = "sess";
  m.Extra = {{"n", 2}};
  auto p = MessageToProto("run-1", 42, m);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->run_id(), "run-1");
  EXPECT_EQ(p->seq(), 42);
  const auto& am = p->message();
  EXPECT_EQ(am.type(), "tool_use");
  EXPECT_EQ(am.content(), " c ");
  EXPECT_EQ(am.tool(), "Read");
  EXPECT_EQ(am.call_id(), "call-1");
  ASSERT_EQ(am.input().fields_size(), 1);
  EXPECT_EQ(am.input().fields().at("path").string_value(), "a.txt");
  EXPECT_EQ(am.output(), "out");
  EXPECT_EQ(am.status(), "running");
  EXPECT_EQ(am.level(), "info");
  EXPECT_EQ(am.session_id(), "sess");
  EXPECT_EQ(am.extra().fields().at("n").number_value(), 2.0);
}

// Input and Extra are left at their defaults here, yet both must be present in the payload.
TEST(MessageToProto, EmptyMapsArePresentOnTheWire) {
  agent::Message m;
  m.Type = "text";
  m.Content = "hello";
  auto p = MessageToProto("r1", 1, m);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->message().has_input());
  EXPECT_TRUE(p->message().has_extra());
  auto frame = runtime::EncodeFrame("runtime:run_message", *p);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  // Protobuf's JSON form writes 64-bit integers as strings, so seq appears as "1". Empty texts
  // such as tool and status are omitted, while the present but empty messages stay as {}.
  EXPECT_EQ(*frame, R"({"type":"runtime:run_message","payload":{"run_id":"r1","seq":"1",)"
                    R"("message":{"type":"text","content":"hello","input":{},"extra":{}}}})");
}

// In the first row both maps are bad and the input error is expected, which pins the order of
// conversion. In the second the input is good, so the walk reaches extra.
TEST(MessageToProto, ConversionFailures) {
  struct Case {
    const char* name;
    Json input;
    Json extra;
    const char* want;
  } cases[] = {
      {"input", Json{{"k", Json(Json::value_t::discarded)}}, Json{{"k", "\xff"}},
       "convert input to Struct: proto: invalid type: discarded"},
      {"extra", Json{{"k", 1}}, Json{{"\xff", 1}},
       R"(convert extra to Struct: proto: invalid UTF-8 in string: "\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::Message m;
    m.Type = "tool-use";
    m.Input = c.input;
    m.Extra = c.extra;
    auto p = MessageToProto("r", 1, m);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), c.want);
    // Wrap must keep the original error as the cause, without the added prefix, so that callers
    // can still get at it.
    ASSERT_NE(p.error().cause(), nullptr);
    EXPECT_THAT(p.error().cause()->text(), StartsWith("proto: "));
  }
}

TEST(MessageToProto, TextsAreNotChecked) {
  // A bad text passes here; the encoder is the one that refuses it.
  agent::Message m;
  m.Type = "text";
  m.Content = "\xff";
  auto p = MessageToProto("r", 1, m);
  ASSERT_TRUE(p.has_value());
  // The refusal comes at encoding time and names the field by its full protobuf path.
  auto frame = runtime::EncodeFrame("runtime:run_message", *p);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(),
            "marshal payload: proto: field gateway.agent.v1.AgentMessage.content contains invalid UTF-8");
}

TEST(ResultToProto, CopiesUsageAndExtra) {
  agent::Result r;
  r.Status = "completed";
  r.Output = "done";
  r.Error = "";
  r.DurationMs = 1234;
  r.SessionID = "s1";
  // Four different numbers, so that two swapped counters would be noticed.
  r.Usage["claude-sonnet"] = {1, 2, 3, 4};
  r.Usage["claude-haiku"] = {5, 0, 0, 6};
  r.Extra = {{"k", "v"}};
  auto p = ResultToProto("run-1", r);
  EXPECT_EQ(p.run_id(), "run-1");
  const auto& ar = p.result();
  EXPECT_EQ(ar.status(), "completed");
  EXPECT_EQ(ar.output(), "done");
  EXPECT_EQ(ar.duration_ms(), 1234);
  EXPECT_EQ(ar.session_id(), "s1");
  ASSERT_EQ(ar.usage_size(), 2);
  const auto& sonnet = ar.usage().at("claude-sonnet");
  EXPECT_EQ(sonnet.input_tokens(), 1);
  EXPECT_EQ(sonnet.output_tokens(), 2);
  EXPECT_EQ(sonnet.cache_read_tokens(), 3);
  EXPECT_EQ(sonnet.cache_write_tokens(), 4);
  EXPECT_EQ(ar.usage().at("claude-haiku").cache_write_tokens(), 6);
  EXPECT_EQ(ar.extra().fields().at("k").string_value(), "v");
}

// Separates two states of extra: a default one is present and empty, one that cannot be converted
// is absent.
TEST(ResultToProto, EmptyUsageAndBadExtra) {
  agent::Result r;
  r.Status = "failed";
  r.Error = "exit status 1";
  auto p = ResultToProto("r", r);
  EXPECT_EQ(p.result().usage_size(), 0);
  EXPECT_TRUE(p.result().has_extra());
  auto json = runtime::MarshalPayload(p);
  ASSERT_TRUE(json.has_value());
  // Zero and empty fields are left out, so output, duration_ms and usage do not appear, but the
  // empty extra does.
  EXPECT_EQ(*json, R"({"run_id":"r","result":{"status":"failed","error":"exit status 1","extra":{}}})");

  // The same result with a bad extra goes through again; status and error must survive the loss of
  // the map.
  r.Extra = {{"bad", "\xff"}};
  p = ResultToProto("r", r);
  EXPECT_FALSE(p.result().has_extra());
  EXPECT_EQ(p.result().status(), "failed");
  EXPECT_EQ(p.result().error(), "exit status 1");
}

}  // namespace
}  // namespace corvane::adapter
