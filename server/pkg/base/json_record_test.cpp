/*
 * Tests the record reader through one sample record that has plain fields, a nested object and an
 * array of objects. The helper read parses a text, fills a Frame and turns the reader's Status
 * into its result, and the tests look either at the filled fields or at the exact error message.
 */
#include "server/pkg/base/json_record.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

struct Item {
  std::string kind;
  std::string text;
};
struct Frame {
  std::string cmd;
  std::string req_id;
  int64_t code = 0;
  bool done = false;
  std::vector<Item> items;
};

// Parse errors and type mismatches come back through the same Result. The parsed value v stays
// alive for as long as r, which points into it.
Result<Frame> read(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v) return Fail(v.error());
  Frame f;
  JsonRecord r(*v, "frame");
  r.String("cmd", f.cmd);
  r.Object("headers", "header").String("req_id", f.req_id);
  r.Int("code", f.code);
  r.Bool("done", f.done);
  // Runs once per object or null element. A null one still pushes an Item with empty strings, so
  // f.items keeps the array's length.
  r.Records("items", "item", [&](JsonRecord& e) {
    Item it;
    e.String("kind", it.kind);
    e.Object("text", "text").String("content", it.text);
    f.items.push_back(it);
  });
  // Asked once, after all reads: the nested readers have put their errors into r.
  if (auto ok = r.Status(); !ok) return Fail(ok.error());
  return f;
}

TEST(JsonRecordTest, FillsDeclaredMembersWithoutRegardToCaseAndLeavesAbsentOnes) {
  auto f = read(R"({"CMD":"ping","Headers":{"REQ_ID":"r1"},"code":7,"other":[1],"done":null,
                   "items":[{"kind":"text","text":{"content":"a"}},null,{"kind":"image"}]})");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->cmd, "ping");
  EXPECT_EQ(f->req_id, "r1");
  EXPECT_EQ(f->code, 7);
  EXPECT_FALSE(f->done);
  // Three, not two: the null in the middle counts.
  ASSERT_EQ(f->items.size(), 3u);
  EXPECT_EQ(f->items[0].text, "a");
  EXPECT_EQ(f->items[2].kind, "image");
  // A top-level null reads as a record with no members, not as a mismatch.
  EXPECT_TRUE(read("null").has_value());
}

TEST(JsonRecordTest, AMemberOfTheWrongTypeFailsTheWholeRecord) {
  // The last case holds two mismatches and expects the one read first. For 1.5 the message
  // includes the value, since the number itself is at fault; for the string "1" it names only the
  // type.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":1})", "json: cannot unmarshal number into Go struct field frame.cmd of type string"},
      {R"({"headers":{"req_id":true}})",
       "json: cannot unmarshal bool into Go struct field frame.headers.req_id of type string"},
      {R"({"headers":"x"})", "json: cannot unmarshal string into Go struct field frame.headers of type header"},
      {R"({"code":1.5})", "json: cannot unmarshal number 1.5 into Go struct field frame.code of type int"},
      {R"({"code":"1"})", "json: cannot unmarshal string into Go struct field frame.code of type int"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go struct field frame.items of type []item"},
      {R"({"items":[{"text":{"content":2}}]})",
       "json: cannot unmarshal number into Go struct field frame.items.text.content of type string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type frame"},
      {R"({"cmd":2,"code":"x"})", "json: cannot unmarshal number into Go struct field frame.cmd of type string"},
  };
  for (const auto& [text, want] : cases) {
    auto f = read(text);
    ASSERT_FALSE(f.has_value()) << text;
    EXPECT_EQ(f.error().text(), want);
    EXPECT_EQ(f.error().code(), ErrorCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace corvane::base
