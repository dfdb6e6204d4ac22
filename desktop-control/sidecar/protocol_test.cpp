/*
 * Exercises the line protocol from raw request text to the written response lines, with output and
 * diagnostics captured in memory by the fixture. Most protocol cases hand a single line to
 * handleRequestLine and compare everything that came out, so silence is checked as strictly as an
 * answer. Splitting the input into lines is tested through a real pipe, and the locking of the
 * output with two competing threads. Other tests call Output or a handler directly, and the
 * fixture's control commands switch permissions off midway.
 */
#include <unistd.h>

#include <cmath>
#include <thread>

#include "desktop-control/sidecar/handler_fixture.h"

namespace ostrevel::sidecar {
namespace {

class Protocol : public HandlerTest {
 protected:
  void SetUp() override { load(""); }
  // What one request line writes: its stdout lines parsed, its stderr lines.
  std::pair<std::vector<json>, std::vector<std::string>> serve(std::string_view line) {
    // Both captures are emptied first, so the returned pair belongs to this line alone and one
    // test can call serve repeatedly.
    lines_.clear();
    err_.clear();
    handleRequestLine(*ctx_, line);
    std::vector<json> out;
    for (const std::string& l : lines_) {
      EXPECT_EQ(l.back(), '\n');
      out.push_back(json::parse(l));
    }
    return {out, err_};
  }
};

// Builds the complete response, so an extra or missing field in the real one fails the comparison
// as well.
json protocolError(const std::string& id, const std::string& message) {
  return {{"id", id}, {"ok", false}, {"error", {{"code", "PROTOCOL_ERROR"}, {"message", message}}}};
}
json notImplemented(const std::string& id, const std::string& message) {
  return {{"id", id}, {"ok", false}, {"error", {{"code", "NOT_IMPLEMENTED"}, {"message", message}}}};
}

TEST_F(Protocol, MalformedLines) {
  const std::string missing = "[Ostrevel] line missing 'id'";
  struct Case {
    std::string line;
    std::vector<json> out;  // a "message" ending in "..." is matched as a prefix
    std::vector<std::string> err;
  };
  // An empty line returns before parsing, while blanks fail to parse and stay silent because they
  // hold no id. In the "inner" case the nested id wins because it comes first in the text. 1e400
  // is beyond the double range, so it counts as a parse failure and not as a bad parameter.
  const Case cases[] = {
      {"", {}, {}},
      {"   ", {}, {}},
      {R"({"id":"a\b","method":)", {protocolError("a\\b", "JSON parse failed: ...")}, {}},
      {R"({"params":{"id":"inner"},"id":"outer",)", {protocolError("inner", "JSON parse failed: ...")}, {}},
      {R"({"id" :  "x y" oops)", {protocolError("x y", "JSON parse failed: ...")}, {}},
      {R"({"id":"","method":)", {}, {}},
      {R"("just a string with "id":"s")", {protocolError("s", "JSON parse failed: ...")}, {}},
      {"42", {}, {}},
      {"null", {}, {}},
      {R"({"id":"big","method":"ping","params":{"x":1e400}})", {protocolError("big", "JSON parse failed: ...")}, {}},
      {R"([{"id":"arr","method":"ping"}])", {protocolError("arr", "JSON root must be an object")}, {}},
      {"[1,2]", {}, {}},
      {R"({"id":5,"method":"ping"})", {}, {missing}},
      {R"({"id":"","method":"ping"})", {}, {missing}},
      {R"({"method":"ping"})", {}, {missing}},
      {R"({"id":"m"})", {protocolError("m", "request missing 'method'")}, {}},
      {R"({"id":"m","method":7})", {protocolError("m", "request missing 'method'")}, {}},
      {R"({"id":"m","method":""})", {protocolError("m", "request missing 'method'")}, {}},
      {R"({"id":"P","method":"Ping"})", {notImplemented("P", "unknown method 'Ping'")}, {}},
      {R"({"id":"f","method":"findElement"})",
       {notImplemented(
           "f", "method 'findElement' is implemented in driver layer (a11y-selector); sidecar should not receive it")},
       {}},
      {R"({"id":"w","method":"waitFor"})",
       {notImplemented(
           "w", "method 'waitFor' is implemented in driver layer (a11y-selector); sidecar should not receive it")},
       {}},
      {R"({"id":"c","method":"click","params":[1]})",
       {{{"id", "c"}, {"ok", false}, {"error", {{"code", "INVALID_ARGUMENT"}, {"message", "click.target required"}}}}},
       {}},
      {R"({"id":"g","method":"getElementAtPoint","params":[100,100]})",
       {{{"id", "g"},
         {"ok", false},
         {"error", {{"code", "INVALID_ARGUMENT"}, {"message", "getElementAtPoint.x/y required (number)"}}}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [out, err] = serve(c.line);
    EXPECT_EQ(err, c.err);
    // Stops this test on a mismatch, since the loop below indexes both vectors with the same
    // counter.
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); i++) {
      json want = c.out[i];
      const std::string message = want["error"]["message"];
      // The text after the prefix comes from the JSON library and is not pinned down. Once the
      // prefix matches, the actual message is copied into `want`, so the comparison below still
      // checks the id, the ok flag and the code exactly.
      if (message.ends_with("...")) {
        EXPECT_TRUE(out[i]["error"]["message"].get<std::string>().starts_with(message.substr(0, message.size() - 3)))
            << out[i];
        want["error"]["message"] = out[i]["error"]["message"];
      }
      EXPECT_EQ(out[i], want);
    }
  }
}

TEST_F(Protocol, TheSalvagedIdIsVerbatim) {
  EXPECT_EQ(salvageIdFromBadLine(R"({"id":"a\b")"), "a\\b");
  EXPECT_EQ(salvageIdFromBadLine(R"({"id":"\u00e9")"), "\\u00e9");  // escapes are not resolved
  // "idx" is passed over because the pattern wants the closing quote right after id. The gap
  // before "yes" is a tab, which the pattern accepts as white space.
  EXPECT_EQ(salvageIdFromBadLine(R"({"idx":"no","id":	"yes")"), "yes");
  // The pattern needs at least one character between the quotes, so an empty id is the same as
  // none.
  EXPECT_EQ(salvageIdFromBadLine(R"({"id":"")"), std::nullopt);
  EXPECT_EQ(salvageIdFromBadLine(R"({"id":"open)"), std::nullopt);
  EXPECT_EQ(salvageIdFromBadLine(R"({"id":7})"), std::nullopt);
  // A very long id must come back whole, so the search may neither cut it nor fail on its length.
  const std::string huge(300000, 'i');
  EXPECT_EQ(salvageIdFromBadLine(R"({"id":")" + huge + R"(", broken)"), huge);
}

TEST_F(Protocol, InvalidUtf8ReachesTheHandlerAsReplacementCharacters) {
  auto [out, err] = serve("{\"id\":\"zz\xFF\",\"method\":\"ping\"}");
  ASSERT_EQ(out.size(), 1u);
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, and
  // the request is served under the repaired id.
  EXPECT_EQ(out[0]["id"], "zz\xEF\xBF\xBD");
  EXPECT_EQ(out[0]["ok"], true);
}

TEST_F(Protocol, DeeplyNestedLinesCostNoStack) {
  // Code that recursed once per level, in parsing or in destroying the value, would be likely to
  // exhaust the stack at this depth. The bare array is dropped for want of an id; the second line
  // puts the same nesting into params and must still get its answer.
  const std::size_t depth = 200000;
  EXPECT_TRUE(serve(std::string(depth, '[') + std::string(depth, ']')).first.empty());
  auto [out, err] = serve(R"({"id":"deep","method":"ping","params":{"scope":)" + std::string(depth, '[') +
                          std::string(depth, ']') + "}}");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["ok"], true);
}

TEST_F(Protocol, DuplicateIdsAreEachAnswered) {
  // Ids are not remembered between lines, so a repeated one gets a response both times.
  EXPECT_EQ(serve(R"({"id":"same","method":"describe"})").first.size(), 1u);
  EXPECT_EQ(serve(R"({"id":"same","method":"describe"})").first.size(), 1u);
}

TEST_F(Protocol, LinesEndInLineFeedsOrCarriageReturnLineFeedsAndTheLastNeedsNeither) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The first line ends in a carriage return and a line feed, an empty line follows that must
  // produce nothing, the second ends in a line feed alone and the third ends with the input.
  const std::string input = std::string(R"({"id":"1","method":"ping"})") + "\r\n\n" + R"({"id":"2","method":"ping"})" +
                            "\n" + R"({"id":"3","method":"ping"})";
  std::thread writer([&] {
    // In small pieces, so that lines span reads.
    for (std::size_t off = 0; off < input.size(); off += 7)
      ASSERT_GT(write(fds[1], input.data() + off, std::min<std::size_t>(7, input.size() - off)), 0);
    // Closing the write end is what makes read return 0 in runStdinLoop. Without it the loop would
    // wait for more input, and the third line would not be served.
    close(fds[1]);
  });
  runStdinLoop(*ctx_, fds[0]);
  writer.join();
  close(fds[0]);
  ASSERT_EQ(lines_.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(json::parse(lines_[i])["id"], std::to_string(i + 1));
  EXPECT_TRUE(err_.empty());
}

TEST_F(Protocol, AResultThatCannotBeWrittenIsAnsweredWithInternal) {
  out_->writeResult("nan", json{{"bounds", {{"x", std::nan("")}}}});
  out_->writeResult("inf", json::array({INFINITY}));
  // C3 starts a two-byte sequence that is never completed, so the string is not valid UTF-8 and
  // cannot be serialised.
  out_->writeResult("utf8", json{{"name", "bad \xC3"}});
  ASSERT_EQ(lines_.size(), 3u);
  for (const std::string& l : lines_) {
    const json r = json::parse(l);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"]["code"], "INTERNAL");
  }
  EXPECT_EQ(json::parse(lines_[0])["id"], "nan");
  // Called directly, writeLine reports the failure and writes no substitute, so the count stays at
  // 3. The INTERNAL answers above come from writeResult.
  EXPECT_FALSE(out_->writeLine(json{{"x", NAN}}));
  EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(Protocol, LinesFromTwoThreadsStayWhole) {
  std::string joined;
  // `joined` has no lock of its own and relies on Output calling the sink under its mutex. The
  // yield between the halves invites the other thread in, which makes a missing lock likely to
  // show.
  Output out([&](std::string_view line) {
    // Written in two halves, so an unguarded writer would interleave.
    joined.append(line.substr(0, line.size() / 2));
    std::this_thread::yield();
    joined.append(line.substr(line.size() / 2));
  });
  const auto burst = [&](const char* name) {
    for (int i = 0; i < 2000; i++) (void)out.writeEvent("ax.text-changed", {{"from", name}, {"i", i}});
  };
  std::thread a(burst, "a"), b(burst, "b");
  a.join();
  b.join();
  std::size_t count = 0;
  // With exceptions switched off, parse returns a discarded value for a broken line, so each
  // damaged line is reported and the count goes on. Two threads with 2000 events each must give
  // 4000 lines.
  for (std::size_t start = 0, nl; (nl = joined.find('\n', start)) != std::string::npos; start = nl + 1, count++)
    EXPECT_FALSE(json::parse(joined.substr(start, nl - start), nullptr, false).is_discarded());
  EXPECT_EQ(count, 4000u);
}

TEST_F(Protocol, DescribeListsEverythingAndReportsPermissions) {
  json d = ok(handleDescribe);
  EXPECT_EQ(d["methods"].size(), 22u);
  // Index 21 is the last of the 22 entries, so this also pins the end of the order in the method
  // table.
  EXPECT_EQ(d["methods"][21], "axAction");
  EXPECT_EQ(d["capabilities"].size(), 9u);
  EXPECT_EQ(d["permissions"],
            json::parse(R"({"accessibility":"granted","screenRecording":"granted","inputMonitoring":"unsupported"})"));
  control(R"({"cmd":"permissions","accessibility":false,"screenRecording":false})");
  d = ok(handleDescribe);
  EXPECT_EQ(d["permissions"]["accessibility"], "denied");
  EXPECT_EQ(d["permissions"]["screenRecording"], "denied");
  // A denied permission changes the permissions object but does not shorten the list of
  // capabilities.
  EXPECT_EQ(d["capabilities"].size(), 9u);
}

TEST_F(Protocol, RequireAxForInputNamesTheOperation) {
  EXPECT_TRUE(requireAxForInput(*ctx_, "click").has_value());
  control(R"({"cmd":"permissions","accessibility":false})");
  // The permission was granted in the call above and is withdrawn in between, so the answer has to
  // follow the current state. A different operation name shows that the message takes it from the
  // argument.
  auto r = requireAxForInput(*ctx_, "type");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "PERMISSION_DENIED");
  EXPECT_EQ(r.error().message(),
            "type requires Accessibility permission (System Settings → Privacy & Security → Accessibility); "
            "after granting, restart this process.");
}

}  // namespace
}  // namespace ostrevel::sidecar
