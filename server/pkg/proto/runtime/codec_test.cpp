/*
 * Pins down the exact text that the runtime protocol's JSON codec writes and the exact errors it
 * gives. The tests fill generated messages, encode them and compare the result with literal JSON;
 * the decoding tests feed literal JSON and look at the message or the error text. The envelope
 * tests then wrap and unwrap those payloads, and check that the one-pass frame encoder agrees with
 * the two separate steps. Most tests are tables whose rows hold a small function or a literal, run
 * in a loop that names the row in failures. The last test captures the process log to see where
 * libprotobuf's own complaints go.
 */
#include "server/pkg/proto/runtime/codec.h"

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/base/log.h"

namespace corvane::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Setting the number selects the Value's kind, even for 0. A Value left without a kind is refused
// by the encoder, so `Num(0)` and a fresh Value are not interchangeable here.
google::protobuf::Value Num(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return v;
}
// Does no UTF-8 check of its own, so the refusal cases can plant broken bytes such as "bad\xc3"
// and leave it to the codec to find them.
google::protobuf::Value Str(std::string s) {
  google::protobuf::Value v;
  v.set_string_value(std::move(s));
  return v;
}

// For cases that must encode. ASSERT macros need a void function, so a failure is recorded with
// EXPECT and the helper goes on to return "". No expected text in this file is empty, so the
// caller's comparison fails as well and names the case. The error is read only when the
// expectation fails.
std::string Encode(const google::protobuf::Message& m) {
  auto r = MarshalPayload(m);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or("");
}

// One row of the golden table. The payload is built inside `encode`, not when the table is set up,
// so a failure while encoding is reported under that row's trace name.
struct GoldenCase {
  const char* name;
  std::function<std::string()> encode;
  const char* want;
};

