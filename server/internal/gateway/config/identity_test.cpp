/*
 * Tests how a runtime identity is found: a container id from a cgroup file first, then host name
 * and address as a fallback. The fixture writes cgroup files into a temporary directory and points
 * Environment::cgroup_path at them, while hosts and addresses are injected, so results do not
 * depend on the machine. One test at the end uses the real process environment and therefore
 * checks only the form of what it gets.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/gateway/config/config_internal.h"
#include "server/internal/gateway/config/config_test_util.h"

namespace corvane::config::internal {
namespace {

namespace fs = std::filesystem;

// The length matters here, since an id counts only with exactly 64 characters. The assertion below
// expects 65 because sizeof includes the closing null.
const std::string kID = "4f1c2b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928170f6e5d4c";
static_assert(sizeof("4f1c2b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928170f6e5d4c") == 65);

IPAddress ip(const char* text) {
  IPAddress out(16);
  if (::inet_pton(AF_INET, text, out.data()) == 1) {
    out.resize(4);
  } else if (::inet_pton(AF_INET6, text, out.data()) != 1) {
    // ADD_FAILURE is used because the fatal gtest macros need a function that returns void.
    ADD_FAILURE() << "bad address " << text;
  }
  return out;
}

class CgroupFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& content) {
    std::string path = (dir_ / "cgroup").string();
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before the path is returned. Truncation lets a loop reuse the same file for each case.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(CgroupFile, ContainerIDOrHostAndAddress) {
  const std::string fallback = "gw-host::10.0.0.5";
  // Two ids in one file check that the first wins. The near misses have 63 or 65 characters, a
  // carriage return, no leading slash, or docker in another position in the path, and each must
  // give the fallback.
  const std::pair<std::string, std::string> cases[] = {
      {"13:pids:/kubepods/pod1/abc\n12:memory:/docker/" + kID + "\n11:cpu:/docker/" + std::string(64, 'b') + "\n", kID},
      {"1:name=systemd:/docker/" + kID, kID},
      {"12:memory:/docker/" + kID + "/nested\n", kID},
      {"12:memory:/docker/" + kID.substr(1) + "\n", fallback},
      {"12:memory:/docker/" + kID + "0\n", fallback},
      {"12:memory:/docker/" + kID + "\r\n", fallback},
      {"0::/system.slice/docker-" + kID + ".scope\n", fallback},
      {"docker/" + kID + "\n", fallback},
      {"12:memory:/kubepods/docker/" + kID + "\n", fallback},
      {"", fallback},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    Environment env = testutil::testEnv();
    env.cgroup_path = write(content);
    EXPECT_EQ(runtimeIdentity(env), want);
  }
}

// The same container file is used twice, so the second half shows that GATEWAY_RUNTIME_ID beats
// even a valid container id.
TEST_F(CgroupFile, LoadConfigUsesIdentityUnlessRuntimeIDIsSet) {
  Environment env = testutil::testEnv();
  env.cgroup_path = write("12:memory:/docker/" + kID + "\n");
  auto cfg = LoadConfig(env);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->RuntimeID, kID);

  env = testutil::testEnv({{"GATEWAY_RUNTIME_ID", "rt-1"}});
  env.cgroup_path = write("12:memory:/docker/" + kID + "\n");
  cfg = LoadConfig(env);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->RuntimeID, "rt-1");
}

// The path does not exist, which rules out a container id and leaves host and address. An empty
// host name counts as missing, just like nullopt.
TEST(RuntimeIdentity, MissingFileFallsBackWithUnknownParts) {
  struct Case {
    std::optional<std::string> host;
    std::vector<IPAddress> addrs;
    std::string want;
  };
  const Case cases[] = {
      {"gw-host", {ip("10.0.0.5")}, "gw-host::10.0.0.5"},
      {"gw-host", {ip("127.0.0.1"), ip("::1")}, "gw-host::unknown"},
      {std::nullopt, {ip("192.168.1.2")}, "unknown::192.168.1.2"},
      {"", {}, "unknown::unknown"},
      {std::nullopt, {}, "unknown::unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Environment env;
    env.cgroup_path = "/nonexistent/cgroup";
    // The lambdas hold copies of the case data, so the environment does not refer back to the
    // table.
    env.hostname = [h = c.host] { return h; };
    env.interface_addresses = [a = c.addrs] { return a; };
    EXPECT_EQ(runtimeIdentity(env), c.want);
  }
  // Nothing injected at all.
  EXPECT_EQ(runtimeIdentity(Environment{}), "unknown::unknown");
}

TEST(LocalIPv4, FirstNonLoopbackIPv4InSystemOrder) {
  struct Case {
    std::vector<IPAddress> addrs;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{ip("127.0.0.1"), ip("::1"), ip("fe80::1"), ip("::ffff:10.1.2.3"), ip("192.168.0.2")}, "10.1.2.3"},
      {{ip("::ffff:127.0.0.1"), ip("127.5.5.5"), ip("172.16.0.9"), ip("10.0.0.1")}, "172.16.0.9"},
      {{IPAddress{1, 2, 3}, ip("0.0.0.0")}, "0.0.0.0"},
      {{ip("::1"), ip("2001:db8::1"), ip("::10.0.0.1")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.value_or("none"));
    EXPECT_EQ(localIPv4(c.addrs), c.want);
  }
}

TEST(ProcessEnvironment, ReadsTheRealProcess) {
  Environment env = ProcessEnvironment();
  const char* path = std::getenv("PATH");
  EXPECT_EQ(env.lookup("PATH"), path == nullptr ? "" : path);
  EXPECT_EQ(env.lookup("GATEWAY_SURELY_UNSET_VARIABLE_FOR_TEST"), "");
  std::string id = runtimeIdentity(env);
  // The machine may or may not be a container, so either form is accepted: a 64-character id or
  // two parts joined by "::".
  EXPECT_TRUE(id.size() == 64 || id.find("::") != std::string::npos) << id;
  auto addrs = env.interface_addresses();
  for (const IPAddress& a : addrs) EXPECT_TRUE(a.size() == 4 || a.size() == 16);
}

}  // namespace
}  // namespace corvane::config::internal
