// The managed MCP block of config.toml, byte for byte.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/agent/codex.h"
#include "server/pkg/agent/testutil.h"

namespace corvane::agent {
namespace {

using testing::TempDir;

// Each marker takes its newline here so that expected files can be put together line by line. The
// marker text comes from the driver's own constants, so rewording a marker needs no change in
// these tests.
const std::string kBegin = std::string(kCodexMcpBlockBegin) + "\n";
const std::string kEnd = std::string(kCodexMcpBlockEnd) + "\n";

// Gives the permission bits, or 0 when stat fails, so a missing file shows up as a mismatch with
// 0600 and not as an error. stat follows links, so for a linked path this is the mode of the
// target.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets a fresh directory and log. The log doubles as the measure of how often the file
// was written.
class CodexMcpConfig : public ::testing::Test {
 protected:
  base::Result<> Ensure(std::string_view raw) {
    base::Logger logger(log_);
    return EnsureCodexMcpConfig(path_, raw, &logger);
  }
  // Counts since the start of the test, across all calls of Ensure. Cutting the block out counts
  // as a write as well, under the same message.
  [[nodiscard]] std::size_t Writes() const {
    return log_->Find("codex: wrote managed mcp_servers block to config.toml").size();
  }

  TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::string path_ = dir_.At("config.toml");
  std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
};

// Keys come out sorted, not in the order of the JSON: command is given first, yet args is written
// first. Stable order is what lets the second run produce the same bytes and skip the write.
TEST_F(CodexMcpConfig, AMissingFileGetsTheBlockAloneWithMode0600AndASecondRunWritesNothing) {
  const std::string cfg = R"({"mcpServers":{"docs":{"command":"npx","args":["-y","docs-mcp"],"env":{"TOKEN":"t"}}}})";
  ASSERT_TRUE(Ensure(cfg));
  EXPECT_EQ(dir_.Read("config.toml"), kBegin +
                                          "[mcp_servers.docs]\n"
                                          "args = [\"-y\", \"docs-mcp\"]\n"
                                          "command = \"npx\"\n"
                                          "env = { TOKEN = \"t\" }\n" +
                                          kEnd);
  EXPECT_EQ(Mode(path_), 0600u);
  ASSERT_EQ(Writes(), 1u);
  EXPECT_EQ(base::AttrText(log_->Find("codex: wrote managed mcp_servers block to config.toml")[0], "managed"), "true");

  // The two stats around the second run back up the log count. Putting a new file in place would
  // change the inode, and writing into the old one would change its modification time.
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(Ensure(cfg));
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// A dropped table reaches from its header to the next header that is not below mcp_servers. The
// comment and the blank line after "old" therefore go with it, while the blank line before it
// belongs to the top part and stays. Spaces inside the brackets, a quoted name and a trailing
// comment do not hide a header.
TEST_F(CodexMcpConfig, UserTablesGoAndTheBlockFollowsAfterOneBlankLine) {
  (void)dir_.File("config.toml",
                  "model = \"gpt-5\"\n"
                  "approval_policy = \"never\"\n"
                  "\n"
                  "[mcp_servers.old]\n"
                  "command = \"old\"\n"
                  "# a comment about old\n"
                  "\n"
                  "[mcp_servers.old.env]\n"
                  "X = \"1\"\n"
                  "  [ mcp_servers.\"quoted name\" ]  # trailing\n"
                  "args = []\n"
                  "[profiles.fast]\n"
                  "model = \"o4-mini\"\n"
                  "\n\n\n",
                  0644);
  // The top key is matched without regard to case. Servers are sorted like their keys: b stands
  // first in the JSON, but a is written first.
  ASSERT_TRUE(Ensure(R"({"MCPSERVERS":{"b":{"z":1,"a":2},"a":{"command":"x"}}})"));
  const std::string kept =
      "model = \"gpt-5\"\n"
      "approval_policy = \"never\"\n"
      "\n"
      "[profiles.fast]\n"
      "model = \"o4-mini\"\n";
  EXPECT_EQ(dir_.Read("config.toml"), kept + "\n" + kBegin +
                                          "[mcp_servers.a]\n"
                                          "command = \"x\"\n"
                                          "\n"
                                          "[mcp_servers.b]\n"
                                          "a = 2\n"
                                          "z = 1\n" +
                                          kEnd);
  // The file began as 0644, so a rewrite tightens the mode and does not carry the old one over.
  EXPECT_EQ(Mode(path_), 0600u);

  // A run without MCP servers removes the block and restores nothing.
  ASSERT_TRUE(Ensure(""));
  // Only the block is cut. The blank line put in front of it stays behind, hence the extra newline
  // after the kept text, and the user's old tables do not come back.
  EXPECT_EQ(dir_.Read("config.toml"), kept + "\n");
  EXPECT_EQ(Writes(), 2u);
}

// Absent and empty are different inputs. Blank text or null means nothing is managed and the
// user's tables stay; an object without servers means the managed set is empty, so the user's
// tables are removed.
TEST_F(CodexMcpConfig, NoConfigurationKeepsUserTablesAndAnEmptyOneKeepsNone) {
  const std::string user = "[mcp_servers.mine]\ncommand = \"mine\"\n";
  (void)dir_.File("config.toml", user, 0644);
  for (const char* none : {"", "  ", "null", " null\n"}) {
    SCOPED_TRACE(none);
    ASSERT_TRUE(Ensure(none));
    EXPECT_EQ(dir_.Read("config.toml"), user);
  }
  EXPECT_EQ(Writes(), 0u);  // nothing to remove: never written
  EXPECT_EQ(Mode(path_), 0644u);

  ASSERT_TRUE(Ensure("{}"));
  // With no servers the block is still written, as its two marker lines with nothing between.
  EXPECT_EQ(dir_.Read("config.toml"), kBegin + kEnd);
  ASSERT_TRUE(Ensure(R"({"mcpServers":{}})"));
  // Still one write: an empty mcpServers object renders to the same bytes as {}, so the file is
  // left as it is.
  EXPECT_EQ(Writes(), 1u);

  // Without a file, no configuration leaves no file.
  std::filesystem::remove(path_);
  ASSERT_TRUE(Ensure("null"));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(CodexMcpConfig, ValuesKeysAndEscapes) {
  // Numbers follow their value, not their spelling: 3.0 becomes 3, and 1e21 is written out as 1
  // with 21 zeros. Objects become inline tables at any depth shown here, and "my key" is quoted
  // because of its space but still sorted by its plain text, between int and neg.
  ASSERT_TRUE(Ensure(R"({"mcpServers":{"s":{"int":3,"whole":3.0,"frac":3.5,"small":0.000001,"big":1e21,)"
                     R"("neg":-2,"yes":true,"none":[],"empty":{},"nested":{"k v":[1,{"x":"y"}]},)"
                     R"("my key":"q\"t\tc\u0001d\u007fe\\f\nnew"}}})"));
  EXPECT_EQ(dir_.Read("config.toml"), kBegin +
                                          "[mcp_servers.s]\n"
                                          "big = 1000000000000000000000\n"
                                          "empty = {  }\n"
                                          "frac = 3.5\n"
                                          "int = 3\n"
                                          "\"my key\" = \"q\\\"t\\tc\\u0001d\\u007fe\\\\f\\nnew\"\n"
                                          "neg = -2\n"
                                          "nested = { \"k v\" = [1, { x = \"y\" }] }\n"
                                          "none = []\n"
                                          "small = 0.000001\n"
                                          "whole = 3\n"
                                          "yes = true\n" +
                                          kEnd);
  // The literal is split after \xff because a hex escape would otherwise take the following b as
  // another digit. The lone 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(CodexTOMLBasicString("a\xff"
                                 "b\x08\x0c\r"),
            "\"a\xEF\xBF\xBD"
            "b\\b\\f\\r\"");
  // An empty key has no bare form and must be quoted, while letters, digits, underscore and hyphen
  // need no quotes.
  EXPECT_EQ(CodexTOMLKey(""), "\"\"");
  EXPECT_EQ(CodexTOMLKey("A-z_9"), "A-z_9");
}