// Compares whole strings, not parsed JSON, because member order, number quoting and left-out
// fields are part of what is being fixed. A parsed comparison would let a reordered or differently
// quoted output through.
TEST(MarshalPayload, Golden) {
  const GoldenCase cases[] = {
      {"run message, seq as a string",
       [] {
         pb::RunMessagePayload p;
         p.set_run_id("r1");
         p.set_seq(1);
         p.mutable_message()->set_type("text");
         p.mutable_message()->set_content("hi");
         return Encode(p);
       },
       R"({"run_id":"r1","seq":"1","message":{"type":"text","content":"hi"}})"},
      {"result without duration and usage",
       [] {
         pb::RunResultPayload p;
         p.set_run_id("r1");
         p.mutable_result()->set_status("completed");
         return Encode(p);
       },
       R"({"run_id":"r1","result":{"status":"completed"}})"},
      {"result with usage sorted by model, zero counts left out",
       [] {
         // Entries go in as zeta, alpha, empty and must come out as alpha, empty, zeta. The int64
         // values are quoted ("1500", "10") and counts that stay 0 do not appear, so alpha shows
         // three counts and zeta one.
         pb::RunResultPayload p;
         p.set_run_id("r1");
         auto* r = p.mutable_result();
         r->set_status("failed");
         r->set_error("boom");
         r->set_duration_ms(1500);
         r->set_session_id("s");
         (*r->mutable_usage())["zeta"].set_input_tokens(10);
         auto& a = (*r->mutable_usage())["alpha"];
         a.set_output_tokens(2);
         a.set_cache_read_tokens(3);
         a.set_cache_write_tokens(4);
         (*r->mutable_usage())["empty"];
         // Merely asking for the mutable submessage marks it as present, which is why "extra":{}
         // is expected although nothing is put in it. The "empty" usage entry above works alike:
         // indexing the map creates it.
         r->mutable_extra();
         return Encode(p);
       },
       R"({"run_id":"r1","result":{"status":"failed","error":"boom","duration_ms":"1500","session_id":"s",)"
       R"("usage":{"alpha":{"output_tokens":"2","cache_read_tokens":"3","cache_write_tokens":"4"},"empty":{},)"
       R"("zeta":{"input_tokens":"10"}},"extra":{}}})"},
      {"cancel ack not accepted",
       [] {
         // `accepted` is left at false, and a false bool is not written. A reader of this frame
         // has to take a missing member as "not accepted".
         pb::RunCancelAckPayload p;
         p.set_run_id("r1");
         return Encode(p);
       },
       R"({"run_id":"r1"})"},
      {"cancel ack accepted",
       [] {
         pb::RunCancelAckPayload p;
         p.set_run_id("r1");
         p.set_accepted(true);
         return Encode(p);
       },
       R"({"run_id":"r1","accepted":true})"},
      {"register, backends sorted by agent type",
       [] {
         pb::RegisterPayload p;
         p.set_runtime_id("rt");
         p.set_version("0.1.0");
         // A repeated field keeps the order in which it was filled, so codex stays before claude
         // in the list, while the `backends` map below, filled in the same order, is sorted and
         // puts claude first.
         p.add_supported_agent_types("codex");
         p.add_supported_agent_types("claude");
         auto& codex = (*p.mutable_backends())["codex"];
         codex.set_mode("grpc");
         codex.set_addr("127.0.0.1:9");
         auto& claude = (*p.mutable_backends())["claude"];
         claude.set_mode("cli");
         claude.set_version("1.2.3");
         return Encode(p);
       },
       R"({"runtime_id":"rt","version":"0.1.0","supported_agent_types":["codex","claude"],)"
       R"("backends":{"claude":{"mode":"cli","version":"1.2.3"},"codex":{"mode":"grpc","addr":"127.0.0.1:9"}}})"},
      {"heartbeat, int32 as a number",
       [] {
         pb::HeartbeatPayload p;
         p.set_runtime_id("rt");
         // Unlike the int64 `seq` and `duration_ms`, an int32 is written without quotes: 3, not
         // "3".
         p.set_active_runs(3);
         return Encode(p);
       },
       R"({"runtime_id":"rt","active_runs":3})"},
      {"heartbeat without runs",
       [] {
         pb::HeartbeatPayload p;
         p.set_runtime_id("rt");
         return Encode(p);
       },
       R"({"runtime_id":"rt"})"},
      {"error payload",
       [] {
         pb::ErrorPayload p;
         p.set_code("unsupported_agent_type");
         p.set_message("unsupported_agent_type: \"x\"");
         p.set_run_id("r1");
         return Encode(p);
       },
       R"({"code":"unsupported_agent_type","message":"unsupported_agent_type: \"x\"","run_id":"r1"})"},
      {"nothing set", [] { return Encode(pb::RunDispatchPayload()); }, "{}"},
      {"present but empty messages",
       [] {
         // Presence and content differ for message fields: both are set but empty, so both are
         // written as {}. A message with neither call would encode as plain {}, as in the case
         // above.
         pb::AgentMessage m;
         m.mutable_input();
         m.mutable_extra();
         return Encode(m);
       },
       R"({"input":{},"extra":{}})"},
      {"dispatch with params, fields in number order",
       [] {
         pb::RunDispatchPayload p;
         // The setters run out of order on purpose: session_id is set first yet expected last, and
         // run_id is set third yet expected first. The same holds inside `params`, where
         // agent_input is filled before query.
         p.set_session_id("s2");
         p.set_agent_type("claude");
         p.set_run_id("r1");
         auto* params = p.mutable_params();
         (*params->mutable_agent_input()->mutable_fields())["model"] = Str("m");
         params->set_agent_id("a");
         params->set_query("q");
         auto* att = params->add_attachments();
         att->set_type("file");
         att->set_name("a.txt");
         // An empty element of a list is kept as {}. Leaving it out, as is done for an unset
         // field, would change the length of the list and shift later elements.
         params->add_attachments();
         return Encode(p);
       },
       R"({"run_id":"r1","agent_type":"claude","params":{"query":"q","attachments":[{"type":"file","name":"a.txt"},{}],)"
       R"("agent_id":"a","agent_input":{"model":"m"}},"session_id":"s2"})"},
      {"execute event holds its one member",
       [] {
         pb::ExecuteEvent e;
         // Selecting `error` in the oneof is enough to have it written, under its own member name
         // and with no wrapper for the oneof itself.
         e.mutable_error()->set_code("c");
         return Encode(e);
       },
       R"({"error":{"code":"c"}})"},
      {"strings escaped for JSON only, not for HTML",
       [] {
         pb::ErrorPayload p;
         p.set_message("q\" b\\ \n\r\t\b\f \x01\x1f\x7f <b>&amp; \xe2\x80\xa8 é");
         return Encode(p);
       },
       "{\"message\":\"q\\\" b\\\\ \\n\\r\\t\\b\\f \\u0001\\u001f\x7f <b>&amp; \xe2\x80\xa8 é\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

// Covers each kind of Value in one message. The keys are inserted as null, yes, no, s, nested and
// must come out sorted at every level, including the object inside the list, where z is added
// before y.
TEST(MarshalPayload, StructValuesAsPlainJSON) {
  pb::AgentMessage m;
  auto& fields = *m.mutable_input()->mutable_fields();
  fields["null"].set_null_value(google::protobuf::NULL_VALUE);
  fields["yes"].set_bool_value(true);
  fields["no"].set_bool_value(false);
  fields["s"] = Str("a.txt");
  auto& nested = *fields["nested"].mutable_struct_value()->mutable_fields();
  nested["b"] = Num(2);
  // Repeated calls of `mutable_list_value()` return the same list once that kind is selected, so
  // the next line appends a second element beside "x" and does not start a new list.
  nested["a"].mutable_list_value()->add_values()->set_string_value("x");
  auto* inner = nested["a"].mutable_list_value()->add_values()->mutable_struct_value();
  (*inner->mutable_fields())["z"].mutable_list_value();
  (*inner->mutable_fields())["y"].mutable_struct_value();
  EXPECT_EQ(Encode(m),
            R"({"input":{"nested":{"a":["x",{"y":{},"z":[]}],"b":2},"no":false,"null":null,"s":"a.txt","yes":true}})");
}

// Order follows unsigned byte values: the empty key, then A (0x41), a (0x61), z (0x7a), 0x7f and é
// (0xc3 0xa9). Comparing the bytes as signed chars would make 0xc3 negative and move é ahead of A.
TEST(MarshalPayload, StructKeysInByteOrder) {
  google::protobuf::Struct s;
  for (const char* k : {"\xc3\xa9", "z", "A", "", "a b", "\x7f"}) (*s.mutable_fields())[k] = Num(1);
  EXPECT_EQ(Encode(s), "{\"\":1,\"A\":1,\"a b\":1,\"z\":1,\"\x7f\":1,\"\xc3\xa9\":1}");
}

// The rows sit on the edges of the layout. Plain digits hold up to 1e20 and down to 0.000001; 1e21
// and 1e-7 switch to an exponent, with a sign when positive and no padding zero. Negative zero
// keeps its sign. 9007199254740993 is 2^53+1, which a double cannot hold, so the value is already
// ...992 before the encoder sees it.
TEST(MarshalPayload, StructNumbersAreShortestDigitsInJSONLayout) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {5000, "5000"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A ListValue encodes as a bare JSON array, so one number can be checked between brackets
    // without any member names around it.
    google::protobuf::ListValue l;
    *l.add_values() = Num(c.in);
    EXPECT_EQ(Encode(l), std::string("[") + c.want + "]");
  }
}

// Hash maps give no fixed iteration order, so an encoder that walked them directly could pass once
// and fail later. Sixty keys and a hundred fresh copies make such a slip very likely to show. The
// maps cover a typed message map and Struct fields with both number and object values.
TEST(MarshalPayload, ByteStableAcrossRuns) {
  pb::RegisterPayload reg;
  pb::AgentMessage msg;
  for (int i = 0; i < 60; ++i) {
    // 7919 shares no factor with 1000, so the sixty keys are distinct and arrive in a scattered
    // order: k0, k919, k838, k757 and so on. The final count of 60 depends on there being no
    // duplicates.
    std::string key = "k" + std::to_string(i * 7919 % 1000);
    (*reg.mutable_backends())[key].set_mode("cli");
    (*msg.mutable_input()->mutable_fields())[key] = Num(i);
    (*msg.mutable_extra()->mutable_fields())[key].mutable_struct_value();
  }
  std::string first_reg = Encode(reg);
  std::string first_msg = Encode(msg);
  for (int i = 0; i < 100; ++i) {
    pb::RegisterPayload copy_reg = reg;  // fresh maps, fresh hash order
    pb::AgentMessage copy_msg;
    copy_msg.CopyFrom(msg);
    ASSERT_EQ(Encode(copy_reg), first_reg);
    ASSERT_EQ(Encode(copy_msg), first_msg);
  }
  pb::RegisterPayload back;
  ASSERT_TRUE(UnmarshalPayload(first_reg, &back).has_value());
  EXPECT_EQ(Encode(back), first_reg);
  // And the order is the keys' byte order.
  std::string prev;
  // Walks the map keys in the encoded text. A match starts at the quote that opens a key, `end` is
  // its closing quote, and the search resumes there; that quote is followed by a colon, so it
  // cannot match again. No other string in this output begins with k.
  size_t at = 0;
  int seen = 0;
  while ((at = first_reg.find("\"k", at)) != std::string::npos) {
    size_t end = first_reg.find('"', at + 1);
    std::string key = first_reg.substr(at + 1, end - at - 1);
    // Strictly less, so a repeated key would fail too. Byte order is not numeric order: k271 (i =
    // 9) has to come before k28 (i = 12).
    EXPECT_LT(prev, key);
    prev = key;
    at = end;
    ++seen;
  }
  EXPECT_EQ(seen, 60);
}

// A failure names the field that holds the bad value, with its full protobuf name, and gives no
// path from the outer message. Text, map keys and Struct content all pass through the same kind of
// check.
TEST(MarshalPayload, RefusesWhatJSONCannotCarry) {
  struct Case {
    const char* name;
    std::function<std::string()> encode_error;
    const char* want;
  } cases[] = {
      {"text field",
       [] {
         pb::RunMessagePayload p;
         p.mutable_message()->set_content("ok \xff");
         return MarshalPayload(p).error().text();
       },
       "proto: field gateway.agent.v1.AgentMessage.content contains invalid UTF-8"},
      {"encoded surrogate",
       [] {
         pb::ErrorPayload p;
         // These three bytes would be U+D800 if decoded by the usual bit pattern. Surrogates are
         // not characters, so UTF-8 forbids them even though the byte pattern looks well formed.
         p.set_message("\xed\xa0\x80");
         return MarshalPayload(p).error().text();
       },
       "proto: field gateway.agent.v1.ErrorPayload.message contains invalid UTF-8"},
      {"overlong form",
       [] {
         pb::ErrorPayload p;
         // A two-byte spelling of "/", which has a one-byte form. UTF-8 allows just the shortest
         // form, so the check has to look at the value as well as at the lead and continuation
         // bytes.
         p.set_message("\xc0\xaf");
         return MarshalPayload(p).error().text();
       },
       "proto: field gateway.agent.v1.ErrorPayload.message contains invalid UTF-8"},
      {"truncated sequence at the end",
       [] {
         pb::ErrorPayload p;
         // The lead byte 0xe2 announces three bytes, but the string ends after two. The check must
         // stop at the end of the text and still report the fragment.
         p.set_message("abc\xe2\x80");
         return MarshalPayload(p).error().text();
       },
       "proto: field gateway.agent.v1.ErrorPayload.message contains invalid UTF-8"},
      {"repeated text",
       [] {
         pb::RegisterPayload p;
         p.add_supported_agent_types("claude");
         // The first element is good, so the check has to reach the second. The error names the
         // field without an index.
         p.add_supported_agent_types("\x80");
         return MarshalPayload(p).error().text();
       },
       "proto: field gateway.agent.v1.RegisterPayload.supported_agent_types contains invalid UTF-8"},
      {"map key",
       [] {
         // A bad map key is reported against the map field `usage` itself, not against the message
         // type of its values.
         pb::RunResultPayload p;
         (*p.mutable_result()->mutable_usage())["m\xfe"];
         return MarshalPayload(p).error().text();
       },
       "proto: field gateway.agent.v1.AgentResult.usage contains invalid UTF-8"},
      {"Struct key",
       [] {
         pb::AgentMessage m;
         (*m.mutable_input()->mutable_fields())["\xff"] = Num(1);
         return MarshalPayload(m).error().text();
       },
       "proto: field google.protobuf.Struct.fields contains invalid UTF-8"},
      {"Struct text deep down",
       [] {
         pb::AgentMessage m;
         // However deep the text lies, the error names the innermost field, Value.string_value,
         // and not `extra`, where the Struct hangs. The good element before it shows that the
         // whole list is looked at.
         auto* l = (*m.mutable_extra()->mutable_fields())["a"].mutable_list_value();
         *l->add_values() = Str("fine");
         *l->add_values() = Str("bad\xc3");
         return MarshalPayload(m).error().text();
       },
       "proto: field google.protobuf.Value.string_value contains invalid UTF-8"},
      {"NaN",
       [] {
         pb::AgentMessage m;
         (*m.mutable_input()->mutable_fields())["n"] = Num(std::numeric_limits<double>::quiet_NaN());
         return MarshalPayload(m).error().text();
       },
       "proto: google.protobuf.Value.number_value: invalid NaN value"},
      {"infinity",
       [] {
         pb::AgentMessage m;
         (*m.mutable_input()->mutable_fields())["n"] = Num(-std::numeric_limits<double>::infinity());
         return MarshalPayload(m).error().text();
       },
       "proto: google.protobuf.Value.number_value: invalid -Inf value"},
      {"Value without a kind",
       [] {
         // Indexing the map on the next line creates an entry whose Value has no kind. There is no
         // JSON for that, and writing null would turn it into a different value, so it is an
         // error.
         pb::AgentMessage m;
         (*m.mutable_input()->mutable_fields())["n"];
         return MarshalPayload(m).error().text();
       },
       "proto: google.protobuf.Value: none of the oneof fields is set"},
      {"through EncodeFrame",
       [] {
         // The same failure as in the first case, now with the prefix that tells which step of
         // building the frame failed.
         pb::RunMessagePayload p;
         p.mutable_message()->set_content("\xff");
         return EncodeFrame("runtime:run_message", p).error().text();
       },
       "marshal payload: proto: field gateway.agent.v1.AgentMessage.content contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode_error(), c.want);
  }
}

// --- decoding

TEST(UnmarshalPayload, BothNameSpellingsReadTheSame) {
  // The same content in both spellings, nested members included. Error texts aside, nothing after
  // decoding may depend on the spelling that was used.
  pb::RunDispatchPayload snake, camel;
  ASSERT_TRUE(UnmarshalPayload(
                  R"({"run_id":"r1","agent_type":"claude","session_id":"s","params":{"query":"q","session_id":"p",)"
                  R"("agent_id":"a","agent_input":{"k":1},"attachments":[{"type":"file","url":"u","name":"n"}]}})",
                  &snake)
                  .has_value());
  ASSERT_TRUE(
      UnmarshalPayload(R"({"runId":"r1","agentType":"claude","sessionId":"s","params":{"query":"q","sessionId":"p",)"
                       R"("agentId":"a","agentInput":{"k":1},"attachments":[{"type":"file","url":"u","name":"n"}]}})",
                       &camel)
          .has_value());
  // Comparing binary forms covers every field at once. It is dependable here because `agent_input`
  // has a single key; protobuf does not promise a fixed order for larger maps in its binary
  // output.
  EXPECT_EQ(snake.SerializeAsString(), camel.SerializeAsString());
  EXPECT_EQ(snake.run_id(), "r1");
  EXPECT_EQ(snake.params().attachments(0).url(), "u");
  EXPECT_EQ(snake.params().agent_input().fields().at("k").number_value(), 1);
}

// One row of the decoding table. `error` is matched as a part of the message, so a row can give
// the position or leave it out. `check` is used just for rows that must decode, and may be empty.
struct DecodeCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr: must decode
  std::function<void(const pb::RunMessagePayload&)> check = nullptr;
};

// Positions count from 1 and point at the offending token: in {"run_id":"r","x":1} the member "x"
// starts at column 15. For a bad value the position is that of the value, and the error uses the
// lowerCamelCase name (runId) whichever spelling came in. An unknown or duplicate member is quoted
// as it was written.
TEST(UnmarshalPayload, Table) {
  const DecodeCase cases[] = {
      {"seq as a number", R"({"seq":7})", nullptr, [](auto& p) { EXPECT_EQ(p.seq(), 7); }},
      {"seq as a string", R"({"seq":"7"})", nullptr, [](auto& p) { EXPECT_EQ(p.seq(), 7); }},
      {"seq with an exponent", R"({"seq":1e2})", nullptr, [](auto& p) { EXPECT_EQ(p.seq(), 100); }},
      {"seq integral with a fraction", R"({"seq":"-3.000"})", nullptr, [](auto& p) { EXPECT_EQ(p.seq(), -3); }},
      {"seq largest", R"({"seq":9223372036854775807})", nullptr,
       [](auto& p) { EXPECT_EQ(p.seq(), std::numeric_limits<int64_t>::max()); }},
      {"seq smallest as a string", R"({"seq":"-9223372036854775808"})", nullptr,
       [](auto& p) { EXPECT_EQ(p.seq(), std::numeric_limits<int64_t>::min()); }},
      {"seq out of range", R"({"seq":9223372036854775808})",
       "proto: (line 1:8): invalid value for int64 field seq: 9223372036854775808"},
      {"seq with a fraction", R"({"seq":1.5})", "proto: (line 1:8): invalid value for int64 field seq: 1.5"},
      {"seq string with blanks", R"({"seq":" 7"})", "invalid value for int64 field seq"},
      {"seq as a bool", R"({"seq":true})", "invalid value for int64 field seq: true"},
      {"null is not set", R"({"run_id":null,"seq":null,"message":null})", nullptr,
       [](auto& p) {
         EXPECT_EQ(p.run_id(), "");
         // A null message stays absent, whereas {} in the next case makes it present. Code that
         // tests `has_message()` relies on this difference.
         EXPECT_FALSE(p.has_message());
       }},
      {"present empty message", R"({"message":{}})", nullptr, [](auto& p) { EXPECT_TRUE(p.has_message()); }},
      {"escapes", R"({"run_id":"\u00e9\ud83d\ude00\n\/"})", nullptr, [](auto& p) { EXPECT_EQ(p.run_id(), "é😀\n/"); }},
      {"white space around tokens", " {\n \"run_id\" : \"r\" ,\t\"seq\" : 2 } \n", nullptr,
       [](auto& p) { EXPECT_EQ(p.seq(), 2); }},
      {"undeclared member", R"({"run_id":"r","x":1})", R"(proto: (line 1:15): unknown field "x")"},
      {"undeclared member in a nested message", R"({"message":{"type":"text","Content":"c"}})",
       R"(unknown field "Content")"},
      {"duplicate member", R"({"run_id":"a","run_id":"b"})", R"(proto: (line 1:15): duplicate field "run_id")"},
      {"duplicate member in both spellings", R"({"run_id":"a","runId":"b"})", R"(duplicate field "runId")"},
      {"text as a number", R"({"run_id":5})", "proto: (line 1:11): invalid value for string field runId: 5"},
      {"text as an object", R"({"run_id":{}})", "invalid value for string field runId: {"},
      {"Struct from a non-object", R"({"message":{"input":[1]}})", "unexpected token ["},
      {"message from a text", R"({"message":"m"})", R"(unexpected token "m")"},
      {"duplicate Struct key", R"({"message":{"input":{"a":1,"a":2}}})", R"(duplicate map key "a")"},
      {"Struct number out of range", R"({"message":{"input":{"a":1e400}}})", "invalid google.protobuf.Value: 1e400"},
      {"bad UTF-8 in a text", "{\"run_id\":\"a\xff\"}", "invalid UTF-8 in string"},
      {"bad UTF-8 in a Struct key", "{\"message\":{\"input\":{\"\xc0\xaf\":1}}}", "invalid UTF-8 in string"},
      {"lone surrogate escape", R"({"run_id":"\ud800"})", "invalid escape code"},
      {"raw control character", "{\"run_id\":\"a\nb\"}", "invalid character"},
      {"trailing comma", R"({"run_id":"r",})", "unexpected token }"},
      {"missing colon", R"({"run_id" "r"})", R"(unexpected token "r")"},
      {"second value after the object", R"({} {})", "unexpected token {"},
      {"unterminated", R"({"run_id":"r")", "unexpected EOF"},
      {"bare word", R"({"run_id":nul})", "invalid value nul"},
      {"null payload", "null", "proto: syntax error (line 1:1): unexpected token null"},
      {"empty payload", "", "proto: syntax error (line 1:1): unexpected EOF"},
      {"blank payload", "  ", "unexpected EOF"},
      {"array payload", "[]", "unexpected token ["},
      {"text payload", R"("x")", R"(unexpected token "x")"},
      {"error position on a later line", "{\n  \"run_id\": \"r\",\n  \"é\": 1}",
       R"(proto: (line 3:3): unknown field "é")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::RunMessagePayload p;
    p.set_run_id("stale");  // cleared by every call
    // The target already holds data, so both outcomes show that the call clears first: after
    // success no row may still read "stale", and after failure the message must have no bytes at
    // all.
    auto r = UnmarshalPayload(c.json, &p);
    if (c.error == nullptr) {
      // ASSERT leaves the whole test, so later rows do not run after a failure here. The value and
      // error checks below are EXPECTs and let the loop go on.
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_NE(p.run_id(), "stale");
      if (c.check) c.check(p);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
      EXPECT_THAT(r.error().text(), StartsWith("proto: "));
      EXPECT_EQ(p.ByteSizeLong(), 0u) << "a failed decode leaves the message empty";
    }
  }
}

// The same rules for the field kinds that RunMessagePayload lacks. Each message object is reused
// between calls, which works because a decode clears it first.
TEST(UnmarshalPayload, ScalarKindsOfOtherPayloads) {
  pb::HeartbeatPayload hb;
  EXPECT_TRUE(UnmarshalPayload(R"({"activeRuns":2147483647,"supported_agent_types":["a","b"]})", &hb).has_value());
  EXPECT_EQ(hb.active_runs(), 2147483647);
  EXPECT_EQ(hb.supported_agent_types_size(), 2);
  // 2147483648 is one above the int32 maximum accepted just before. It must be refused, not
  // wrapped to a negative number.
  EXPECT_THAT(UnmarshalPayload(R"({"active_runs":2147483648})", &hb).error().text(),
              HasSubstr("invalid value for int32 field activeRuns: 2147483648"));
  // null in place of the whole list means the field is unset, but null as an element, tried next,
  // is an error: a list has no way to hold an unset string.
  EXPECT_TRUE(UnmarshalPayload(R"({"supported_agent_types":null})", &hb).has_value());
  EXPECT_THAT(UnmarshalPayload(R"({"supported_agent_types":["a",null]})", &hb).error().text(),
              HasSubstr("invalid value for string field supportedAgentTypes: null"));
  EXPECT_THAT(UnmarshalPayload(R"({"supported_agent_types":"a"})", &hb).error().text(),
              HasSubstr(R"(unexpected token "a")"));

  pb::RunCancelAckPayload ack;
  EXPECT_TRUE(UnmarshalPayload(R"({"accepted":true})", &ack).has_value());
  EXPECT_TRUE(ack.accepted());
  // Integers may come as strings, but bools have no such leniency: neither "true" nor 1 is taken
  // for true.
  for (const char* bad : {R"({"accepted":"true"})", R"({"accepted":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(UnmarshalPayload(bad, &ack).error().text(), HasSubstr("invalid value for bool field accepted"));
  }

  pb::RegisterPayload reg;
  // A map entry cannot be unset by null. To name a backend without details the sender has to write
  // {}, and the later case shows that this creates the entry.
  EXPECT_THAT(UnmarshalPayload(R"({"backends":{"claude":{"mode":"cli"},"codex":null}})", &reg).error().text(),
              HasSubstr("unexpected token null"));
  EXPECT_THAT(UnmarshalPayload(R"({"backends":{"a":{},"a":{}}})", &reg).error().text(),
              HasSubstr(R"(duplicate map key "a")"));
  ASSERT_TRUE(UnmarshalPayload(R"({"backends":{"claude":{"mode":"cli"},"codex":{}}})", &reg).has_value());
  EXPECT_EQ(reg.backends().at("claude").mode(), "cli");
  EXPECT_EQ(reg.backends().count("codex"), 1u);

  pb::ExecuteEvent ev;
  // Both members belong to the same oneof. Taking the later one would silently drop the first, so
  // the second is refused even though both are empty.
  EXPECT_THAT(UnmarshalPayload(R"({"message":{},"result":{}})", &ev).error().text(),
              HasSubstr("oneof gateway.agent.v1.ExecuteEvent.event is already set"));
}

// The input is already in the encoder's own form: keys sorted, no blanks, 1e-7 in its shortest
// spelling. That is what lets the encoded result be compared with it directly.
TEST(UnmarshalPayload, StructRoundTrip) {
  const std::string in =
      R"({"params":{"agent_input":{"a":null,"b":[1,"x",true,{"c":-2.5,"d":[]}],"e":{},"f":"<&>","g":1e-7}}})";
  pb::RunDispatchPayload p;
  ASSERT_TRUE(UnmarshalPayload(in, &p).has_value());
  const auto& f = p.params().agent_input().fields();
  EXPECT_EQ(f.at("a").kind_case(), google::protobuf::Value::kNullValue);
  // `values(3)` is the fourth element, the object in list b. Each accessor picks one kind, so the
  // chain also shows that the kinds were chosen rightly.
  EXPECT_EQ(f.at("b").list_value().values(3).struct_value().fields().at("c").number_value(), -2.5);
  EXPECT_EQ(Encode(p), in);

  // Converts the same Struct by the other route, into the base JSON type. An empty Struct has to
  // become an object there, not null, and null must survive as a member.
  base::Json j = StructToJson(p.params().agent_input());
  EXPECT_TRUE(j["a"].is_null());
  EXPECT_EQ(j["b"][1], "x");
  EXPECT_EQ(j["b"][3]["c"], -2.5);
  EXPECT_TRUE(j["e"].is_object());
}

// The brackets are balanced at both depths, so depth is the sole reason for the second call to
// fail. Fifty lists plus the enclosing objects stay under the limit of 100; a hundred thousand
// would put a parser that recurses per level at risk of exhausting the stack.
TEST(UnmarshalPayload, NestingIsBounded) {
  auto nested = [](int depth) {
    return R"({"params":{"agent_input":{"k":)" + std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  pb::RunDispatchPayload p;
  EXPECT_TRUE(UnmarshalPayload(nested(50), &p).has_value());
  auto r = UnmarshalPayload(nested(100000), &p);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("exceeded max recursion depth"));
}

TEST(UnmarshalPayload, EveryTruncationFailsCleanly) {
  const std::string full =
      R"({"run_id":"r1","agent_type":"claude","params":{"query":"q \u00e9","attachments":[{"name":"a"}],)"
      R"("agent_input":{"n":-1.5e3,"l":[true,false,null,{"x":"y"}]}},"session_id":"s"})";
  pb::RunDispatchPayload p;
  ASSERT_TRUE(UnmarshalPayload(full, &p).has_value());
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(full.substr(0, n));
    EXPECT_FALSE(UnmarshalPayload(full.substr(0, n), &p).has_value());
  }
}

// --- envelope

TEST(Envelope, ParsesTypeAndRawPayload) {
  // The payload must come back with its inner blanks untouched, because it is kept as text and not
  // parsed and written again. The extra "id" member is passed over.
  auto env = ParseEnvelope(R"({"type":"runtime:run_dispatch","payload":{"run_id" : "r1", "x":[1, 2]},"id":7})");
  ASSERT_TRUE(env.has_value()) << env.error().text();
  EXPECT_EQ(env->type, "runtime:run_dispatch");
  EXPECT_EQ(env->payload, R"({"run_id" : "r1", "x":[1, 2]})");

  // Order and letter case of the names do not matter. The null payload is kept as the four letters
  // null, which sets it apart from a missing payload, where the text is empty, as the next frame
  // shows.
  env = ParseEnvelope(R"( {"Payload": null, "TYPE": "runtime:heartbeat_ack"} )");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->type, "runtime:heartbeat_ack");
  EXPECT_EQ(env->payload, "null");

  env = ParseEnvelope(R"({"type":"a","type":"b"})");  // the later member wins
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->type, "b");
  EXPECT_EQ(env->payload, "");

  // Plain types are read straight from the text; the rest are decoded.
  struct Case {
    const char* frame;
    const char* type;
  } cases[] = {
      {R"({ "type" : " spaced type " , "payload" : 1 })", " spaced type "},
      {R"({"type":"runtime:\u0072un_\u0064ispatch"})", "runtime:run_dispatch"},
      {R"({"type":"a\"b\\c\/d"})", "a\"b\\c/d"},
      {"{\"type\":\"caf\xc3\xa9\"}", "caf\xc3\xa9"},
      {R"({"type":""})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    env = ParseEnvelope(c.frame);
    ASSERT_TRUE(env.has_value()) << env.error().text();
    EXPECT_EQ(env->type, c.type);
  }
}

