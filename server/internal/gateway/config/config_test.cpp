/*
 * Tests the way from environment variables to a finished Config, and the parsers used on that way.
 * Most tests build an Environment with testEnv, pass it to LoadConfig and compare either the text
 * of describe or the exact error text, so wording and order are part of what is pinned. The tables
 * cover the choice of profile, variables laid over profile values, fallbacks for absent or
 * unusable profile values, and which of several errors is reported. Validate, parseBackendSources,
 * parseCSVList and atoi are then called directly, which leaves profiles out of the picture. Each
 * test builds its own input, so the tests can run in any order.
 */
#include "server/internal/gateway/config/config.h"

#include <gtest/gtest.h>

#include "server/internal/gateway/config/config_internal.h"
#include "server/internal/gateway/config/config_test_util.h"
#include "server/pkg/base/quote.h"

namespace corvane::config {
namespace {

using testutil::describe;
using testutil::editedTestProfile;
using testutil::testEnv;
using testutil::Vars;

// Folds both outcomes into one string, so a table can expect success in the same column as an
// error. A case that should load gives "loaded" as its text.
std::string loadError(const Environment& env) {
  auto cfg = LoadConfig(env);
  return cfg ? "loaded" : cfg.error().text();
}

// Only HOME is set here, so the whole result comes from the test profile, the home directory and
// the injected host and address. A changed default in that profile has to be changed in this text
// too.
TEST(LoadConfig, TestProfileWithNoVariables) {
  auto cfg = LoadConfig(testEnv());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(describe(*cfg),
            "AgentServiceWSURL=wss://agent-service.test.invalid/open/v1/agent-runtime/ws\n"
            "AgentServiceHTTPURL=https://agent-service.test.invalid\n"
            "RuntimeID=gw-host::10.0.0.5\n"
            "Version=0.1.0\n"
            "HeartbeatInterval=30s\n"
            "ReconnectInitial=1s\n"
            "ReconnectMax=30s\n"
            "DisconnectGracePeriod=1m0s\n"
            "MetricsPort=19515\n"
            "BackendSources=[grpc(127.0.0.1:50051,) cli(,)]\n"
            "WSHandshakeTimeout=10s\n"
            "WSWriteDeadline=10s\n"
            "WSReadDeadline=1m0s\n"
            "DiscoverTimeout=30s\n"
            "DiscoverInterval=30s\n"
            "DebugEnabled=true\n"
            "DebugPort=19520\n"
            "DebugHost=127.0.0.1\n"
            "GRPCInsecure=true\n"
            "TraceEnabled=true\n"
            "TraceServerURL=https://agent-service.test.invalid\n"
            "TraceTimeout=25s\n"
            "Lark.Enabled=true\n"
            "Lark.DataDir=/home/gw/.corvane/lark-channel\n"
            "Lark.StreamThrottle=250ms\n"
            "Lark.CardMaxBytes=28000\n"
            "Lark.UseCardkit=true\n"
            "Lark.GroupAllowlist=[]\n"
            "Lark.RequireMention=true\n"
            "Lark.RespondToMentionAll=false\n"
            "Lark.BaseURL=\n"
            "Wecom.Enabled=true\n"
            "Wecom.DataDir=/home/gw/.corvane/wecom-channel\n"
            "Wecom.StreamThrottle=250ms\n"
            "Wecom.WSURL=\n");
}

// Sets all the settings at once, so a variable wired to the wrong field shows up as a wrong line.
// Values that look odd are deliberate input: zero and negative numbers given by a variable must
// arrive unchanged, while a profile value below 1 is replaced for the throttles and the card size.
TEST(LoadConfig, EveryVariableOverridesItsSetting) {
  auto cfg = LoadConfig(testEnv({
      {"GATEWAY_AGENT_SERVICE_WS_URL", "ws://127.0.0.1:9/ws"},
      {"GATEWAY_AGENT_SERVICE_HTTP_URL", "http://127.0.0.1:9"},
      {"GATEWAY_RUNTIME_ID", "rt-7"},
      {"GATEWAY_VERSION", "9.9.9"},
      {"GATEWAY_HEARTBEAT_INTERVAL", "1s"},
      {"GATEWAY_RECONNECT_INITIAL", "2s"},
      {"GATEWAY_RECONNECT_MAX", "3s"},
      {"GATEWAY_DISCONNECT_GRACE_PERIOD", "4s"},
      {"GATEWAY_METRICS_PORT", "+5"},
      {"GATEWAY_WS_HANDSHAKE_TIMEOUT", "6s"},
      {"GATEWAY_WS_WRITE_DEADLINE", "7s"},
      {"GATEWAY_WS_READ_DEADLINE", "-8s"},
      {"GATEWAY_DISCOVER_TIMEOUT", "9s"},
      {"GATEWAY_DISCOVER_INTERVAL", "0"},
      {"GATEWAY_DEBUG", "off"},
      {"GATEWAY_DEBUG_PORT", "-11"},
      {"GATEWAY_DEBUG_HOST", "0.0.0.0"},
      {"GATEWAY_GRPC_INSECURE", "false"},
      {"GATEWAY_TRACE_ENABLED", "No"},
      {"GATEWAY_TRACE_SERVER_URL", "http://127.0.0.1:10"},
      {"GATEWAY_TRACE_TIMEOUT", "1.5s"},
      {"GATEWAY_LARK_ENABLED", "1"},
      {"GATEWAY_LARK_DATA_DIR", "/srv/lark"},
      {"GATEWAY_LARK_STREAM_THROTTLE_MS", "0"},
      {"GATEWAY_LARK_CARD_MAX_BYTES", "-1"},
      {"GATEWAY_LARK_USE_CARDKIT", "0"},
      {"GATEWAY_LARK_REQUIRE_MENTION", "OFF"},
      {"GATEWAY_LARK_RESPOND_TO_MENTION_ALL", "Yes"},
      {"GATEWAY_LARK_GROUP_ALLOWLIST", " oc_1 , ,oc_2,"},
      {"GATEWAY_LARK_BASE_URL", "http://127.0.0.1:12/"},
      {"GATEWAY_WECOM_ENABLED", "FALSE"},
      {"GATEWAY_WECOM_DATA_DIR", ""},
      {"GATEWAY_WECOM_STREAM_THROTTLE_MS", "-20"},
      {"GATEWAY_WECOM_WS_URL", "ws://127.0.0.1:11"},
      {"GATEWAY_BACKENDS", "mock:echo, grpc:127.0.0.1:1"},
  }));
  ASSERT_TRUE(cfg) << cfg.error().text();
  // Several lines show a conversion. "+5" becomes 5, a throttle of -20 becomes -20ms, the
  // allowlist " oc_1 , ,oc_2," loses its blanks and empty pieces, and the base URL loses its last
  // slash. Backends keep the order of the variable, mock before grpc. Wecom.DataDir stays empty
  // because the channel is off, so no home directory is filled in.
  EXPECT_EQ(describe(*cfg),
            "AgentServiceWSURL=ws://127.0.0.1:9/ws\n"
            "AgentServiceHTTPURL=http://127.0.0.1:9\n"
            "RuntimeID=rt-7\n"
            "Version=9.9.9\n"
            "HeartbeatInterval=1s\n"
            "ReconnectInitial=2s\n"
            "ReconnectMax=3s\n"
            "DisconnectGracePeriod=4s\n"
            "MetricsPort=5\n"
            "BackendSources=[mock(,echo) grpc(127.0.0.1:1,)]\n"
            "WSHandshakeTimeout=6s\n"
            "WSWriteDeadline=7s\n"
            "WSReadDeadline=-8s\n"
            "DiscoverTimeout=9s\n"
            "DiscoverInterval=0s\n"
            "DebugEnabled=false\n"
            "DebugPort=-11\n"
            "DebugHost=0.0.0.0\n"
            "GRPCInsecure=false\n"
            "TraceEnabled=false\n"
            "TraceServerURL=http://127.0.0.1:10\n"
            "TraceTimeout=1.5s\n"
            "Lark.Enabled=true\n"
            "Lark.DataDir=/srv/lark\n"
            "Lark.StreamThrottle=0s\n"
            "Lark.CardMaxBytes=-1\n"
            "Lark.UseCardkit=false\n"
            "Lark.GroupAllowlist=[oc_1 oc_2]\n"
            "Lark.RequireMention=false\n"
            "Lark.RespondToMentionAll=true\n"
            "Lark.BaseURL=http://127.0.0.1:12\n"
            "Wecom.Enabled=false\n"
            "Wecom.DataDir=\n"
            "Wecom.StreamThrottle=-20ms\n"
            "Wecom.WSURL=ws://127.0.0.1:11\n");
}

// GATEWAY_CONFIG_PROFILE is asked first and counts only if it is exactly a known profile name.
// Otherwise SIGN decides, then sign, and with neither the choice is test.
TEST(LoadConfig, ProfileChoice) {
  // The profile name serves twice: as the expected result of configProfile and as the part of the
  // service host name that differs between profiles.
  struct Case {
    Vars vars;
    std::string profile;
    int64_t metrics_port;
    int64_t debug_port;
    bool debug;
  };
  // SIGN does not name a profile directly: both "staging" and "prod" there select prod, and other
  // values such as "dev" or "Prod" select test. In this table the staging profile is reached only
  // through GATEWAY_CONFIG_PROFILE. A non-empty SIGN hides sign even when its value is not
  // recognised, so SIGN "dev" with sign "prod" gives test.
  const Case cases[] = {
      {{}, "test", 19515, 19520, true},
      {{{"SIGN", "staging"}}, "prod", 19515, 19520, false},
      {{{"SIGN", "prod"}}, "prod", 19515, 19520, false},
      {{{"GATEWAY_CONFIG_PROFILE", "staging"}}, "staging", 19516, 19521, false},
      {{{"GATEWAY_CONFIG_PROFILE", "test"}, {"SIGN", "prod"}}, "test", 19515, 19520, true},
      {{{"GATEWAY_CONFIG_PROFILE", "prod"}}, "prod", 19515, 19520, false},
      // Not a profile name: the choice falls through to SIGN.
      {{{"GATEWAY_CONFIG_PROFILE", "PROD"}}, "test", 19515, 19520, true},
      {{{"GATEWAY_CONFIG_PROFILE", "PROD"}, {"SIGN", "staging"}}, "prod", 19515, 19520, false},
      {{{"GATEWAY_CONFIG_PROFILE", " staging"}}, "test", 19515, 19520, true},
      // sign is read only when SIGN is empty.
      {{{"SIGN", ""}, {"sign", "prod"}}, "prod", 19515, 19520, false},
      {{{"sign", "staging"}}, "prod", 19515, 19520, false},
      {{{"SIGN", "dev"}, {"sign", "prod"}}, "test", 19515, 19520, true},
      {{{"SIGN", "Prod"}}, "test", 19515, 19520, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.vars, ", ")));
    Environment env = testEnv(c.vars);
    // Checks the choice by itself first, so a failure tells a wrong choice apart from a wrong
    // value in the chosen profile.
    EXPECT_EQ(internal::configProfile(env), c.profile);
    auto cfg = LoadConfig(env);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->MetricsPort, c.metrics_port);
    EXPECT_EQ(cfg->DebugPort, c.debug_port);
    EXPECT_EQ(cfg->DebugEnabled, c.debug);
    // Test and prod share both ports, so the ports alone cannot tell which document was loaded.
    // The host name can: for staging it must be agent-service.staging.test-independent, that is,
    // agent-service.staging.invalid.
    EXPECT_EQ(cfg->AgentServiceWSURL,
              fmt::format("wss://agent-service.{}.invalid/open/v1/agent-runtime/ws", c.profile));
  }
}

