/*
 * Runs the Lark store against real files in a temporary directory. Most tests write a file, call
 * the store and then compare the result, the exact error text or the bytes left on disk, so a
 * change in wording or JSON layout shows up here. Bots are read through a cache that changes on
 * reload, while bindings are written through to their file. The last test covers the in-memory set
 * of received message ids and its log output.
 */
#include "server/internal/gateway/larkchannel/store.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/pkg/base/log.h"

namespace corvane::larkchannel {
namespace {

namespace fs = std::filesystem;

// A fresh data directory per test, removed afterwards.
struct DataDir {
  fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "corvane-lark-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl and returns a pointer into it, so the string must be
    // writable and the path is built before tmpl goes away.
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  ~DataDir() { fs::remove_all(root); }

  void put(const std::string& name, const std::string& text) const {
    std::ofstream(root / name, std::ios::binary | std::ios::trunc) << text;
  }
  [[nodiscard]] std::string get(const std::string& name) const {
    std::ifstream in(root / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  [[nodiscard]] std::shared_ptr<Store> store(DedupOptions dedup = {}) const {
    auto s = NewFileStore(root.string(), std::move(dedup));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller gets null.
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : nullptr;
  }
};

TEST(LarkStoreTest, BotFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> feishu, lark;  // nullopt: no such file
    std::string want_err;                     // "" : success
    std::size_t want_bots = 0;
  };
  // Zero bytes succeed where blanks fail. A duplicate's message takes its first file name from the
  // entry already stored and its second from the file being read, hence lark.json twice in one
  // row. An entry without an app id still counts as a bot. The want_bots of a failing row is not
  // checked.
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt, "", 0},
      {"zero bytes both", "", "", "", 0},
      {"null", "null", std::nullopt, "", 0},
      {"blanks", "  \n", std::nullopt, "parse feishu.json: unexpected end of JSON input", 0},
      {"one each", R"([{"app_id":"a"}])", R"([{"APP_ID":"b","region":"feishu"}])", "", 2},
      {"across files", R"([{"app_id":"a"}])", R"([{"app_id":"a"}])", "duplicate app_id a in feishu.json and lark.json",
       0},
      {"twice in lark", std::nullopt, R"([{"app_id":"x"},{"app_id":"x"}])",
       "duplicate app_id x in lark.json and lark.json", 0},
      {"wrong type", std::nullopt, R"([{"app_id":1}])",
       "parse lark.json: json: cannot unmarshal number into Go struct field BotConfig.app_id of type string", 0},
      {"object", R"({"app_id":"a"})", std::nullopt,
       "parse feishu.json: json: cannot unmarshal object into Go value of type []BotConfig", 0},
      {"no app id", R"([{"agent_type":"claude"}])", std::nullopt, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps one row's files from leaking into the next.
    DataDir dir;
    if (c.feishu) dir.put("feishu.json", *c.feishu);
    if (c.lark) dir.put("lark.json", *c.lark);
    auto bots = dir.store()->ListBots();
    if (!c.want_err.empty()) {
      ASSERT_FALSE(bots.has_value());
      EXPECT_EQ(bots.error().text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(bots.has_value()) << bots.error().text();
    EXPECT_EQ(bots->size(), c.want_bots);
  }
}

TEST(LarkStoreTest, BotFieldsRegionsAndTheCache) {
  DataDir dir;
  dir.put("lark.json", R"([{"app_id":"cli_1","app_secret":"s","agent_type":"claude","agent_id":"ag",)"
                       R"("work_dir":"/w","region":"feishu","extra":1}])");
  auto store = dir.store();
  // GetBot before any ListBots reads the files.
  auto bot = store->GetBot("cli_1");
  ASSERT_TRUE(bot.has_value()) << bot.error().text();
  // The row says "feishu" but was read from lark.json, so Region is "lark"; the unknown key
  // "extra" is ignored.
  EXPECT_EQ(*bot, (BotConfig{"cli_1", "s", "claude", "ag", "/w", "lark"}));
  EXPECT_EQ(store->GetBot("cli_2").error().text(), "bot not found: cli_2");

  // Cached: a new file counts only after a reload, and a failed reload keeps
  // the last good bots.
  dir.put("feishu.json", R"([{"app_id":"cli_2"}])");
  // A miss in the loaded cache does not send the store back to disk.
  EXPECT_FALSE(store->GetBot("cli_2").has_value());
  ASSERT_TRUE(store->ReloadBots().has_value());
  EXPECT_EQ(store->GetBot("cli_2")->Region, "feishu");
  // An unclosed array makes the reload fail after cli_2 has already been loaded.
  dir.put("feishu.json", "[");
  auto failed = store->ReloadBots();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "parse feishu.json: unexpected end of JSON input");
  EXPECT_TRUE(store->GetBot("cli_2").has_value());
  // The two are cli_1 from lark.json and cli_2 from the feishu.json that last parsed.
  EXPECT_EQ(store->ListBots()->size(), 2u);

  // A first load that fails leaves the cache unloaded: the next call reads again.
  DataDir other;
  other.put("lark.json", "{");
  auto fresh = other.store();
  EXPECT_FALSE(fresh->ListBots().has_value());
  other.put("lark.json", R"([{"app_id":"z"}])");
  EXPECT_EQ(fresh->ListBots()->size(), 1u);
}

TEST(LarkStoreTest, NewFileStoreNamesTheDirectory) {
  DataDir dir;
  dir.put("file", "x");
  // The parent of "sub" is a regular file, so creating the directories must fail. The error names
  // the directory asked for first, then the path at which mkdir stopped.
  auto failed = NewFileStore((dir.root / "file" / "sub").string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "create lark data dir " + (dir.root / "file" / "sub").string() + ": mkdir " +
                                       (dir.root / "file").string() + ": not a directory");
}

// The offset is in seconds east of UTC, so 8 * 3600 stands for +08:00.
base::Timestamp at(int64_t secs, int32_t nanos, int32_t offset) { return {secs, nanos, offset}; }

TEST(LarkStoreTest, BindingsFileBytesAfterSetReplaceAndDelete) {
  DataDir dir;
  auto store = dir.store();
  // Deleting from no file writes "[]".
  ASSERT_TRUE(store->DeleteBinding("a", "c").has_value());
  EXPECT_EQ(dir.get("bindings.json"), "[]");

  ASSERT_TRUE(store->SetBinding({"a", "c<1>", "s1", at(1704067200, 120000000, 8 * 3600)}).has_value());
  ASSERT_TRUE(store->SetBinding({"a", "c2", "s&2", at(1704067200, 0, 0)}).has_value());
  // Replaced in place, with its own offset.
  ASSERT_TRUE(store->SetBinding({"a", "c<1>", "s3", at(1704067201, 500, -5 * 3600)}).has_value());
  EXPECT_EQ(dir.get("bindings.json"),
            "[\n"
            "  {\n"
            "    \"app_id\": \"a\",\n"
            "    \"chat_id\": \"c\\u003c1\\u003e\",\n"
            "    \"tolvek_session_id\": \"s3\",\n"
            "    \"created_at\": \"2023-12-31T19:00:01.0000005-05:00\"\n"
            "  },\n"
            "  {\n"
            "    \"app_id\": \"a\",\n"
            "    \"chat_id\": \"c2\",\n"
            "    \"tolvek_session_id\": \"s\\u00262\",\n"
            "    \"created_at\": \"2024-01-01T00:00:00Z\"\n"
            "  }\n"
            "]");
  auto got = store->GetBinding("a", "c<1>");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->created_at, at(1704067201, 500, -5 * 3600));
  // Bot ids are compared with case, and a missing binding is a success holding no value, not an
  // error.
  EXPECT_FALSE(store->GetBinding("A", "c2")->has_value());