TEST_F(CodexMcpConfig, RenderFailuresLeaveTheFileUntouched) {
  // The file already holds a block that a successful run would replace. Finding it unchanged after
  // each case shows that rendering finishes before anything is written.
  const std::string before = "a = 1\n" + kBegin + "[mcp_servers.keep]\n" + kEnd;
  (void)dir_.File("config.toml", before, 0644);
  struct Case {
    std::string cfg;
    // Compared as the whole text. The path names the place of the fault, as in mcp_servers.b.x,
    // and stops at the key even when the null sits inside an array, as with args.
    std::string error;
  } cases[] = {
      {"{", "parse mcp_config json: unexpected end of JSON input"},
      {R"({"mcpServers":{"ok":{},"has space":{}}})",
       R"(mcp server name "has space" must be ASCII alphanumeric / _ / - to fit Codex's bare-key requirement)"},
      {R"({"mcpServers":{"a.b":{}}})",
       R"(mcp server name "a.b" must be ASCII alphanumeric / _ / - to fit Codex's bare-key requirement)"},
      {R"({"mcpServers":{"s":null}})", "mcp_servers.s must be a JSON object"},
      {R"({"mcpServers":{"s":"npx"}})",
       "mcp_servers.s: json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {R"({"mcpServers":{"s":{"env":null}}})", "mcp_servers.s.env: null is not a valid TOML value"},
      {R"({"mcpServers":{"s":{"args":["a",null]}}})", "mcp_servers.s.args: null is not a valid TOML value"},
      // In name order the first bad server is the one reported.
      {R"({"mcpServers":{"z":null,"b":{"x":{"y":null}}}})", "mcp_servers.b.x: null is not a valid TOML value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    auto r = Ensure(c.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(dir_.Read("config.toml"), before);
  }
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(CodexMcpConfig, ReadAndWriteFailures) {
  // A directory in place of the file makes the read fail with something other than "not found",
  // which is reported and not taken for an empty file.
  std::filesystem::create_directory(path_);
  auto r = Ensure("{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read config.toml: read " + path_ + ": is a directory");

  // Here the file and its parent are both missing. The absent file passes the read, as in a first
  // run, so the error comes from the write. The call also shows that a null logger is accepted.
  auto missing = EnsureCodexMcpConfig(dir_.At("nowhere/config.toml"), "{}", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "write config.toml: open " + dir_.At("nowhere/config.toml") + ": no such file or directory");
}

// The new text must land in the target. Renaming a new file onto the link itself would turn the
// link into a plain file and leave real.toml at its old content.
TEST_F(CodexMcpConfig, ALinkedConfigStaysLinked) {
  const std::string real = dir_.File("real.toml", "a = 1\n");
  std::filesystem::create_symlink(real, path_);
  ASSERT_TRUE(Ensure("{}"));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(dir_.Read("real.toml"), "a = 1\n\n" + kBegin + kEnd);
}

// Runs of one Codex home rewrite the file at once: every reader sees one
// whole version, never a mix or a cut.
TEST_F(CodexMcpConfig, ConcurrentRewritesNeverShowAHalfWrittenFile) {
  (void)dir_.File("config.toml", "top = 1\n");
  // 64 KiB in one value, so that a write done in pieces would give the reader a chance to catch a
  // partial text.
  std::string big(64 << 10, 'x');
  std::vector<std::string> configs, files;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "s" + std::to_string(i);
    configs.push_back(R"({"mcpServers":{")" + name + R"(":{"blob":")" + big + R"("}}})");
    // The exact result of each configuration over the same top line, so the reader can compare
    // whole texts and needs no parsing.
    files.push_back("top = 1\n\n" + kBegin + "[mcp_servers." + name + "]\nblob = \"" + big + "\"\n" + kEnd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = dir_.Read("config.toml");
      // The starting text is allowed too, as the reader may run before the first write. Mismatches
      // are only counted here and checked on the main thread after the joins.
      if (text != "top = 1\n" && std::find(files.begin(), files.end(), text) == files.end()) ++bad;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        // The offset keeps the writers on different configurations: writer 1 goes through 1, 2, 3,
        // 0 and so on. That makes 100 calls in all, each likely to find another writer's block in
        // the file.
        if (!EnsureCodexMcpConfig(path_, configs[(w + i) % 4], nullptr)) ++failed;
      }
    });
  }
  // The writers are joined before done is set, so the reader keeps checking until the last write
  // is over.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  // Which writer comes last is not fixed, so any of the four complete results will do.
  EXPECT_NE(std::find(files.begin(), files.end(), dir_.Read("config.toml")), files.end());
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// An override is dropped together with its value, in the two-word and the "=" form. The key must
// be mcp_servers itself or lie below it, so mcp_servers_extra stays. An option word is not taken
// as a value: in "--config -c mcp_servers.a=1" the -c still starts its own pair, which goes, and
// the lone --config is kept.
TEST(CodexMcpOverrides, ConfigOverridesOfMcpServersAreDropped) {
  auto log = std::make_shared<base::CaptureSink>();
  base::Logger logger(log);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"-c", "mcp_servers.x.command=y", "-c", "model=o3"}, {"-c", "model=o3"}},
      {{"--config=mcp_servers.x.command=y", "--full-auto"}, {"--full-auto"}},
      {{"-c", " mcp_servers = {}"}, {}},
      {{"-c", "mcp_servers"}, {}},
      {{"-c", "mcp_servers_extra=1"}, {"-c", "mcp_servers_extra=1"}},
      {{"-c"}, {"-c"}},
      {{"--config", "-c", "mcp_servers.a=1"}, {"--config"}},
      {{"-c=model=x", "mcp_servers.a=1"}, {"-c=model=x", "mcp_servers.a=1"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterCodexCustomConfigOverrides(c.args, &logger), c.want);
  }
  auto warn = log->Find("custom_args: blocked mcp_servers override; daemon manages this via CODEX_HOME/config.toml");
  // One warning for each dropped override: the first four cases and the one with a lone --config
  // before it.
  ASSERT_EQ(warn.size(), 5u);
  EXPECT_EQ(base::AttrText(warn[0], "flag"), "-c");
  EXPECT_EQ(base::AttrText(warn[0], "key"), "mcp_servers.x.command");
  EXPECT_EQ(base::AttrText(warn[1], "flag"), "--config");
  // The key is logged trimmed and without its value: " mcp_servers = {}" gives mcp_servers.
  EXPECT_EQ(base::AttrText(warn[2], "key"), "mcp_servers");
  EXPECT_FALSE(HasManagedCodexMcpConfig(" \n"));
  EXPECT_FALSE(HasManagedCodexMcpConfig("null"));
  EXPECT_TRUE(HasManagedCodexMcpConfig("{}"));
}

}  // namespace
}  // namespace corvane::agent
