/*
 * Pins down the exact text of the bindings file, what decoding accepts and refuses, how list edits
 * treat duplicates, and what the file and directory helpers leave on disk. The conversion and list
 * tests work in memory; the others use a temporary directory and provoke failures by placing a
 * directory or a plain file where the helper needs something else. Error texts are compared too,
 * so a changed wording fails here.
 */
#include "server/internal/gateway/chatchannel/bindings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/gateway/chatchannel/files.h"
#include "server/pkg/base/testing/temp_dir.h"

namespace corvane::chatchannel {
namespace {

base::Timestamp at(int64_t secs, int32_t nanos, int32_t offset) { return {secs, nanos, offset}; }

TEST(BindingsTest, EncodesByteForByte) {
  EXPECT_EQ(EncodeBindings({}, "bot_id"), "[]");
  // 1704067200 is midnight UTC on 2024-01-01. With an offset of 8 * 3600 seconds it prints as
  // 08:00:00+08:00, and 120000000 nanoseconds shrink to .12.
  const std::vector<Binding> list = {
      {"b1", "c<1>", "s&1", at(1704067200, 120000000, 8 * 3600)},
      {"b2", "c2", "s2", at(1704067200, 0, 0)},
  };
  EXPECT_EQ(EncodeBindings(list, "bot_id"),
            "[\n"
            "  {\n"
            "    \"bot_id\": \"b1\",\n"
            "    \"chat_id\": \"c\\u003c1\\u003e\",\n"
            "    \"tolvek_session_id\": \"s\\u00261\",\n"
            "    \"created_at\": \"2024-01-01T08:00:00.12+08:00\"\n"
            "  },\n"
            "  {\n"
            "    \"bot_id\": \"b2\",\n"
            "    \"chat_id\": \"c2\",\n"
            "    \"tolvek_session_id\": \"s2\",\n"
            "    \"created_at\": \"2024-01-01T00:00:00Z\"\n"
            "  }\n"
            "]");
  // 18 characters reach just past the key: 10 for the bracket, brace, line feeds and indentation,
  // 8 for the quoted app_id.
  EXPECT_EQ(EncodeBindings({{"a", "c", "s", {}}}, "app_id").substr(0, 18), "[\n  {\n    \"app_id\"");
}

TEST(BindingsTest, DecodesLenientlyAboutKeysAndStrictlyAboutTypes) {
  auto list = DecodeBindings(R"([{"BOT_ID":"b","Chat_Id":"c","tolvek_session_id":"s",
                                  "created_at":"2024-01-01T08:00:00.5+08:00","extra":1},{"bot_id":"d"}])",
                             "bot_id");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // 08:00:00.5 at +08:00 is half a second past midnight UTC, hence the same seconds as above with
  // 500000000 nanoseconds.
  EXPECT_EQ((*list)[0], (Binding{"b", "c", "s", at(1704067200, 500000000, 8 * 3600)}));
  EXPECT_EQ((*list)[1].created_at, base::Timestamp{});
  // Written back, each keeps the offset it was read with.
  EXPECT_NE(EncodeBindings(*list, "bot_id").find("2024-01-01T08:00:00.5+08:00"), std::string::npos);
  // The second element had no created_at, and its default time still encodes as a valid date.
  EXPECT_NE(EncodeBindings(*list, "bot_id").find("0001-01-01T00:00:00Z"), std::string::npos);

  for (const char* empty : {"", "null"}) EXPECT_TRUE(DecodeBindings(empty, "bot_id")->empty());
  const std::pair<const char*, const char*> bad[] = {
      {R"({})", "json: cannot unmarshal object into Go value of type []SessionBinding"},
      {R"([{"chat_id":7}])",
       "json: cannot unmarshal number into Go struct field SessionBinding.chat_id of type string"},
      {R"([{"created_at":7}])", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"([{"created_at":"now"}])",
       R"(parsing time "now" as "2006-01-02T15:04:05Z07:00": cannot parse "now" as "2006")"},
      {"[", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : bad) {
    auto r = DecodeBindings(text, "bot_id");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(BindingsTest, ListChangesKeepPlacesAndRemoveEveryCopy) {
  // The pair b and c1 is there twice, at places 0 and 2, to tell edits of the first copy from
  // edits of all.
  std::vector<Binding> list = {{"b", "c1", "s1", {}}, {"b", "c2", "s2", {}}, {"b", "c1", "dup", {}}};
  EXPECT_EQ(FindBinding(list, "b", "c1")->tolvek_session_id, "s1");
  // Ids are compared with their case, unlike the keys of the file.
  EXPECT_EQ(FindBinding(list, "b", "C1"), nullptr);
  SetBinding(list, {"b", "c1", "s9", at(1, 0, 0)});
  EXPECT_EQ(list[0].tolvek_session_id, "s9");
  EXPECT_EQ(list[2].tolvek_session_id, "dup");
  SetBinding(list, {"b", "c3", "s3", {}});
  EXPECT_EQ(list.back().chat_id, "c3");
  DeleteBindings(list, "b", "c1");
  // Of s9, c2, dup and c3, both c1 entries go, and c2 and c3 keep their order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].chat_id, "c2");
}

using base::testing::TempDir;

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BindingsTest, TheFileIsReplacedInOneMoveAndAFileThatDoesNotParseIsReported) {
  TempDir dir;
  BindingFile file(dir.path(), "bot_id");
  EXPECT_TRUE(file.Read()->empty());
  ASSERT_TRUE(file.Write({{"b", "c", "s", {}}}).has_value());
  EXPECT_FALSE(std::filesystem::exists(file.Path() + ".tmp"));
  EXPECT_EQ(file.Read()->at(0).tolvek_session_id, "s");
  struct stat st {};
  ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
  // Group and other write bits are left out on both sides: 0664 & ~0022 is 0644, so that mode
  // passes as well as 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Read opens it.
  std::ofstream(file.Path()) << "{broken";
  auto r = file.Read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("parse bindings.json: invalid character", 0), 0u) << r.error().text();

  // A directory where the temporary file should go: the write fails and the
  // file stays as it was.
  std::filesystem::create_directory(file.Path() + ".tmp");
  // The child keeps the directory non-empty, so a plain unlink or rmdir could not clear it out of
  // the way.
  std::filesystem::create_directory(file.Path() + ".tmp/x");
  auto w = file.Write({});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "write bindings tmp: open " + file.Path() + ".tmp: is a directory");
  EXPECT_EQ(slurp(file.Path()), "{broken");
}

TEST(FilesTest, MkdirAllMakesParentsWithMode0755AndNamesWhatFailed) {
  TempDir dir;
  const std::string deep = dir.path() + "/a/b/c";
  // With no umask the mode asked for is the mode made. Under the common 022, a request for 0777
  // would also come out as 0755 and go unnoticed.
  const mode_t old = ::umask(0);
  ASSERT_TRUE(MkdirAll(deep).has_value());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A path that already exists in full is a success, not an error.
  EXPECT_TRUE(MkdirAll(deep).has_value());
  std::ofstream(dir.path() + "/file") << "x";
  auto r = MkdirAll(dir.path() + "/file/sub");
  ASSERT_FALSE(r.has_value());
  // The error names the component that is a plain file, not the full path that was asked for.
  EXPECT_EQ(r.error().text(), "mkdir " + dir.path() + "/file: not a directory");
}

}  // namespace
}  // namespace corvane::chatchannel
