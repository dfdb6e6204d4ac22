/*
 * Exercises the store through real files: a test puts JSON into a fresh temporary directory, opens
 * a store on it, and checks the results, the exact error texts or the bytes left on disk. Bots and
 * bindings behave differently. Bots come from a cache that changes only on a successful reload,
 * while an edit to the bindings file is seen by the next call. The remaining cases cover time
 * zones in written timestamps, concurrent writers and duplicate message ids.
 */
#include "server/internal/gateway/wecomchannel/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/pkg/base/task.h"
#include "server/pkg/base/testing/temp_dir.h"

namespace corvane::wecomchannel {
namespace {

using base::testing::TempDir;

// Sets TZ for the scope.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string because the following setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, so the destructor unsets it again instead of leaving a value
  // behind.
  std::optional<std::string> old_;
};

// Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void.
std::shared_ptr<Store> open(const std::string& dir) {
  auto s = NewFileStore(dir);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return *s;
}

TEST(StoreTest, NewFileStoreCreatesTheDirectoryAndNothingElse) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  auto store = open(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // A regular file now stands where a parent directory is needed. The error names both the
  // requested directory and the component that failed, "/file".
  tmp.File("file", "x");
  auto failed = NewFileStore(tmp.path() + "/file/sub");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "create wecom data dir " + tmp.path() + "/file/sub: mkdir " + tmp.path() + "/file: not a directory");
}

