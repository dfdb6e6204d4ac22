/*
 * Checks routing, target parsing, query lookup and header storage purely in memory, without a
 * socket. request() parses a target into the Request that Serve expects, and the handlers from
 * named() write their label and the captured path values, so a response body shows both which
 * route won and what it matched. Recorder keeps the status, headers and body for comparison. The
 * routing and registration tests run over tables, and SCOPED_TRACE names the row that fails.
 */
#include "server/internal/gateway/httpserver/mux.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::httpserver {
namespace {

// Keeps what a handler wrote; routing needs no network.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // The first status wins, so a later call cannot hide what was answered first.
    if (status == 0) status = s;
  }
  base::Result<> Write(std::string_view d) override {
    // A body without an explicit status counts as 200; the handlers from named() rely on this, as
    // they set none.
    if (status == 0) status = 200;
    body += d;
    return {};
  }
  base::Result<> Flush() override { return {}; }
  bool HeaderSent() const override { return false; }

  Headers headers;
  // Stays 0 when nothing was answered, which matches no expected status.
  int status = 0;
  std::string body;
};

// For PUT /items/7/tags/red the handler labelled "tag" writes "tag id=7 tag=red". The label is
// captured by value because the handler outlives this call.
Handler named(std::string name) {
  return [name](Request& req, ResponseWriter& w) {
    std::string out = name;
    for (const auto& [k, v] : req.path_values) out += " " + k + "=" + v;
    static_cast<void>(w.Write(out));
  };
}

// Fills only the method and the parts of the target; headers, body and context keep their
// defaults.
Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  auto t = ParseTarget(target);
  EXPECT_TRUE(t.has_value()) << target;
  r.target = target;
  r.path = t->path;
  r.raw_path = t->raw_path;
  r.raw_query = t->raw_query;
  return r;
}

// The wildcard cancel route is registered before "special", and the any-method "/metrics" before
// its DELETE route, so a router that took the first match would fail here.
TEST(Mux, RoutesByMethodAndPath) {
  Mux mux;
  for (auto [pattern, name] : std::vector<std::pair<const char*, const char*>>{
           {"GET /debug/probe", "probe"},
           {"POST /debug/execute", "execute"},
           {"POST /debug/cancel/{run_id}", "cancel"},
           {"POST /debug/cancel/special", "special"},
           {"/metrics", "metrics"},
           {"DELETE /metrics", "metrics-delete"},
           {"GET /files/{rest...}", "files"},
           {"/static/", "static"},
           {"PUT /items/{id}/tags/{tag}", "tag"},
       }) {
    // Stops at the first refusal, because the rows below count on the whole route set.
    ASSERT_TRUE(mux.Handle(pattern, named(name))) << pattern;
  }

  // An empty allow means that Get("Allow") must give an empty string, as in the 200 and 404 rows.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/debug/probe", 200, "probe", ""},
      {"HEAD", "/debug/probe", 200, "probe", ""},  // GET serves HEAD
      {"POST", "/debug/probe", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/debug/execute", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/debug/execute", 200, "execute", ""},
      {"POST", "/debug/cancel/r1?agent_type=x", 200, "cancel run_id=r1", ""},
      {"POST", "/debug/cancel/a%2Fb", 200, "cancel run_id=a/b", ""},  // an escaped slash stays in its segment
      {"POST", "/debug/cancel/", 200, "cancel run_id=", ""},          // the handler answers the empty id
      {"POST", "/debug/cancel/special", 200, "special", ""},          // a literal beats a wildcard
      {"POST", "/debug/cancel/r1/more", 404, "404 page not found\n", ""},
      {"GET", "/debug/cancel/r1", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/metrics", 200, "metrics", ""},
      {"POST", "/metrics", 200, "metrics", ""},
      {"DELETE", "/metrics", 200, "metrics-delete", ""},  // a method beats any method
      {"GET", "/files/a/b/c.txt", 200, "files rest=a/b/c.txt", ""},
      {"GET", "/static/x/y", 200, "static", ""},
      {"GET", "/static/", 200, "static", ""},
      {"GET", "/static", 404, "404 page not found\n", ""},
      {"PUT", "/items/7/tags/red", 200, "tag id=7 tag=red", ""},
      {"PATCH", "/items/7/tags/red", 405, "Method Not Allowed\n", "PUT"},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/debug/probe/", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req = request(c.method, c.target);
    // Fresh for each row, since Recorder holds on to its first status and appends to its body.
    Recorder w;
    mux.Serve(req, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Allow"), c.allow);
    // The handlers set no headers, so these two are checked only on the mux's own error answers.
    if (c.status >= 400) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Mux, AllowListsEveryMethodOfThePath) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("PUT /x", named("put")));
  ASSERT_TRUE(mux.Handle("GET /x", named("get")));
  // The wildcard path also matches /x, so DELETE belongs in the Allow list. Registration order is
  // PUT, GET, DELETE, which shows that the list is sorted, and HEAD comes from GET.
  ASSERT_TRUE(mux.Handle("DELETE /{any}", named("delete")));
  Request req = request("POST", "/x");
  Recorder w;
  mux.Serve(req, w);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.Get("Allow"), "DELETE, GET, HEAD, PUT");
}

