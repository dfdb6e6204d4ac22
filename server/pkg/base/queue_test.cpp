/*
 * Checks the queue's order, capacity, closing and cancellation rules, first from one thread and
 * then with senders and receivers on others. Tests of a wake-up learn the waiting thread's id and
 * act only once that thread is seen to block, so the call under test goes through its wait instead
 * of finding its condition already met. The last test runs several producers against a small queue
 * to check that blocking sends neither lose nor reorder values.
 */
#include "server/pkg/base/queue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/pkg/base/testing/wait.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, TrySendRefusesWhenFullAndAfterClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.Size(), 2u);
  q.Close();
  EXPECT_FALSE(q.TrySend(4));
  // Closed queues still drain in order, then report the end.
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

// Several values in one step follow the rule of TrySend value by value: the
// ones that find no room are dropped, in any place of the batch.
TEST(Queue, TrySendEachOffersEveryValueAsTrySendWould) {
  Queue<std::string> q(3);
  ASSERT_TRUE(q.TrySend("a"));
  std::vector<std::string> batch = {"b", "c", "d", "e"};
  // "a" holds one of the three places, so "b" and "c" fit and "d" and "e" are dropped.
  EXPECT_EQ(q.TrySendEach(batch.begin(), batch.end()), 2u);
  EXPECT_EQ(batch[2], "d");  // dropped values are left as they were
  EXPECT_EQ(q.Receive(), "a");
  std::vector<std::string> more = {"f"};
  EXPECT_EQ(q.TrySendEach(more.begin(), more.end()), 1u);
  EXPECT_EQ(q.TrySendEach(more.begin(), more.begin()), 0u);
  q.Close();
  std::vector<std::string> late = {"g"};
  EXPECT_EQ(q.TrySendEach(late.begin(), late.end()), 0u);
  // "f" took the place that "a" left, so it comes out behind "b" and "c".
  EXPECT_EQ(q.Receive(), "b");
  EXPECT_EQ(q.Receive(), "c");
  EXPECT_EQ(q.Receive(), "f");
  EXPECT_EQ(q.Receive(), std::nullopt);

  // One wake-up reaches a consumer that waits for the batch.
  Queue<int> r(8);
  // The sum is 6 whether this thread waits before the batch arrives or starts after it; Close ends
  // its loop, without which the join would hang.
  std::thread consumer([&] {
    int sum = 0;
    while (auto v = r.Receive()) sum += *v;
    EXPECT_EQ(sum, 6);
  });
  std::vector<int> nums = {1, 2, 3};
  EXPECT_EQ(r.TrySendEach(nums.begin(), nums.end()), 3u);
  r.Close();
  consumer.join();
}

TEST(Queue, SendWaitsForRoomOrTheContext) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  // Nobody receives here, so the queue stays full and only the deadline can end this call.
  auto r = q.Send(ctx, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context deadline exceeded");

  // Taken on the test's own thread, which is the one that will block in Send; the consumer frees
  // the place only after that.
  const int sender = testing::ThreadID();
  std::thread consumer([&] {
    EXPECT_TRUE(testing::WaitUntilBlocked(sender));
    (void)q.Receive();
  });
  EXPECT_TRUE(q.Send(Context(), 3).has_value());
  consumer.join();
  // The timed-out 2 was never queued, so 3 directly follows the 1 the consumer took.
  EXPECT_EQ(q.Receive(), 3);
  cancel();
}

TEST(Queue, CloseWakesBlockedSenderAndReceiver) {
  Queue<int> full(1), empty(1);
  ASSERT_TRUE(full.TrySend(1));
  // Zero means that the thread has not yet published its id.
  std::atomic<int> sender_tid{0}, receiver_tid{0};
  std::thread sender([&] {
    sender_tid = testing::ThreadID();
    auto r = full.Send(Context(), 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorCode::kClosed));
  });
  std::thread receiver([&] {
    receiver_tid = testing::ThreadID();
    EXPECT_EQ(empty.Receive(), std::nullopt);
  });
  for (auto* tid : {&sender_tid, &receiver_tid}) {
    EXPECT_TRUE(testing::Eventually([&] { return tid->load() != 0; }));
    EXPECT_TRUE(testing::WaitUntilBlocked(*tid));
  }
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
}

TEST(Queue, ReceiveWithContextPrefersReadyValuesAndReportsWhyItStopped) {
  Queue<int> q(4);
  auto [ctx, cancel] = WithCancel(Context());
  ASSERT_TRUE(q.TrySend(7));
  cancel();
  auto v = q.Receive(ctx);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  // The cancelled context gave way to the ready 7 above; with the queue empty it now decides the
  // result.
  auto none = q.Receive(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "context canceled");
  q.Close();
  auto closed = q.Receive(Context());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(ErrorCode::kClosed));
}

TEST(Queue, ReceiveWakesWhenContextIsCancelledFromAnotherThread) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context());
  // The capture's initialiser runs on the constructing thread, so this is the id of the thread
  // that calls Receive below.
  std::thread t([c = cancel, receiver = testing::ThreadID()] {
    EXPECT_TRUE(testing::WaitUntilBlocked(receiver));
    c();
  });
  auto r = q.Receive(ctx);
  EXPECT_FALSE(r.has_value());
  t.join();
}

TEST(Queue, ManyProducersOneConsumerLoseNothingWithBlockingSends) {
  Queue<int> q(16);
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      // Each value carries its producer: with kEach at 2000, 4001 is the second value of producer
      // 2, and dividing by kEach gives the 2 back.
      for (int i = 0; i < kEach; i++) ASSERT_TRUE(q.Send(Context(), p * kEach + i).has_value());
    });
  }
  std::vector<int> last(kProducers, -1);
  int got = 0;
  while (got < kProducers * kEach) {
    int v = *q.Receive();
    int p = v / kEach;
    EXPECT_GT(v, last[p]);  // per-producer order kept
    last[p] = v;
    got++;
  }
  for (auto& t : producers) t.join();
  // With all producers joined, a value sent twice would still be queued here.
  EXPECT_EQ(q.Clear(), 0u);
}

}  // namespace
}  // namespace corvane::base