// These frames are valid JSON of the wrong shape, and the full error text is compared, in the
// wording of Go's encoding/json. A null type is allowed, but a frame that is null as a whole is
// not.
TEST(Envelope, RefusesWhatIsNoEnvelope) {
  struct Case {
    const char* frame;
    const char* want;
  } cases[] = {
      {R"({"type":5,"payload":{}})", "json: cannot unmarshal number into Go struct field envelope.type of type string"},
      {R"({"type":{"a":1}})", "json: cannot unmarshal object into Go struct field envelope.type of type string"},
      {R"({"type":true})", "json: cannot unmarshal bool into Go struct field envelope.type of type string"},
      {R"([{"type":"x"}])", "json: cannot unmarshal array into Go value of type envelope"},
      {R"("x")", "json: cannot unmarshal string into Go value of type envelope"},
      {"null", "json: cannot unmarshal null into Go value of type envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto env = ParseEnvelope(c.frame);
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().text(), c.want);
  }
  // Broken syntax, as opposed to the wrong shape above. Here just the failure counts; the wording
  // is left open.
  for (const char* broken : {"", "{", R"({"type":"x",})", "{} x"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(ParseEnvelope(broken).has_value());
  }
}

TEST(Envelope, TypeFirstAndPayloadCompactedWithHTMLEscapes) {
  auto frame =
      MarshalEnvelope("runtime:<error>", "{ \"message\" : \"<b> & \\\"q\\\" \xe2\x80\xa8\" ,\n \"n\": [1, 2] }");
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_EQ(
      *frame,
      R"({"type":"runtime:\u003cerror\u003e","payload":{"message":"\u003cb\u003e \u0026 \"q\" \u2028","n":[1,2]}})");

  // The payload text stops in the middle of an object. It is checked while being compacted, so a
  // caller cannot put broken JSON into a frame.
  auto bad = MarshalEnvelope("runtime:error", "{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), StartsWith("json: error calling MarshalJSON for type json.RawMessage: "));
}

