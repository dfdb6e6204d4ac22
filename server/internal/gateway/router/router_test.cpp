/*
 * Exercises the router with a fake backend: what Add and Remove hand back, the error text of
 * Resolve, the metadata map, and readers running against writers. The last case checks that a run
 * id is found only under the router's own key and is passed on to derived contexts.
 */
#include "server/internal/gateway/router/router.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::router {
namespace {

// A backend that does no work; its version shows up in Meta, which lets a test tell one instance
// from another.
class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::string version) : version_(std::move(version)) {}
  // Backend
  base::Result<> Cancel(const base::Context&, const CancelOpts&) override { return {}; }
  base::Result<agent::Session> Execute(const base::Context&, const pb::ExecuteParams&) override {
    return agent::Session::Make();
  }
  BackendMeta Meta() const override { return {"mock", version_, ""}; }

 private:
  std::string version_;
};

TEST(Router, AddReplaceRemove) {
  Router r;
  auto first = std::make_shared<FakeBackend>("1");
  auto second = std::make_shared<FakeBackend>("2");
  EXPECT_EQ(r.Add("claude", first), nullptr);
  // The comparisons are by pointer, so this shows that the displaced backend itself comes back,
  // not merely an equal one.
  EXPECT_EQ(r.Add("claude", second), first);
  EXPECT_EQ(r.Get("claude"), second);
  EXPECT_EQ(r.Types(), std::vector<std::string>{"claude"});

  EXPECT_EQ(r.Remove("codex"), nullptr);
  EXPECT_EQ(r.Types().size(), 1u);
  EXPECT_EQ(r.Remove("claude"), second);
  EXPECT_EQ(r.Get("claude"), nullptr);
  EXPECT_TRUE(r.Types().empty());
  EXPECT_TRUE(r.Metas().empty());
}

TEST(Router, ResolveNamesTheMissingTypeQuoted) {
  Router r;
  r.Add("claude", std::make_shared<FakeBackend>(""));
  // Only "claude" is registered, so "Claude" shows that lookup is case-sensitive. The last row
  // shows a quote and a line feed escaped inside the quoted name.
  struct Case {
    std::string type;
    std::string want;
  } cases[] = {
      {"foo", R"(unsupported_agent_type: "foo")"},
      {"", R"(unsupported_agent_type: "")"},
      {"Claude", R"(unsupported_agent_type: "Claude")"},
      {"a\"b\n", R"(unsupported_agent_type: "a\"b\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto got = r.Resolve(c.type);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
  auto ok = r.Resolve("claude");
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(*ok, nullptr);
}

TEST(Router, MetasDescribeEveryBackend) {
  Router r;
  r.Add("a", std::make_shared<FakeBackend>("1.0"));
  r.Add("b", std::make_shared<FakeBackend>("2.0"));
  auto metas = r.Metas();
  ASSERT_EQ(metas.size(), 2u);
  // The outer parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(metas["a"], (BackendMeta{"mock", "1.0", ""}));
  EXPECT_EQ(metas["b"].Version, "2.0");
}

TEST(Router, ConcurrentReadersAndWriters) {
  Router r;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; i++) {
        // Both writers cycle through the same eight names, t0 to t7, one step apart, so they
        // collide on entries while the readers copy the map.
        std::string type = "t" + std::to_string((i + w) % 8);
        if (i % 3 == 0)
          r.Remove(type);
        else
          r.Add(type, std::make_shared<FakeBackend>(std::to_string(i)));
      }
    });
  }
  for (int rd = 0; rd < 2; rd++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        (void)r.Metas();
        (void)r.Resolve("t1");
        // The exact number depends on timing; eight names are the upper bound at any moment.
        EXPECT_LE(r.Types().size(), 8u);
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(RunID, TravelsOnlyUnderTheRoutersKey) {
  EXPECT_EQ(RunIDFromContext(base::Context()), "");
  // Same name and type but a different key object, so the value stored under it must not be taken
  // for a run id.
  static const base::ContextKey<std::string> kOther("run_id");
  base::Context other = base::WithValue(base::Context(), kOther, std::string("r-other"));
  EXPECT_EQ(RunIDFromContext(other), "");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Context with = WithRunID(ctx, "r1");
  // The chain is ctx, then the run id, then the timeout: the child must find the id through its
  // parent.
  auto [child, cancel_child] = base::WithTimeout(with, std::chrono::seconds(5));
  EXPECT_EQ(RunIDFromContext(child), "r1");
  cancel();
  // Cancelling the outermost context must end the child at once, well before its five seconds are
  // up.
  EXPECT_TRUE(child.Done());
  cancel_child();
}

}  // namespace
}  // namespace corvane::router