// Loading stops at the first problem and reports that one alone. Cases with two bad variables fix
// the order between them, so moving a read inside LoadConfig can break this test although each
// setting still works.
TEST(LoadConfig, FirstErrorWins) {
  struct Case {
    Vars vars;
    std::string error;
  };
  // Number and duration errors consist of the variable name, the quoted value and the parser's own
  // message; bool errors end after the quoted value. In the HOME cases a bad GATEWAY_LARK_ENABLED
  // is reported before the missing home directory, but a bad GATEWAY_LARK_STREAM_THROTTLE_MS after
  // it, because the directory is settled between those two reads. With both channels off, HOME is
  // not needed and the load succeeds. "GRPC" and "Mock" are dropped as unknown modes, which leaves
  // no backend.
  const Case cases[] = {
      {{{"GATEWAY_HEARTBEAT_INTERVAL", "abc"}},
       R"(GATEWAY_HEARTBEAT_INTERVAL: invalid duration "abc": time: invalid duration "abc")"},
      // Read in table order: the heartbeat comes before the metrics port.
      {{{"GATEWAY_METRICS_PORT", "x"}, {"GATEWAY_HEARTBEAT_INTERVAL", "abc"}},
       R"(GATEWAY_HEARTBEAT_INTERVAL: invalid duration "abc": time: invalid duration "abc")"},
      {{{"GATEWAY_METRICS_PORT", "x"}},
       R"(GATEWAY_METRICS_PORT: invalid int "x": strconv.Atoi: parsing "x": invalid syntax)"},
      {{{"GATEWAY_METRICS_PORT", " 80"}},
       R"(GATEWAY_METRICS_PORT: invalid int " 80": strconv.Atoi: parsing " 80": invalid syntax)"},
      {{{"GATEWAY_DEBUG_PORT", "99999999999999999999"}},
       R"(GATEWAY_DEBUG_PORT: invalid int "99999999999999999999": strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {{{"GATEWAY_DEBUG", "2"}}, R"(GATEWAY_DEBUG: invalid bool "2")"},
      {{{"GATEWAY_LARK_USE_CARDKIT", "Maybe"}}, R"(GATEWAY_LARK_USE_CARDKIT: invalid bool "Maybe")"},
      {{{"GATEWAY_RECONNECT_MAX", "1"}},
       R"(GATEWAY_RECONNECT_MAX: invalid duration "1": time: missing unit in duration "1")"},
      {{{"GATEWAY_WS_READ_DEADLINE", "1d"}},
       R"(GATEWAY_WS_READ_DEADLINE: invalid duration "1d": time: unknown unit "d" in duration "1d")"},
      {{{"GATEWAY_DISCONNECT_GRACE_PERIOD", "soon"}},
       R"(GATEWAY_DISCONNECT_GRACE_PERIOD: invalid duration "soon": time: invalid duration "soon")"},
      {{{"GATEWAY_TRACE_TIMEOUT", "\"5\""}},
       R"(GATEWAY_TRACE_TIMEOUT: invalid duration "\"5\"": time: invalid duration "\"5\"")"},
      {{{"GATEWAY_WECOM_STREAM_THROTTLE_MS", "1.5"}},
       R"(GATEWAY_WECOM_STREAM_THROTTLE_MS: invalid int "1.5": strconv.Atoi: parsing "1.5": invalid syntax)"},
      // Validation, in its order, only after every variable has been read.
      {{{"GATEWAY_RECONNECT_INITIAL", "0s"}}, "reconnect initial must be positive"},
      {{{"GATEWAY_RECONNECT_INITIAL", "-1s"}}, "reconnect initial must be positive"},
      {{{"GATEWAY_RECONNECT_MAX", "500ms"}}, "reconnect max must be >= reconnect initial"},
      {{{"GATEWAY_RECONNECT_INITIAL", "0s"}, {"GATEWAY_WECOM_STREAM_THROTTLE_MS", "x"}},
       R"(GATEWAY_WECOM_STREAM_THROTTLE_MS: invalid int "x": strconv.Atoi: parsing "x": invalid syntax)"},
      {{{"GATEWAY_BACKENDS", "grpc"}}, "at least one backend source is required"},
      {{{"GATEWAY_BACKENDS", "ftp:x, GRPC:127.0.0.1:1, Mock"}}, "at least one backend source is required"},
      {{{"GATEWAY_BACKENDS", " , "}, {"GATEWAY_RECONNECT_INITIAL", "0s"}}, "at least one backend source is required"},
      // The home directory is needed only for an enabled channel without a
      // directory, and is looked up right after that channel's directory.
      {{{"HOME", ""}}, "lark channel enabled but no data_dir set, and cannot determine home dir: $HOME is not defined"},
      {{{"HOME", ""}, {"GATEWAY_LARK_ENABLED", "no"}},
       "wecom channel enabled but no data_dir set, and cannot determine home dir: $HOME is not defined"},
      {{{"HOME", ""}, {"GATEWAY_LARK_DATA_DIR", "/srv/lark"}},
       "wecom channel enabled but no data_dir set, and cannot determine home dir: $HOME is not defined"},
      {{{"HOME", ""}, {"GATEWAY_LARK_ENABLED", "x"}}, R"(GATEWAY_LARK_ENABLED: invalid bool "x")"},
      {{{"HOME", ""}, {"GATEWAY_LARK_STREAM_THROTTLE_MS", "x"}},
       "lark channel enabled but no data_dir set, and cannot determine home dir: $HOME is not defined"},
      {{{"HOME", ""}, {"GATEWAY_LARK_ENABLED", "0"}, {"GATEWAY_WECOM_ENABLED", "0"}}, "loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.vars, ", ")));
    // Compares the whole text and not a part of it, so an extra prefix or a second error added to
    // the message would fail.
    EXPECT_EQ(loadError(testEnv(c.vars)), c.error);
  }
}

// Each case changes one piece of the test profile, may add variables on top, and then looks at a
// single resulting line or at the error.
TEST(LoadConfig, ProfileValuesAndTheirFallbacks) {
  struct Case {
    // Only the first match of the text is replaced. Keys that occur in both channel sections
    // therefore carry part of the following line: "card" after the throttle picks the lark
    // section, "ws_url" picks the wecom section.
    std::string from, to;  // edit of the test profile
    Vars vars;
    std::string want;  // a line of describe(), or the error
  };
  // A missing require_mention and a null one (~) both mean true, while an explicit false is kept.
  // The limit for replacement is 1: a card size of 1 stays, -5 becomes 28000. Allowlist entries
  // from the profile are not trimmed, so " oc_q " keeps its blanks and the printed list has two
  // spaces in a row. The variable " ,, " is not empty, so it does override, with an empty list. An
  // explicit data_dir is kept as written, including "/./" and the last slash.
  const Case cases[] = {
      {"  require_mention: true\n", "", {}, "Lark.RequireMention=true"},
      {"  require_mention: true\n", "  require_mention: false\n", {}, "Lark.RequireMention=false"},
      {"  require_mention: true\n", "  require_mention: ~\n", {}, "Lark.RequireMention=true"},
      {"  require_mention: true\n", "", {{"GATEWAY_LARK_REQUIRE_MENTION", "no"}}, "Lark.RequireMention=false"},
      // Replacements below 1 apply to the profile's values only.
      {"  stream_throttle_ms: 250\n  card", "  stream_throttle_ms: 0\n  card", {}, "Lark.StreamThrottle=250ms"},
      {"  card_max_bytes: 28000", "  card_max_bytes: -5", {}, "Lark.CardMaxBytes=28000"},
      {"  card_max_bytes: 28000", "  card_max_bytes: 1", {}, "Lark.CardMaxBytes=1"},
      {"  stream_throttle_ms: 250\n  ws_url", "  stream_throttle_ms: -1\n  ws_url", {}, "Wecom.StreamThrottle=250ms"},
      {"  timeout: 25s", "  timeout: \"\"", {}, "TraceTimeout=25s"},
      {"  group_allowlist: []", "  group_allowlist: [oc_p, \" oc_q \"]", {}, "Lark.GroupAllowlist=[oc_p  oc_q ]"},
      {"  group_allowlist: []",
       "  group_allowlist: [oc_p]",
       {{"GATEWAY_LARK_GROUP_ALLOWLIST", " ,, "}},
       "Lark.GroupAllowlist=[]"},
      {"  data_dir: \"\"\n  stream_throttle_ms: 250\n  card",
       "  data_dir: /srv/./lark/\n  stream_throttle_ms: 250\n  card",
       {},
       "Lark.DataDir=/srv/./lark/"},
      {"  enabled: true\n  data_dir", "  enabled: false\n  data_dir", {}, "Lark.DataDir="},
      // A profile's backend entries: addr and tag unchanged, unknown modes skipped.
      {"  - mode: grpc\n    addr: 127.0.0.1:50051\n  - mode: cli\n",
       "  - mode: GRPC\n    addr: x\n  - mode: mock\n  - mode: grpc\n    addr: \" h:1 \"\n  - mode: mock\n    tag: t\n "
       " - {}\n",
       {},
       "BackendSources=[mock(,) grpc( h:1 ,) mock(,t)]"},
      // Empty or missing duration keys fail under the overriding variable's name.
      {"  initial: 1s", "  initial: \"\"", {}, R"(GATEWAY_RECONNECT_INITIAL: time: invalid duration "")"},
      {"heartbeat_interval: 30s\n", "", {}, R"(GATEWAY_HEARTBEAT_INTERVAL: time: invalid duration "")"},
      {"  read_deadline: 60s",
       "  read_deadline: 60",
       {},
       R"(GATEWAY_WS_READ_DEADLINE: time: missing unit in duration "60")"},
      {"  initial: 1s", "  initial: \"\"", {{"GATEWAY_RECONNECT_INITIAL", "1s"}}, "ReconnectInitial=1s"},
      {"  ws_url: wss://agent-service.test.invalid/open/v1/agent-runtime/ws",
       "  ws_url: \"\"",
       {},
       "agent service WS URL is required"},
      {"  ws_url: wss://agent-service.test.invalid/open/v1/agent-runtime/ws",
       "  ws_url: \"\"",
       {{"GATEWAY_AGENT_SERVICE_WS_URL", "ws://127.0.0.1:1"}},
       "AgentServiceWSURL=ws://127.0.0.1:1"},
      {"metrics_port: 19515",
       "metrics_port: 19515x",
       {},
       "parse gateway.test.yaml: yaml: unmarshal errors:\n  line 13: cannot unmarshal !!str `19515x` into int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    Environment env = testEnv(c.vars);
    // This must be stored under "test", the profile LoadConfig picks here, since no case sets SIGN
    // or GATEWAY_CONFIG_PROFILE.
    env.profile_documents["test"] = editedTestProfile(c.from, c.to);
    auto cfg = LoadConfig(env);
    std::string got = cfg ? describe(*cfg) : cfg.error().text();
    if (cfg) {
      // The added newline anchors the end of the line. Without it "Lark.DataDir=" would match a
      // filled directory too, and "Lark.CardMaxBytes=1" would match any size beginning with 1.
      EXPECT_NE(got.find(c.want + "\n"), std::string::npos) << got;
    } else {
      // A case that expected a setting but got an error also ends here, and the comparison then
      // prints that error.
      EXPECT_EQ(got, c.want);
    }
  }
}

// Tries the accepted words through LoadConfig itself, so the wiring of the variable is covered
// along with the parser.
TEST(LoadConfig, BooleanSpellings) {
  struct Case {
    std::string value;
    std::optional<bool> want;  // nullopt: rejected
  };
  // Case does not matter, but the word must match in full. The one-letter forms "t", "f" and "y"
  // are rejected, and blanks are not trimmed, so " true" is an error.
  const Case cases[] = {
      {"1", true},  {"true", true},   {"TRUE", true},   {"Yes", true}, {"ON", true},   {"oN", true},
      {"0", false}, {"false", false}, {"False", false}, {"No", false}, {"off", false}, {"OFF", false},
      {"t", {}},    {"f", {}},        {"2", {}},        {"y", {}},     {" true", {}},  {"enabled", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each variable's profile value is the opposite of the wanted one.
    const bool want = c.want.value_or(false);
    // The test profile has RespondToMentionAll false and DebugEnabled true. A wanted true is thus
    // tried on the first and a wanted false on the second, so a variable that was silently ignored
    // would fail the check. Rejected values use GATEWAY_DEBUG.
    const std::string var = want ? "GATEWAY_LARK_RESPOND_TO_MENTION_ALL" : "GATEWAY_DEBUG";
    auto cfg = LoadConfig(testEnv({{var, c.value}}));
    if (!c.want) {
      ASSERT_FALSE(cfg);
      // Unlike the integer and duration messages, this one has no parser text behind the quoted
      // value.
      EXPECT_EQ(cfg.error().text(), fmt::format("{}: invalid bool {}", var, base::Quote(c.value)));
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(want ? cfg->Lark.RespondToMentionAll : cfg->DebugEnabled, want);
  }
}

// The joined path is normalised: "/home//gw/./x/.." loses the doubled slash, the dot and the x/..
// pair and becomes /home/gw. A root home gives no double slash, and a relative home stays relative
// instead of being resolved against the working directory.
TEST(LoadConfig, DataDirUnderHome) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/gw", "/home/gw/.corvane/lark-channel"},
      {"/home/gw/", "/home/gw/.corvane/lark-channel"},
      {"/home//gw/./x/..", "/home/gw/.corvane/lark-channel"},
      {"/", "/.corvane/lark-channel"},
      {"rel", "rel/.corvane/lark-channel"},
  };
  for (const auto& [home, want] : cases) {
    SCOPED_TRACE(home);
    auto cfg = LoadConfig(testEnv({{"HOME", home}}));
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Lark.DataDir, want);
  }
}

// All slashes at the end go, not just one, and slashes inside the URL stay. A value of "/"
// therefore ends up empty, the same result as giving no URL.
TEST(LoadConfig, LarkBaseURLLosesItsTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {"https://open.example/base/", "https://open.example/base"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    auto cfg = LoadConfig(testEnv({{"GATEWAY_LARK_BASE_URL", value}}));
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Lark.BaseURL, want);
  }
}

// Environment::lookup is supplied from outside and may throw. LoadConfig must turn the exception
// into an ordinary error with the prefix "load config: ", so that callers have one way to handle
// failure.
TEST(LoadConfig, LookupThatThrowsIsAnError) {
  Environment env = testEnv();
  // Other names read as empty, which means unset. The test profile is then chosen and the reads
  // before the metrics port succeed on its values. HOME is empty as well, yet the metrics port is
  // read before any home directory is needed.
  env.lookup = [](std::string_view name) -> std::string {
    if (name == "GATEWAY_METRICS_PORT") throw std::runtime_error("boom");
    return "";
  };
  EXPECT_EQ(loadError(env), "load config: boom");
}

// Starts from an empty Config and repairs one rule at a time. Each step proves both that the
// repaired rule is now met and which rule is checked next, so the order of the statements matters.
TEST(Validate, RulesInOrder) {
  Config c;
  EXPECT_EQ(Validate(c).error().text(), "agent service WS URL is required");
  c.AgentServiceWSURL = "ws://127.0.0.1:1/ws";
  EXPECT_EQ(Validate(c).error().text(), "runtime ID is required");
  c.RuntimeID = "rt";
  EXPECT_EQ(Validate(c).error().text(), "at least one backend source is required");
  // One entry is enough for this rule, and its empty address and tag are not looked at.
  c.BackendSources.push_back({BackendMode::kCLI, "", ""});
  EXPECT_EQ(Validate(c).error().text(), "reconnect initial must be positive");
  // One nanosecond is the smallest positive value. ReconnectMax is still zero and so below it,
  // which brings up the next rule.
  c.ReconnectInitial = std::chrono::nanoseconds(1);
  EXPECT_EQ(Validate(c).error().text(), "reconnect max must be >= reconnect initial");
  // Equal values are allowed: the maximum must not be below the initial delay, but it need not
  // exceed it.
  c.ReconnectMax = c.ReconnectInitial;
  EXPECT_TRUE(Validate(c));
  // Nothing else is checked.
  c.HeartbeatInterval = -std::chrono::seconds(1);
  c.DiscoverInterval = {};
  c.MetricsPort = -1;
  // A negative heartbeat, a zero discover interval and port -1 all pass, so code that uses these
  // fields cannot count on Validate for their range.
  EXPECT_TRUE(Validate(c));
}

// An entry is a mode, optionally followed by one or two parts after colons. Entries are separated
// by commas, and blank or unknown ones are dropped without an error.
TEST(ParseBackendSources, Syntax) {
  using M = BackendMode;
  struct Case {
    std::string value;
    std::vector<BackendSource> want;
  };
  // Only the first two colons split an entry. "grpc:[::1]:50051" gives "grpc", "[" and
  // ":1]:50051", and joining the last two with a colon restores the address. Each part is trimmed
  // at its ends only, so "h:1: 2" keeps its inner blank. Bare "mock" gets the tag mock-agent but
  // "mock:" an empty one; bare "grpc" is dropped but "grpc:" is kept with no address. Trimming
  // includes the no-break and ideographic spaces. Their literal is split before "cli" because the
  // c would otherwise be read as a further hex digit.
  const Case cases[] = {
      {"cli, grpc:10.0.0.5:50051, mock",
       {{M::kCLI, "", ""}, {M::kGRPC, "10.0.0.5:50051", ""}, {M::kMock, "", "mock-agent"}}},
      {"grpc:127.0.0.1:50051", {{M::kGRPC, "127.0.0.1:50051", ""}}},
      {"grpc: 127.0.0.1 : 50051", {{M::kGRPC, "127.0.0.1:50051", ""}}},
      {"grpc:", {{M::kGRPC, "", ""}}},
      {"grpc", {}},
      {"grpc:h", {{M::kGRPC, "h", ""}}},
      // The third part keeps any further colons.
      {"grpc:[::1]:50051", {{M::kGRPC, "[::1]:50051", ""}}},
      {"grpc:h:1: 2", {{M::kGRPC, "h:1: 2", ""}}},
      {"mock:", {{M::kMock, "", ""}}},
      {"mock: echo : ignored", {{M::kMock, "", "echo"}}},
      {"cli:ignored:too", {{M::kCLI, "", ""}}},
      {" grpc :h:1", {{M::kGRPC, "h:1", ""}}},
      {" , ,cli,, ", {{M::kCLI, "", ""}}},
      {"CLI, Mock, ftp:x, :cli", {}},
      {"\xC2\xA0"
       "cli\xE3\x80\x80,\tmock\n",
       {{M::kCLI, "", ""}, {M::kMock, "", "mock-agent"}}},
      {"cli,cli", {{M::kCLI, "", ""}, {M::kCLI, "", ""}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Compares whole lists, so order and repeats count: "cli,cli" must give two entries.
    EXPECT_EQ(internal::parseBackendSources(c.value), c.want);
  }
}

// Pieces are trimmed at both ends, tabs included, and empty ones vanish. Blanks inside a piece
// stay, so "oc a" is one entry.
TEST(ParseCSVList, TrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(internal::parseCSVList(" oc_a , , oc_b "), (V{"oc_a", "oc_b"}));
  EXPECT_EQ(internal::parseCSVList(", ,,\t"), V{});
  EXPECT_EQ(internal::parseCSVList("oc a"), V{"oc a"});
}

// Pins a decimal parser with an optional single sign. It takes no blanks, underscores or hex
// prefix, and its messages become part of the LoadConfig errors checked above.
TEST(Atoi, SignRangeAndErrorTexts) {
  // An empty want means the input must be rejected. The error column is compared only then.
  struct Case {
    std::string in;
    std::optional<int64_t> want;
    std::string error;
  };
  // The range is not symmetric: -9223372036854775808 is valid, the same digits without the minus
  // are not. With a trailing x the size decides the message. Twenty nines exceed the unsigned
  // 64-bit maximum of 18446744073709551615 before the x is reached, giving a range error, while
  // 9223372036854775808 still fits there, so the x is seen and the syntax error wins. Leading
  // zeros do not mean octal: "007" is 7. A newline appears escaped in the message.
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+19515", 19515, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", {}, R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", {}, R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      // Unsigned overflow is noticed before the bad character behind it.
      {"99999999999999999999x", {}, R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {"9223372036854775808x", {}, R"(strconv.Atoi: parsing "9223372036854775808x": invalid syntax)"},
      {"+", {}, R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"-", {}, R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"1_000", {}, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", {}, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"+-1", {}, R"(strconv.Atoi: parsing "+-1": invalid syntax)"},
      {"12\n", {}, R"(strconv.Atoi: parsing "12\n": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = internal::atoi(c.in);
    if (c.want) {
      // Stops the test before the value is read, since a failed result holds none.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::config