TEST(Envelope, EncodeFrameRoundTrip) {
  pb::ErrorPayload p;
  p.set_code("invalid_frame");
  p.set_message("<b>");
  auto frame = EncodeFrame("runtime:error", p);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_EQ(*frame, R"({"type":"runtime:error","payload":{"code":"invalid_frame","message":"\u003cb\u003e"}})");

  auto env = ParseEnvelope(*frame);
  ASSERT_TRUE(env.has_value());
  pb::ErrorPayload back;
  ASSERT_TRUE(UnmarshalPayload(env->payload, &back).has_value());
  EXPECT_EQ(back.message(), "<b>");

  pb::RunDispatchPayload d;
  // A missing payload gives empty text and a null one gives "null"; the decoder refuses both. A
  // dispatch without a payload therefore fails and does not pass for one with all fields unset.
  EXPECT_FALSE(UnmarshalPayload(ParseEnvelope(R"({"type":"runtime:run_dispatch"})")->payload, &d).has_value());
  EXPECT_FALSE(
      UnmarshalPayload(ParseEnvelope(R"({"type":"runtime:run_dispatch","payload":null})")->payload, &d).has_value());
}

// EncodeFrame writes the envelope in one pass; it must give what the two
// steps give, escapes, nesting and failures included.
TEST(Envelope, EncodeFrameEqualsMarshalPayloadThenMarshalEnvelope) {
  // Builds a chain of Structs `depth` levels deep by moving `s` down to each new child, then puts
  // a leaf that needs escaping at the bottom. Used below with 1500 levels, well past the 100 that
  // decoding accepts, since encoding has to cope with them.
  auto nested = [](int depth) {
    pb::RunMessagePayload p;
    google::protobuf::Struct* s = p.mutable_message()->mutable_input();
    for (int i = 0; i < depth; ++i) s = (*s->mutable_fields())["k"].mutable_struct_value();
    (*s->mutable_fields())["leaf"] = Str("<&>");
    return p;
  };
  // `make` returns a pointer to the common Message base because the rows build different payload
  // types.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
  } cases[] = {
      {"HTML, quotes, backslashes and control characters in strings",
       [] {
         auto p = std::make_unique<pb::RunMessagePayload>();
         p->set_run_id("r<1>&");
         p->set_seq(-7);
         pb::AgentMessage* m = p->mutable_message();
         m->set_content("a<b>c&d \"q\" \\ \x01\x1f\b\f\n\r\t end");
         // Holds both characters that need escaping, U+2028 and U+2029, next to near misses:
         // U+2026 shares their first two bytes and the euro sign the first. An encoder that tested
         // fewer than three bytes would get those wrong.
         m->set_output("\xe2\x80\xa8line\xe2\x80\xa9sep \xe2\x80\xa6 \xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9");
         (*m->mutable_input()->mutable_fields())["<key & \xe2\x80\xa8>"] = Str("</script>");
         (*m->mutable_input()->mutable_fields())["n"] = Num(1.5e-7);
         google::protobuf::ListValue* l = (*m->mutable_extra()->mutable_fields())["list"].mutable_list_value();
         *l->add_values() = Str("&amp;");
         l->add_values()->set_bool_value(true);
         l->add_values()->set_null_value(google::protobuf::NULL_VALUE);
         return p;
       }},
      {"map keys and nested messages",
       [] {
         auto p = std::make_unique<pb::RunResultPayload>();
         p->set_run_id("r");
         pb::AgentResult* r = p->mutable_result();
         r->set_status("completed");
         r->set_duration_ms(100);
         (*r->mutable_usage())["m<1>"].set_input_tokens(3);
         (*r->mutable_usage())["a&b"].set_cache_write_tokens(9);
         return p;
       }},
      {"repeated strings and a map of messages",
       [] {
         auto p = std::make_unique<pb::RegisterPayload>();
         p->set_runtime_id("gw");
         p->add_supported_agent_types("<x>");
         p->add_supported_agent_types("");
         (*p->mutable_backends())["a>b"].set_mode("cli");
         return p;
       }},
      {"empty payload", [] { return std::make_unique<pb::RunCancelAckPayload>(); }},
      {"deep nesting", [&] { return std::make_unique<pb::RunMessagePayload>(nested(1500)); }},
      {"invalid UTF-8",
       [] {
         auto p = std::make_unique<pb::ErrorPayload>();
         p->set_message("ok \xe2\x80");
         return p;
       }},
      {"a number JSON cannot carry",
       [] {
         auto p = std::make_unique<pb::RunMessagePayload>();
         (*p->mutable_message()->mutable_input()->mutable_fields())["n"] = Num(std::numeric_limits<double>::infinity());
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = c.make();
    // One type needs no escaping and one does, so the type string is covered along with the
    // payload.
    for (const char* type : {"runtime:run_message", "runtime:<x>"}) {
      auto one = EncodeFrame(type, *payload);
      auto p = MarshalPayload(*payload);
      // When the payload cannot be encoded there is nothing to wrap. The one-pass encoder must
      // then fail as well, with the same cause behind its prefix, and no envelope comparison
      // follows for this type.
      if (!p) {
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().text(), "marshal payload: " + p.error().text());
        continue;
      }
      auto two = MarshalEnvelope(type, *p);
      ASSERT_TRUE(two.has_value()) << two.error().text();
      ASSERT_TRUE(one.has_value()) << one.error().text();
      EXPECT_EQ(*one, *two);
    }
  }
}

