/*
 * Feeds raw mcp_config texts to BuildOpenCodeMCPConfigContent and compares the full result, either
 * the content or the error text, byte for byte. Each test hands a table of cases to one shared
 * checker, which takes an empty expected error to mean that the input must be accepted. The tables
 * follow the path of the data: documents that yield no servers, Claude Code entries that are
 * translated or refused, OpenCode entries that pass or are refused, and documents that fail to
 * decode. The cases share only the constant error prefixes, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "server/pkg/agent/opencode.h"

namespace corvane::agent {
namespace {

// A run's mcp_config and the OPENCODE_CONFIG_CONTENT it gives, or the error
// that refuses it.
struct Case {
  std::string name;
  // Passed on byte for byte, white space included: "" returns before the JSON is parsed, while " "
  // reaches the decoder and is an error.
  std::string input;
  std::string content;  // when error is empty
  // The default lets an accepted case be written with three values; a refused one puts "" in the
  // place of the content, which is then not read.
  std::string error = {};
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this function, so the
// remaining cases of that table do not run; a failed EXPECT lets them go on.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case's name to failure messages until the end of this iteration; without it a
    // failure would show only a line in this loop, which is the same for all cases.
    SCOPED_TRACE(c.name);
    auto got = BuildOpenCodeMCPConfigContent(c.input);
    if (c.error.empty()) {
      // Must stop here on failure, since the next line dereferences the result. The error text is
      // streamed only when the assertion fails, that is, when there is an error to read.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.error);
      // The code has to survive the wrapping that puts the server's name or the parse prefix in
      // front, and it is also expected of plain JSON syntax errors such as the one for "{".
      EXPECT_TRUE(got.error().Is(base::ErrorCode::kInvalidArgument));
    }
  }
}

// Put in front by validateOpenCodeNativeMCPEntry, which translated entries pass through as well.
// Faults found during the translation itself carry only `server "s": `. A case using this prefix
// must name its server s.
const std::string kServer = R"(opencode mcp_config: server "s": )";
// Put in front when decodeDocument fails. No server is named, even when the fault lies in one
// entry, as with {"mcpServers":{"s":"x"}}.
const std::string kParse = "opencode mcp_config: parse mcp_config: ";
// Built from kServer, so it must stay below it: constants of one file are initialised in the order
// written. An entry without a type gets this one text whatever else is wrong, so {"enabled":"yes"}
// does not report a type error.
const std::string kMissingType =
    kServer +
    R"(missing required field `type` (must be "local" or "remote", or use bare {"enabled": bool} to override an )"
    "inherited server)";

// An empty server map gives "" and not {"mcp":{}}. Unknown keys of the document, such as
// "servers", are skipped, whereas an unknown key inside a native entry is an error.
TEST(OpenCodeMCP, NoServersGiveNoVariable) {
  Check({
      {"empty", "", ""},
      {"null", "null", ""},
      {"empty object", "{}", ""},
      {"no claude servers", R"({"mcpServers":{}})", ""},
      {"no native servers", R"({"mcp":{}})", ""},
      {"other keys only", R"({"servers":{"s":{"command":"x"}},"mcpServers":null})", ""},
  });
}

// Only known fields are copied, so "cwd" vanishes here, although the strict check would refuse it
// in a native entry. The presence of "env" decides, not its value: a null env still wins over
// "environment" and is written as null. A timeout of 5000.0 equals its truncated value, so it
// counts as the integer 5000.
TEST(OpenCodeMCP, ClaudeCodeEntriesAreTranslated) {
  Check({
      {"command, args and env become a local entry",
       R"({"mcpServers":{"s":{"type":"stdio","command":"npx","args":["-y","srv"],"env":{"K":"V"},"cwd":"/x"}}})",
       R"({"mcp":{"s":{"command":["npx","-y","srv"],"environment":{"K":"V"},"type":"local"}}})"},
      {"a url makes it remote whatever its type and command",
       R"({"mcpServers":{"s":{"type":"sse","url":"https://h/mcp","command":"ignored","headers":{"A":"b"},)"
       R"("oauth":false,"enabled":true,"timeout":5000}}})",
       R"({"mcp":{"s":{"enabled":true,"headers":{"A":"b"},"oauth":false,"timeout":5000,"type":"remote",)"
       R"("url":"https://h/mcp"}}})"},
      {"an array command keeps its own arguments", R"({"mcpServers":{"s":{"command":["c","a"],"args":["b"]}}})",
       R"({"mcp":{"s":{"command":["c","a"],"type":"local"}}})"},
      {"environment when there is no env",
       R"({"mcpServers":{"s":{"command":"c","environment":{"X":"1"}},"t":{"command":"c","env":null,"environment":{"X":"1"}}}})",
       R"({"mcp":{"s":{"command":["c"],"environment":{"X":"1"},"type":"local"},)"
       R"("t":{"command":["c"],"environment":null,"type":"local"}}})"},
      {"an enabled that is not a boolean is dropped", R"({"mcpServers":{"s":{"command":"c","enabled":"yes"}}})",
       R"({"mcp":{"s":{"command":["c"],"type":"local"}}})"},
      {"an empty url falls back to the command", R"({"mcpServers":{"s":{"url":"","command":"c"}}})",
       R"({"mcp":{"s":{"command":["c"],"type":"local"}}})"},
      {"a whole timeout written as a double counts as an integer",
       R"({"mcpServers":{"s":{"command":"c","timeout":5000.0}}})",
       R"({"mcp":{"s":{"command":["c"],"timeout":5000,"type":"local"}}})"},
      {"keys of the document match without regard to case", R"({"MCPSERVERS":{"s":{"command":"c"}}})",
       R"({"mcp":{"s":{"command":["c"],"type":"local"}}})"},
      {"a translated entry replaces a native one of the same name",
       R"({"mcp":{"s":{"type":"local","command":["native"]},"n":{"enabled":false}},)"
       R"("mcpServers":{"s":{"command":"translated"}}})",
       R"({"mcp":{"n":{"enabled":false},"s":{"command":["translated"],"type":"local"}}})"},
      {"strings are written escaped", R"({"mcpServers":{"s":{"command":"a<b>&c"}}})",
       R"({"mcp":{"s":{"command":["a\u003cb\u003e\u0026c"],"type":"local"}}})"},
  });
}

// The prefix shows which stage refused. A url of 5 is not a string and is passed over, and with no
// command left the translation fails. A timeout is copied unchecked, so 0 fails only in the later
// check, as does 1.5, which truncates to 1. That check sees translated names, hence a bad "env" is
// reported as "environment".
TEST(OpenCodeMCP, ClaudeCodeEntriesThatCannotBeTranslated) {
  Check({
      {"empty command", R"({"mcpServers":{"s":{"command":[]}}})", "", R"(server "s" has neither url nor command)"},
      {"null entry", R"({"mcpServers":{"s":null}})", "", R"(server "s" has neither url nor command)"},
      {"url of another type", R"({"mcpServers":{"s":{"url":5}}})", "", R"(server "s" has neither url nor command)"},
      {"command a number", R"({"mcpServers":{"s":{"command":5}}})", "",
       R"(server "s": command must be a string or string array)"},
      {"command null", R"({"mcpServers":{"s":{"command":null}}})", "",
       R"(server "s": command must be a string or string array)"},
      {"command array with a number", R"({"mcpServers":{"s":{"command":["a",1]}}})", "",
       R"(server "s": command array must contain only strings)"},
      {"args not an array", R"({"mcpServers":{"s":{"command":"a","args":"b"}}})", "",
       R"(server "s": args must be an array)"},
      {"args with a number", R"({"mcpServers":{"s":{"command":"a","args":["b",2]}}})", "",
       R"(server "s": args must contain only strings)"},
      {"timeout 0", R"({"mcpServers":{"s":{"command":"c","timeout":0}}})", "",
       kServer + "`timeout` must be a positive integer, got 0"},
      {"negative timeout of a remote entry", R"({"mcpServers":{"s":{"url":"u","timeout":-3}}})", "",
       kServer + "`timeout` must be a positive integer, got -3"},
      {"fractional timeout", R"({"mcpServers":{"s":{"command":"c","timeout":1.5}}})", "",
       kServer + "json: cannot unmarshal number 1.5 into Go struct field opencodeMCPLocal.timeout of type int"},
      {"timeout as text", R"({"mcpServers":{"s":{"url":"u","timeout":"5"}}})", "",
       kServer + "json: cannot unmarshal string into Go struct field opencodeMCPRemote.timeout of type int"},
      {"env value a number", R"({"mcpServers":{"s":{"command":"c","env":{"K":1}}}})", "",
       kServer + "json: cannot unmarshal number into Go struct field opencodeMCPLocal.environment of type string"},
      {"headers an array", R"({"mcpServers":{"s":{"url":"u","headers":["A"]}}})", "",
       kServer +
           "json: cannot unmarshal array into Go struct field opencodeMCPRemote.headers of type map[string]string"},
      {"oauth true", R"({"mcpServers":{"s":{"url":"u","oauth":true}}})", "",
       kServer + "`oauth`: must be an object or `false`, got true"},
  });
}

// The output comes from parsing the entry itself, not from the decoded record, so "Command" keeps
// its spelling and a null timeout stays. Only the order of keys and the escaping may differ from
// the input.
TEST(OpenCodeMCP, NativeEntriesAreCheckedAndPassedOnAsWritten) {
  Check({
      {"bare enabled", R"({"mcp":{"s":{"enabled":false}}})", R"({"mcp":{"s":{"enabled":false}}})"},
      {"keys as written", R"({"mcp":{"s":{"Type":"local","Command":["a"],"TIMEOUT":7}}})",
       R"({"mcp":{"s":{"Command":["a"],"TIMEOUT":7,"Type":"local"}}})"},
      {"remote with oauth",
       R"({"mcp":{"s":{"type":"remote","url":"u","oauth":{"clientId":"id","callbackPort":8080,"scope":"a b"}},)"
       R"("t":{"type":"remote","url":"v","oauth":false,"headers":{"H":"<x>"}}}})",
       R"({"mcp":{"s":{"oauth":{"callbackPort":8080,"clientId":"id","scope":"a b"},"type":"remote","url":"u"},)"
       R"("t":{"headers":{"H":"\u003cx\u003e"},"oauth":false,"type":"remote","url":"v"}}})"},
      {"null members leave fields unset", R"({"mcp":{"s":{"type":"local","command":["a"],"timeout":null}}})",
       R"({"mcp":{"s":{"command":["a"],"timeout":null,"type":"local"}}})"},
  });
}

// Keys and value types are checked in the order written, before required fields: with "zz":1 ahead
// of "command":5, zz is reported. A null command counts as absent, but a null oauth is kept as raw
// text and refused. 1e30 lies beyond 2^63, so it is a type error and not a range one. Ports 0 and
// 65536 sit just outside the accepted range.
TEST(OpenCodeMCP, NativeEntriesThatAreRefused) {
  Check({
      {"empty entry", R"({"mcp":{"s":{}}})", "", kMissingType},
      {"empty type", R"({"mcp":{"s":{"type":"","enabled":true}}})", "", kMissingType},
      {"null type", R"({"mcp":{"s":{"type":null,"enabled":true}}})", "", kMissingType},
      {"enabled not a boolean", R"({"mcp":{"s":{"enabled":"yes"}}})", "", kMissingType},
      {"a string", R"({"mcp":{"s":"x"}})", "", kServer + "entry must be a JSON object"},
      {"an array", R"({"mcp":{"s":[1]}})", "", kServer + "entry must be a JSON object"},
      {"type a number", R"({"mcp":{"s":{"type":5}}})", "", kServer + "`type` must be a string, got 5"},
      {"type an array as written", R"({"mcp":{"s":{"type": [1, 2]}}})", "",
       kServer + "`type` must be a string, got [1, 2]"},
      {"unknown type", R"({"mcp":{"s":{"type":"Local"}}})", "",
       kServer + R"(invalid type "Local" (must be "local" or "remote"))"},
      {"undeclared key", R"({"mcp":{"s":{"type":"local","command":["a"],"cwd":"/"}}})", "",
       kServer + R"(json: unknown field "cwd")"},
      {"the first fault as written", R"({"mcp":{"s":{"type":"local","zz":1,"command":5}}})", "",
       kServer + R"(json: unknown field "zz")"},
      {"command a string", R"({"mcp":{"s":{"type":"local","command":"npx"}}})", "",
       kServer + "json: cannot unmarshal string into Go struct field opencodeMCPLocal.command of type []string"},
      {"command element a number", R"({"mcp":{"s":{"type":"local","command":["a",1]}}})", "",
       kServer + "json: cannot unmarshal number into Go struct field opencodeMCPLocal.command of type string"},
      {"enabled of a local entry", R"({"mcp":{"s":{"type":"local","command":["a"],"enabled":1}}})", "",
       kServer + "json: cannot unmarshal number into Go struct field opencodeMCPLocal.enabled of type bool"},
      {"timeout too large", R"({"mcp":{"s":{"type":"local","command":["a"],"timeout":1e30}}})", "",
       kServer + "json: cannot unmarshal number 1e30 into Go struct field opencodeMCPLocal.timeout of type int"},
      {"no command", R"({"mcp":{"s":{"type":"local"}}})", "",
       kServer + "local server missing required field `command`"},
      {"empty command", R"({"mcp":{"s":{"type":"local","command":[]}}})", "",
       kServer + "local server missing required field `command`"},
      {"command null", R"({"mcp":{"s":{"type":"local","command":null}}})", "",
       kServer + "local server missing required field `command`"},
      {"no url", R"({"mcp":{"s":{"type":"remote"}}})", "", kServer + "remote server missing required field `url`"},
      {"empty url", R"({"mcp":{"s":{"type":"remote","url":""}}})", "",
       kServer + "remote server missing required field `url`"},
      {"oauth null", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":null}}})", "",
       kServer + "`oauth`: must be an object or `false`, got null"},
      {"oauth a string", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":"x"}}})", "",
       kServer + R"(`oauth`: must be an object or `false`, got "x")"},
      {"callbackPort 0", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":{"callbackPort":0}}}})", "",
       kServer + "`oauth`: `callbackPort` must be in 1..65535, got 0"},
      {"callbackPort 65536", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":{"callbackPort":65536}}}})", "",
       kServer + "`oauth`: `callbackPort` must be in 1..65535, got 65536"},
      {"oauth undeclared key", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":{"token":"t"}}}})", "",
       kServer + R"(`oauth`: json: unknown field "token")"},
      {"oauth clientId a number", R"({"mcp":{"s":{"type":"remote","url":"u","oauth":{"clientId":1}}}})", "",
       kServer +
           "`oauth`: json: cannot unmarshal number into Go struct field opencodeMCPOAuth.clientId of type string"},
      {"a name that needs quoting", R"({"mcp":{"a\"b":{}}})", "",
       R"(opencode mcp_config: server "a\"b": missing required field `type` (must be "local" or "remote", or use )"
       R"(bare {"enabled": bool} to override an inherited server))"},
  });
}

// These fail before any entry is checked. A JSON string that holds a document is not unpacked, so
// its kind, string, is refused. For mcpServers the type named in the text tells the level of the
// fault: the map of maps for the member itself, the inner map for one entry.
TEST(OpenCodeMCP, DocumentsThatCannotBeRead) {
  Check({
      {"not JSON", "{", "", kParse + "unexpected end of JSON input"},
      {"white space only", " ", "", kParse + "unexpected end of JSON input"},
      {"an array", "[1]", "", kParse + "json: cannot unmarshal array into Go value of type agent.opencodeMCPDocument"},
      {"a string", R"("{\"mcp\":{}}")", "",
       kParse + "json: cannot unmarshal string into Go value of type agent.opencodeMCPDocument"},
      {"mcpServers an array", R"({"mcpServers":[]})", "",
       kParse + "json: cannot unmarshal array into Go struct field opencodeMCPDocument.mcpServers of type "
                "map[string]map[string]interface {}"},
      {"an mcpServers entry a string", R"({"mcpServers":{"s":"x"}})", "",
       kParse + "json: cannot unmarshal string into Go struct field opencodeMCPDocument.mcpServers of type "
                "map[string]interface {}"},
      {"mcp a number", R"({"mcp":5})", "",
       kParse + "json: cannot unmarshal number into Go struct field opencodeMCPDocument.mcp of type "
                "map[string]json.RawMessage"},
  });
}

}  // namespace
}  // namespace corvane::agent
