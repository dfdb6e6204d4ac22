/*
 * Checks the decoding of profile documents through parseYAML, from built-in profiles to broken
 * input. Accepted documents and type errors are table-driven: each row pairs a document with one
 * expected field value or with the exact error text. Syntax errors are checked by prefix only. The
 * expected texts fix the wording of the decoder's messages, so a change of wording there must be
 * made here too.
 */
#include <gtest/gtest.h>

#include "server/internal/gateway/config/config_internal.h"
#include "server/internal/gateway/config/config_test_util.h"

namespace corvane::config::internal {
namespace {

TEST(BuiltinProfiles, DecodeAndPointNowhereReal) {
  for (std::string_view name : {"prod", "staging", "test"}) {
    SCOPED_TRACE(name);
    auto raw = parseYAML(name, builtinProfile(name));
    ASSERT_TRUE(raw) << raw.error().text();
    // The top-level domain .invalid is reserved and does not resolve, so a built-in profile used
    // as it stands reaches no real host.
    const std::string host = fmt::format("agent-service.{}.invalid", name);
    EXPECT_EQ(raw->agent_service.ws_url, fmt::format("wss://{}/open/v1/agent-runtime/ws", host));
    EXPECT_EQ(raw->agent_service.http_url, "https://" + host);
    EXPECT_EQ(raw->trace.server_url, raw->agent_service.http_url);
    EXPECT_EQ(raw->runtime.version, "0.1.0");
    EXPECT_EQ(raw->lark.require_mention, std::optional<bool>(true));
    // The count is asserted, not just expected, because the next lines index into the list.
    ASSERT_EQ(raw->backends.size(), 2u);
    EXPECT_EQ(raw->backends[0].mode, "grpc");
    EXPECT_EQ(raw->backends[0].addr, "127.0.0.1:50051");
    EXPECT_EQ(raw->backends[1].mode, "cli");
  }
  // Empty text would decode without an error into a config of defaults, so a caller cannot count
  // on parseYAML to notice a missing profile.
  EXPECT_EQ(builtinProfile("dev"), "");
}

// Documents that decode, with one value of the result each.
TEST(ParseYAML, Values) {
  struct Case {
    std::string doc;
    // Turns the field under test into text, which lets integers, booleans and strings share one
    // table.
    std::function<std::string(const rawConfig&)> field;
    std::string want;
  };
  auto port = [](const rawConfig& c) { return std::to_string(c.metrics_port); };
  auto debug = [](const rawConfig& c) { return std::string(c.debug.enabled ? "true" : "false"); };
  // Has a third outcome, "absent", to prove that null and a missing key differ from an explicit
  // false.
  auto mention = [](const rawConfig& c) {
    return c.lark.require_mention ? std::string(*c.lark.require_mention ? "true" : "false") : "absent";
  };
  auto version = [](const rawConfig& c) { return c.runtime.version; };
  // The port rows cover the number forms: 0x4C4B is 16384 + 3072 + 64 + 11 = 19531, 0o17 is 15,
  // and 1.9 is cut to 1. The last row shows that an anchor under an unknown key can still be used
  // by an alias.
  const Case cases[] = {
      {"", port, "0"},
      {"metrics_port: 0x4C4B", port, "19531"},
      {"metrics_port: 0o17", port, "15"},
      {"metrics_port: 1_000", port, "1000"},
      {"metrics_port: -12", port, "-12"},
      {"metrics_port: 1.9", port, "1"},
      {"metrics_port: ~", port, "0"},
      {"debug:\n  enabled: yes", debug, "true"},
      {"debug:\n  enabled: \"on\"", debug, "true"},
      {"debug:\n  enabled: False", debug, "false"},
      {"debug:", debug, "false"},
      {"lark:\n  require_mention:", mention, "absent"},
      {"lark:\n  require_mention: null", mention, "absent"},
      {"lark:\n  use_cardkit: true", mention, "absent"},
      {"lark:\n  require_mention: false", mention, "false"},
      {"lark:\n  require_mention: NO", mention, "false"},
      // Any scalar is text for a string field; unknown keys are ignored.
      {"unknown: [1, 2]\nruntime:\n  version: 0.2\n  extra: {a: b}", version, "0.2"},
      {"runtime:\n  version: 'x: y'", version, "x: y"},
      {"runtime:\n  version: ~", version, ""},
      {"runtime:\n  version: \"~\"", version, "~"},
      {"anchors: &v {version: \"1.2\"}\nruntime: *v", version, "1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto raw = parseYAML("test", c.doc);
    // A failed assertion leaves the whole test, so the rows after it do not run.
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(c.field(*raw), c.want);
  }
}

TEST(ParseYAML, Errors) {
  // The second string is what follows the common heading. Two large numbers differ in tag:
  // 18446744073709551615 still fits an unsigned 64-bit integer and is !!int, while
  // 99999999999999999999 does not and is !!float. The row with two faults under "debug" shows that
  // decoding goes on after the first one.
  const std::pair<std::string, std::string> cases[] = {
      {"metrics_port: abc", "line 1: cannot unmarshal !!str `abc` into int"},
      {"metrics_port: \"19515\"", "line 1: cannot unmarshal !!str `19515` into int"},
      {"metrics_port: abcdefghijklmnop", "line 1: cannot unmarshal !!str `abcdefg...` into int"},
      // Too large for 64 bits, so it resolves as a float; long values are cut.
      {"metrics_port: 99999999999999999999", "line 1: cannot unmarshal !!float `9999999...` into int"},
      {"metrics_port: 18446744073709551615", "line 1: cannot unmarshal !!int `1844674...` into int"},
      {"metrics_port: [1]", "line 1: cannot unmarshal !!seq into int"},
      {"debug:\n  enabled: 1\n  port: x",
       "line 2: cannot unmarshal !!int `1` into bool\n  line 3: cannot unmarshal !!str `x` into int"},
      {"debug:\n  enabled: \"true\"", "line 2: cannot unmarshal !!str `true` into bool"},
      {"lark:\n  group_allowlist: oc_1", "line 2: cannot unmarshal !!str `oc_1` into []string"},
      {"lark:\n  group_allowlist: [[a]]", "line 2: cannot unmarshal !!seq into string"},
      {"backends: [cli]", "line 1: cannot unmarshal !!str `cli` into config.rawBackendSrc"},
      {"backends: {mode: cli}", "line 1: cannot unmarshal !!map into []config.rawBackendSrc"},
      {"agent_service: [a]", "line 1: cannot unmarshal !!seq into config.rawAgentService"},
      {"just text", "line 1: cannot unmarshal !!str `just text` into config.rawConfig"},
      {"heartbeat_interval: 30s\nheartbeat_interval: 10s",
       "line 2: mapping key \"heartbeat_interval\" already defined at line 1"},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    auto raw = parseYAML("staging", doc);
    ASSERT_FALSE(raw);
    // Comparing the full text also proves that no further error was reported.
    EXPECT_EQ(raw.error().text(), "parse gateway.staging.yaml: yaml: unmarshal errors:\n  " + want);
  }
}

TEST(ParseYAML, SyntaxErrorsDoNotThrow) {
  for (std::string_view doc : {"runtime: {version: [", "a: b\n c: d\n- e", "key: \"unterminated", "\t- x"}) {
    SCOPED_TRACE(doc);
    auto raw = parseYAML("prod", doc);
    ASSERT_FALSE(raw);
    // Only the start is compared, since the rest is yaml-cpp's own wording. The word "line" shows
    // that the exception carried a position.
    EXPECT_TRUE(raw.error().text().starts_with("parse gateway.prod.yaml: yaml: line ")) << raw.error().text();
    // The cause must hold the decoder's own text, without the file name in front.
    ASSERT_NE(raw.error().cause(), nullptr);
    EXPECT_TRUE(raw.error().cause()->text().starts_with("yaml: line "));
  }
}

}  // namespace
}  // namespace corvane::config::internal