TEST(StoreTest, BotFileContents) {
  // A null second member means the text parses to no bots; otherwise it is the whole expected
  // error. Keys match without regard to case, so "BOT_ID" collides with "bot_id".
  const std::pair<const char*, const char*> cases[] = {
      {"", nullptr},
      {"null", nullptr},
      {"[]", nullptr},
      {R"([{"bot_id":"a"},{"BOT_ID":"a"}])", "duplicate bot_id a in wecom.json"},
      {R"([{"bot_id":"a"},{"secret":"s"}])", "wecom.json: bot_id is required"},
      {R"({"bot_id":"a"})", "parse wecom.json: json: cannot unmarshal object into Go value of type []BotConfig"},
      {R"([{"bot_id":1}])",
       "parse wecom.json: json: cannot unmarshal number into Go struct field BotConfig.bot_id of type string"},
      {" ", "parse wecom.json: unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    TempDir tmp;
    tmp.File("wecom.json", text);
    auto store = open(tmp.path());
    auto bots = store->ListBots();
    if (want == nullptr) {
      ASSERT_TRUE(bots.has_value()) << text << ": " << bots.error().text();
      EXPECT_TRUE(bots->empty());
    } else {
      ASSERT_FALSE(bots.has_value()) << text;
      EXPECT_EQ(bots.error().text(), want);
    }
  }
  // With no wecom.json at all, the list is empty and not an error.
  TempDir none;
  EXPECT_TRUE(open(none.path())->ListBots()->empty());
}

TEST(StoreTest, BotsAreCachedAndAFailedReloadKeepsTheCache) {
  TempDir tmp;
  // "Secret" still fills the secret despite its capital, and the unknown key "x" is ignored.
  tmp.File("wecom.json",
           R"([{"bot_id":"a","Secret":"s","agent_type":"mock-agent","agent_id":"ag","work_dir":"/w","x":1}])");
  auto store = open(tmp.path());
  auto a = store->GetBot("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (BotConfig{"a", "s", "mock-agent", "ag", "/w"}));
  EXPECT_EQ(store->GetBot("zz").error().text(), "bot not found: zz");
  tmp.File("wecom.json", "[{");
  EXPECT_FALSE(store->ReloadBots().has_value());
  EXPECT_EQ(store->ListBots()->size(), 1u);
  EXPECT_TRUE(store->GetBot("a").has_value());
  tmp.File("wecom.json", R"([{"bot_id":"b"}])");
  EXPECT_EQ(store->ListBots()->at(0).BotID, "a");  // cached
  EXPECT_EQ(store->ReloadBots()->at(0).BotID, "b");
  // A successful reload replaces the whole set, so a bot no longer in the file is gone.
  EXPECT_FALSE(store->GetBot("a").has_value());
}

TEST(StoreTest, BindingsByteForByteInTwoTimeZones) {
  // POSIX TZ offsets count westward, so "XST-8" is eight hours ahead of UTC and midnight UTC is
  // written as 08:00+08:00.
  const std::pair<const char*, const char*> zones[] = {{"UTC0", "Z"}, {"XST-8", "+08:00"}};
  for (const auto& [tz, suffix] : zones) {
    // Must come before the timestamp is built, since Local takes its offset from the current zone.
    ScopedTZ zone(tz);
    TempDir tmp;
    auto store = open(tmp.path());
    // 2024-01-01T00:00:00.5Z
    const base::Timestamp at = base::Timestamp::Local(
        std::chrono::system_clock::time_point(std::chrono::seconds(1704067200) + std::chrono::milliseconds(500)));
    ASSERT_TRUE(store->SetBinding({"b1", "c1", "s1", at}).has_value());
    const std::string when = std::string(suffix) == "Z" ? "2024-01-01T00:00:00.5Z" : "2024-01-01T08:00:00.5+08:00";
    EXPECT_EQ(tmp.Read("bindings.json"),
              "[\n  {\n    \"bot_id\": \"b1\",\n    \"chat_id\": \"c1\",\n    \"tolvek_session_id\": \"s1\",\n"
              "    \"created_at\": \"" +
                  when + "\"\n  }\n]");
  }
}

TEST(StoreTest, EntriesReadBackKeepTheirOffsetAndPlace) {
  ScopedTZ zone("UTC0");
  TempDir tmp;
  tmp.File("bindings.json",
           R"([{"bot_id":"b","chat_id":"c1","tolvek_session_id":"old","created_at":"2023-05-01T10:00:00+09:00"},
                                 {"bot_id":"b","chat_id":"c2","tolvek_session_id":"keep","created_at":"2023-05-01T10:00:00.100-03:00"}])");
  auto store = open(tmp.path());
  ASSERT_TRUE(store->SetBinding({"b", "c1", "new", base::Timestamp{1704067200, 0, 0}}).has_value());
  const std::string file = tmp.Read("bindings.json");
  EXPECT_LT(file.find("\"new\""), file.find("\"keep\""));  // replaced in its place
  // The untouched entry is rewritten too: its -03:00 offset survives although TZ is UTC, and .100
  // is shortened to .1.
  EXPECT_NE(file.find("2023-05-01T10:00:00.1-03:00"), std::string::npos) << file;
  EXPECT_EQ(file.find("+09:00"), std::string::npos);
  EXPECT_EQ((*store->GetBinding("b", "c2"))->tolvek_session_id, "keep");
  // Chat ids are case-sensitive. A missing binding is a successful result holding an empty
  // optional, not an error.
  EXPECT_FALSE(store->GetBinding("b", "C2")->has_value());
  ASSERT_TRUE(store->SetBinding({"b", "c3", "s3", {}}).has_value());
  EXPECT_EQ(tmp.Read("bindings.json").rfind("\"c3\""), tmp.Read("bindings.json").find("\"c3\""));
}

TEST(StoreTest, DeleteBindingWritesTheFileAndRemovesEveryCopy) {
  TempDir tmp;
  auto store = open(tmp.path());
  // Deleting from a store with no bindings file succeeds and still creates one.
  ASSERT_TRUE(store->DeleteBinding("b", "c").has_value());
  EXPECT_EQ(tmp.Read("bindings.json"), "[]");
  tmp.File("bindings.json",
           R"([{"bot_id":"b","chat_id":"c"},{"bot_id":"b","chat_id":"d"},{"bot_id":"b","chat_id":"c"}])");
  ASSERT_TRUE(store->DeleteBinding("b", "c").has_value());
  EXPECT_EQ(tmp.Read("bindings.json").find("\"c\""), std::string::npos);
  EXPECT_NE(tmp.Read("bindings.json").find("\"d\""), std::string::npos);
}

TEST(StoreTest, AFileThatDoesNotParseIsNeverWrittenOver) {
  TempDir tmp;
  tmp.File("bindings.json", R"([{"bot_id":"b","created_at":"yesterday"}])");
  auto store = open(tmp.path());
  auto set = store->SetBinding({"b", "c", "s", {}});
  ASSERT_FALSE(set.has_value());
  // rfind with position 0 is a prefix test, leaving the rest of the parse message open.
  EXPECT_EQ(set.error().text().rfind("parse bindings.json: parsing time \"yesterday\"", 0), 0u) << set.error().text();
  EXPECT_FALSE(store->DeleteBinding("b", "c").has_value());
  EXPECT_FALSE(store->GetBinding("b", "c").has_value());
  EXPECT_EQ(tmp.Read("bindings.json"), R"([{"bot_id":"b","created_at":"yesterday"}])");
}

// Each task rewrites its own chat's entry in the one shared file, so unserialized read-and-write
// cycles would drop other tasks' entries.
TEST(StoreTest, ConcurrentSetBindingsLoseNothing) {
  TempDir tmp;
  auto store = open(tmp.path());
  base::TaskGroup tasks;
  constexpr int kChats = 24;
  for (int i = 0; i < kChats; ++i) {
    ASSERT_TRUE(
        tasks
            .Go([&store, i] {
              for (int round = 0; round < 5; ++round) {
                EXPECT_TRUE(
                    store->SetBinding({"b", "c" + std::to_string(i), "s" + std::to_string(round), {}}).has_value());
              }
            })
            .has_value());
  }
  tasks.Wait();
  for (int i = 0; i < kChats; ++i) {
    auto b = store->GetBinding("b", "c" + std::to_string(i));
    ASSERT_TRUE(b.has_value() && b->has_value()) << i;
    // Rounds run in order within a task, 0 to 4, so the last write is "s4".
    EXPECT_EQ((*b)->tolvek_session_id, "s4");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/bindings.json.tmp"));
}

TEST(StoreTest, DuplicatesWithinTheWindowAndTheLimitThatEmptiesTheSet) {
  TempDir tmp;
  auto store = open(tmp.path());
  // Asking also records the id, which is why the same question gives true next time.
  EXPECT_FALSE(store->IsDuplicate("m"));
  EXPECT_TRUE(store->IsDuplicate("m"));
  for (int i = 0; i < 10000; ++i) (void)store->IsDuplicate("id" + std::to_string(i));
  // "m" and 9999 more filled the set; "id9999" was the 10001st.
  EXPECT_FALSE(store->IsDuplicate("m"));
}

}  // namespace
}  // namespace corvane::wecomchannel
