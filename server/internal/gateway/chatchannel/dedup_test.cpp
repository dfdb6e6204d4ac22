/*
 * Exercises the set through its public calls, with a clock the test sets by hand where age
 * matters, so that minutes pass without waiting. Sweeps are called directly, except in the last
 * test, which leaves them to the background task at a short interval.
 */
#include "server/internal/gateway/chatchannel/dedup.h"

#include <atomic>

#include <gtest/gtest.h>

#include "server/pkg/base/log.h"
#include "server/pkg/base/testing/wait.h"

namespace corvane::chatchannel {
namespace {

using namespace std::chrono_literals;

TEST(DedupSetTest, RemembersIdsTheEmptyOneIncluded) {
  DedupSet set("testchannel");
  EXPECT_FALSE(set.IsDuplicate("m1"));
  EXPECT_TRUE(set.IsDuplicate("m1"));
  EXPECT_FALSE(set.IsDuplicate(""));
  EXPECT_TRUE(set.IsDuplicate(""));
  EXPECT_FALSE(set.IsDuplicate("M1"));
}

TEST(DedupSetTest, TheIdPastTheLimitEmptiesTheSetItselfIncluded) {
  base::ScopedCaptureLogger log;
  DedupSet set("testchannel");
  // Fills the set to exactly its default limit; 10000 entries are still allowed, so nothing is
  // cleared yet.
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(set.IsDuplicate("id" + std::to_string(i)));
  EXPECT_TRUE(set.IsDuplicate("id9999"));
  EXPECT_FALSE(set.IsDuplicate("one more"));
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_FALSE(set.IsDuplicate("one more"));
  EXPECT_FALSE(set.IsDuplicate("id0"));
  auto warned = log.sink().Find("testchannel: dedup map exceeded max, clearing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(base::AttrText(warned[0], "size"), "10001");
  EXPECT_EQ(base::AttrText(warned[0], "max"), "10000");
}

TEST(DedupSetTest, ASweepForgetsIdsOlderThanTheTTL) {
  // Atomic and declared before the set, because the sweeper's thread may read it through the clock
  // until the set is destroyed.
  std::atomic<int64_t> minutes{0};
  const auto start = base::Clock::now();
  DedupSet::Options opts;
  opts.now = [&] { return start + std::chrono::minutes(minutes.load()); };
  DedupSet set("testchannel", opts);
  EXPECT_FALSE(set.IsDuplicate("old"));
  minutes = 10;
  EXPECT_FALSE(set.IsDuplicate("young"));
  minutes = 16;
  EXPECT_TRUE(set.IsDuplicate("old"));  // no sweep yet
  // The cutoff is minute 16 - 15 = 1: the id from minute 0 goes, the one from minute 10 stays.
  set.Sweep();
  EXPECT_FALSE(set.IsDuplicate("old"));
  EXPECT_TRUE(set.IsDuplicate("young"));
}

TEST(DedupSetTest, TheSweeperRunsEveryIntervalAndEndsWithTheSet) {
  std::atomic<int64_t> minutes{0};
  const auto start = base::Clock::now();
  DedupSet::Options opts;
  opts.sweep_interval = 1ms;
  opts.now = [&] { return start + std::chrono::minutes(minutes.load()); };
  auto set = std::make_unique<DedupSet>("testchannel", opts);
  EXPECT_FALSE(set->IsDuplicate("m"));
  minutes = 20;
  // The cutoff is now minute 5, past the id's minute 0. Nothing here calls Sweep, so only the
  // background task can empty the set.
  EXPECT_TRUE(base::testing::Eventually([&] { return set->Size() == 0; }));
  set.reset();  // joins the sweeper; a sanitizer build sees any use after this
}

}  // namespace
}  // namespace corvane::chatchannel