  // A rewrite keeps every other entry's own offset.
  ASSERT_TRUE(store->DeleteBinding("a", "c2").has_value());
  // Deleting an unknown chat succeeds and leaves the other entries alone.
  ASSERT_TRUE(store->DeleteBinding("a", "nothing").has_value());
  EXPECT_NE(dir.get("bindings.json").find("-05:00"), std::string::npos);
  ASSERT_TRUE(store->DeleteBinding("a", "c<1>").has_value());
  EXPECT_EQ(dir.get("bindings.json"), "[]");
}

TEST(LarkStoreTest, ABindingsFileThatDoesNotParseIsNeverOverwritten) {
  DataDir dir;
  // The JSON itself is valid; the blank in place of the "T" makes the time unparsable.
  const std::string bad = R"([{"app_id":"a","chat_id":"c","created_at":"2024-01-01 00:00:00"}])";
  dir.put("bindings.json", bad);
  auto store = dir.store();
  auto got = store->GetBinding("a", "c");
  ASSERT_FALSE(got.has_value());
  // rfind from position 0 tests for a prefix only, leaving the rest of the time error open.
  EXPECT_EQ(got.error().text().rfind("parse bindings.json: parsing time ", 0), 0u) << got.error().text();
  // Set and delete both fail on the unreadable file instead of starting from an empty list, which
  // would wipe out its entries.
  EXPECT_FALSE(store->SetBinding({"a", "c", "s", {}}).has_value());
  EXPECT_FALSE(store->DeleteBinding("a", "c").has_value());
  EXPECT_EQ(dir.get("bindings.json"), bad);
  dir.put("bindings.json", "");
  // The same store now succeeds on an empty file, so the earlier parse failure was not kept.
  EXPECT_FALSE(store->GetBinding("a", "c")->has_value());
}

// Both chats share one file, so each set has to read, change and write it as one step. If two sets
// interleaved, the later write could drop the other chat's entry.
TEST(LarkStoreTest, ConcurrentSetBindingOfTwoChatsLosesNeither) {
  DataDir dir;
  auto store = dir.store();
  constexpr int kRounds = 50;
  auto writer = [&](const char* chat) {
    for (int i = 0; i < kRounds; ++i) {
      auto ok = store->SetBinding({"a", chat, fmt::format("s{}", i), at(1704067200 + i, 0, 0)});
      // A failed ASSERT returns from the lambda only: it ends this writer, not the test.
      ASSERT_TRUE(ok.has_value()) << ok.error().text();
    }
  };
  std::thread t1(writer, "c1");
  std::thread t2(writer, "c2");
  t1.join();
  t2.join();
  // Each writer's rounds run from 0 to 49, so the last session of both chats is s49.
  EXPECT_EQ((*store->GetBinding("a", "c1"))->tolvek_session_id, fmt::format("s{}", kRounds - 1));
  EXPECT_EQ((*store->GetBinding("a", "c2"))->tolvek_session_id, fmt::format("s{}", kRounds - 1));
  // No temporary file may be left beside the bindings once the writers are done.
  EXPECT_FALSE(fs::exists(dir.root / "bindings.json.tmp"));
}

TEST(LarkStoreTest, TheIdPastTheDedupLimitEmptiesTheSet) {
  base::ScopedCaptureLogger log;
  DataDir dir;
  DedupOptions small;
  small.max_entries = 3;
  auto store = dir.store(small);
  // IsDuplicate records the id it is asked about, so these calls fill the set to its limit of 3.
  for (const char* id : {"m1", "m2", "m3"}) EXPECT_FALSE(store->IsDuplicate(id));
  EXPECT_TRUE(store->IsDuplicate("m1"));
  EXPECT_FALSE(store->IsDuplicate("m4"));  // the fourth: cleared, itself included
  // Both ids count as new again after the clearing. Recording them brings the set to two entries,
  // under the limit, so only one warning is logged.
  EXPECT_FALSE(store->IsDuplicate("m4"));
  EXPECT_FALSE(store->IsDuplicate("m1"));
  auto warned = log.sink().Find("larkchannel: dedup map exceeded max, clearing");
  ASSERT_EQ(warned.size(), 1u);
  // The size is taken before clearing and includes the id that went past the limit: 3 + 1 = 4.
  EXPECT_EQ(base::AttrText(warned[0], "size"), "4");
  EXPECT_EQ(base::AttrText(warned[0], "max"), "3");
}

}  // namespace
}  // namespace corvane::larkchannel