TEST(Mux, RefusesBadAndDuplicatePatterns) {
  Mux mux;
  // The first row below differs from this pattern only in the wildcard's name, which does not make
  // it a different route.
  ASSERT_TRUE(mux.Handle("POST /debug/cancel/{run_id}", named("a")));
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"POST /debug/cancel/{id}",
       "httpserver: pattern \"POST /debug/cancel/{id}\" conflicts with pattern \"POST /debug/cancel/{run_id}\""},
      {"debug", "httpserver: pattern \"debug\": path must begin with '/'"},
      {"get /x", "httpserver: pattern \"get /x\": bad method"},
      {"/a/{x", "httpserver: pattern \"/a/{x\": bad wildcard segment"},
      {"/a/{x...}/b", "httpserver: pattern \"/a/{x...}/b\": {...} wildcard not at end"},
      {"/a/{x}/{x}", "httpserver: pattern \"/a/{x}/{x}\": duplicate wildcard name \"x\""},
      {"/a//b", "httpserver: pattern \"/a//b\": empty segment"},
      {"/a/x{y}", "httpserver: pattern \"/a/x{y}\": bad wildcard segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = mux.Handle(c.pattern, named("b"));
    // Must stop here on success, because the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Another method on the same path is no conflict.
  EXPECT_TRUE(mux.Handle("GET /debug/cancel/{run_id}", named("c")));
}

TEST(Request, QueryAndTarget) {
  Request req =
      request("GET", "/p%20q/r?agent_type=mock-agent&reason=a+b%21&empty=&flag&bad=%zz&x=1;y=2&agent_type=second");
  EXPECT_EQ(req.path, "/p q/r");
  EXPECT_EQ(req.raw_path, "/p%20q/r");
  EXPECT_EQ(req.Query("agent_type"), "mock-agent");  // the first value
  // The plus sign decodes to a space and %21 to an exclamation mark.
  EXPECT_EQ(req.Query("reason"), "a b!");
  EXPECT_TRUE(req.HasQuery("empty"));
  EXPECT_EQ(req.Query("empty"), "");
  // A key without "=" still counts as present.
  EXPECT_TRUE(req.HasQuery("flag"));
  EXPECT_FALSE(req.HasQuery("bad"));  // pairs with broken escapes are dropped
  EXPECT_FALSE(req.HasQuery("x"));    // and pairs with ';'
  EXPECT_FALSE(req.HasQuery("session_id"));

  // The refused targets are a non-hex escape, an escape cut short and a path without its leading
  // slash.
  EXPECT_FALSE(ParseTarget("/a%zzb"));
  EXPECT_FALSE(ParseTarget("/a%2"));
  EXPECT_FALSE(ParseTarget("noslash"));
  // In the absolute form the scheme and host are dropped, leaving the same parts as for
  // "/x/y?z=1".
  auto abs = ParseTarget("http://example.invalid/x/y?z=1");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->path, "/x/y");
  EXPECT_EQ(abs->raw_query, "z=1");
}

TEST(Headers, CaseInsensitiveAndCanonical) {
  Headers h;
  h.Add("content-type", "a");
  h.Add("X-CUSTOM-thing", "1");
  h.Add("x-custom-thing", "2");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Values("X-Custom-Thing"), (std::vector<std::string>{"1", "2"}));
  // Index 1 is the second name added; both spellings were stored under one canonical form.
  EXPECT_EQ(h.All()[1].first, "X-Custom-Thing");
  // Set replaces both earlier values, where Add would have made a third.
  h.Set("X-Custom-Thing", "3");
  EXPECT_EQ(h.Values("x-custom-thing"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  // A name with a space comes back unchanged, without even a capital first letter.
  EXPECT_EQ(CanonicalHeaderKey("x_odd name"), "x_odd name");
}

}  // namespace
}  // namespace corvane::httpserver