// --- libprotobuf's own log lines

TEST(SilenceProtobufLogging, RoutesToTheLoggerAtDebug) {
  // Has to be in place before the message is serialised, or the line would go to another logger.
  // The test does not call `SilenceProtobufLogging` itself, so it depends on the routing already
  // being active through linking the codec.
  base::ScopedCaptureLogger capture;
  pb::AgentMessage m;
  m.set_content("\xff");  // the binary serialiser complains about this
  std::string bytes;
  // Binary serialisation succeeds despite the bad byte and merely logs a complaint, unlike
  // `MarshalPayload`, which refuses such text.
  ASSERT_TRUE(m.SerializeToString(&bytes));
  bool found = false;
  for (const auto& r : capture.sink().Records()) {
    // `rfind` with position 0 can match at the very start alone, so this is a prefix test. Other
    // records that were captured are passed over.
    if (r.msg.rfind("protobuf: ", 0) == 0) {
      found = true;
      EXPECT_EQ(r.level, base::Level::kDebug);
      EXPECT_THAT(r.msg, HasSubstr("invalid UTF-8"));
      // The record's own level is lowered to DEBUG, and libprotobuf's severity is kept as an
      // attribute so that it is not lost.
      EXPECT_EQ(base::AttrText(r, "severity"), "ERROR");
    }
  }
  // Without this the test would pass when no line was captured at all, since the checks in the
  // loop would not run.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvane::runtime
