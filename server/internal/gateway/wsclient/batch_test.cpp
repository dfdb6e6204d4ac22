// The writer's batching: the stream layer that sends a batch in one write,
// the connection's account of which frames of a failed batch went, and the
// queue's batches and put-backs. Over real loopback sockets.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "server/internal/gateway/wsclient/client_internal.h"

namespace corvane::wsclient::internal {
namespace {

// A connected pair on 127.0.0.1: `Make` builds our side (whose lowest
// layer is connected here), `peer` is the accepted socket.
class LoopbackTest : public ::testing::Test {
 protected:
  void connect(tcp::socket& ours) {
    tcp::acceptor acceptor(io_, {net::ip::make_address("127.0.0.1"), 0});
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
  }
  // Runs `body` on the I/O context to its end.
  void run(std::function<net::awaitable<void>()> body) {
    bool done = false;
    net::co_spawn(
        strand_, [&]() -> net::awaitable<void> { co_await body(); },
        [&](std::exception_ptr e) {
          done = true;
          if (e) std::rethrow_exception(e);
        });
    io_.run();
    io_.restart();
    EXPECT_TRUE(done);
  }
  // The peer resets the connection, so a write in progress fails.
  void resetPeer() {
    peer_.set_option(net::socket_base::linger(true, 0));
    peer_.close();
  }

  net::io_context io_;
  Strand strand_{net::make_strand(io_)};
  tcp::socket peer_{io_};
};

using BatchStreamTest = LoopbackTest;

TEST_F(BatchStreamTest, BytesLeaveInTheOrderWrittenAndWritesCompleteWhenTheyWent) {
  BatchStream<beast::tcp_stream> out(strand_);
  connect(out.next_layer().socket());
  run([&]() -> net::awaitable<void> {
    EXPECT_EQ(out.write_some(net::buffer("a", 1)), 1u);
    // An asynchronous write between two sync ones, as Beast's pong would be.
    std::optional<std::pair<beast::error_code, std::size_t>> pong;
    uint64_t flushed_at_pong = 0;
    out.async_write_some(net::buffer("B", 1), [&](beast::error_code ec, std::size_t n) {
      pong.emplace(ec, n);
      flushed_at_pong = out.Flushed();
    });
    EXPECT_FALSE(pong.has_value());  // never inside its initiating function
    EXPECT_EQ(out.write_some(net::buffer("cd", 2)), 2u);
    EXPECT_EQ(out.Written(), 4u);

    auto [ec, flushed] = co_await out.async_flush(kTok);
    EXPECT_FALSE(ec);
    EXPECT_EQ(flushed, 4u);
    EXPECT_TRUE(pong.has_value());
    if (pong) {
      EXPECT_FALSE(pong->first);
      EXPECT_EQ(pong->second, 1u);
    }
    EXPECT_GE(flushed_at_pong, 2u);

    // Nothing pending: a flush completes at once.
    auto [ec2, flushed2] = co_await out.async_flush(kTok);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(flushed2, 4u);

    std::string got(4, '\0');
    auto [rec, n] = co_await net::async_read(peer_, net::buffer(got), kTok);
    EXPECT_FALSE(rec);
    EXPECT_EQ(got, "aBcd");
  });
}

TEST_F(BatchStreamTest, AFailedFlushSaysHowMuchWentAndLaterWritesFailAtOnce) {
  BatchStream<beast::tcp_stream> out(strand_);
  connect(out.next_layer().socket());
  run([&]() -> net::awaitable<void> {
    (void)out.write_some(net::buffer("head", 4));
    // Far more than the socket buffers hold, with a peer that never reads.
    const std::string big(32 << 20, 'x');
    (void)out.write_some(net::buffer(big));
    net::post(strand_, [&] { resetPeer(); });
    auto [ec, flushed] = co_await out.async_flush(kTok);
    EXPECT_TRUE(ec);
    EXPECT_GE(flushed, 4u);  // the first write took at least the head
    EXPECT_LT(flushed, out.Written());

    beast::error_code wec;
    EXPECT_EQ(out.write_some(net::buffer("z", 1), wec), 0u);
    EXPECT_EQ(wec, ec);
    auto [aec, an] = co_await out.async_write_some(net::buffer("z", 1), kTok);
    EXPECT_EQ(aec, ec);
    EXPECT_EQ(an, 0u);
  });
}

// Our side of a WebSocket connection, and the peer's.
class ConnTest : public LoopbackTest {
 protected:
  ConnTest() : conn_(strand_), server_(peer_) {}

  net::awaitable<void> open() {
    connect(beast::get_lowest_layer(conn_.ws).socket());
    conn_.ws.text(true);
    net::co_spawn(strand_, server_.async_accept(net::use_awaitable), net::detached);
    auto [ec] = co_await conn_.ws.async_handshake("127.0.0.1", "/ws", kTok);
    EXPECT_FALSE(ec);
  }

  ConnImpl<beast::tcp_stream> conn_;
  websocket::stream<tcp::socket&> server_;
};

TEST_F(ConnTest, ABatchArrivesAsSeparateMessagesInOrder) {
  run([&]() -> net::awaitable<void> {
    co_await open();
    const std::vector<std::string_view> frames = {"one", "two", std::string_view()};
    auto [ec, sent] = co_await conn_.WriteFrames(frames);
    EXPECT_FALSE(ec);
    EXPECT_EQ(sent, 3u);
    for (std::string_view want : frames) {
      beast::flat_buffer buf;
      auto [rec, n] = co_await server_.async_read(buf, kTok);
      EXPECT_FALSE(rec);
      EXPECT_TRUE(server_.got_text());
      EXPECT_EQ(beast::buffers_to_string(buf.data()), want);
    }
  });
}

TEST_F(ConnTest, AFailedBatchCountsOnlyTheFramesTheSocketTookWhole) {
  run([&]() -> net::awaitable<void> {
    co_await open();
    const std::string big(32 << 20, 'x');
    net::post(strand_, [&] { resetPeer(); });
    const std::vector<std::string_view> frames = {"first", big, "last"};
    auto [ec, sent] = co_await conn_.WriteFrames(frames);
    EXPECT_TRUE(ec);
    EXPECT_EQ(sent, 1u);
    // A connection that failed writes nothing more.
    const std::vector<std::string_view> after = {"after"};
    auto [ec2, sent2] = co_await conn_.WriteFrames(after);
    EXPECT_TRUE(ec2);
    EXPECT_EQ(sent2, 0u);
  });
}

std::vector<std::string> drain(OutboundQueue& q) {
  std::vector<std::string> got;
  std::vector<OutboundQueue::Item> batch;
  while (q.PopBatchOrPark(batch, 1000, std::size_t{1} << 30)) {
    for (auto& it : batch) got.push_back(it.frame + (it.droppable ? "?" : ""));
  }
  return got;
}

TEST(OutboundQueueBatch, BatchesStopAtTheFrameAndByteLimits) {
  OutboundQueue q(1000);
  bool wake = false;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push(std::string(10, 'a'), true, wake));
  std::vector<OutboundQueue::Item> batch;
  ASSERT_TRUE(q.PopBatchOrPark(batch, 3, 1000));
  EXPECT_EQ(batch.size(), 3u);
  ASSERT_TRUE(q.PopBatchOrPark(batch, 3, 1000));
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_FALSE(q.PopBatchOrPark(batch, 3, 1000));
  EXPECT_TRUE(batch.empty());

  // Bytes: the first frame always goes, even alone over the limit.
  for (int n : {30, 10, 15, 5}) ASSERT_TRUE(q.Push(std::string(n, 'b'), false, wake));
  std::vector<std::size_t> sizes;
  while (q.PopBatchOrPark(batch, 10, 25)) sizes.push_back(batch.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 1}));
}

TEST(OutboundQueueBatch, UnsentFramesGoBackFirstInTheirOrder) {
  struct Case {
    std::size_t from;
    std::vector<std::string> want;
  };
  // "?" marks a droppable frame.
  for (const Case& tc : {
           Case{0, {"r0", "m1?", "r1", "m2?", "next"}},  // the cut frame is kept: not droppable
           Case{1, {"r1", "m2?", "next"}},               // the cut frame is droppable: lost
           Case{2, {"r1", "m2?", "next"}},               // the cut frame is kept
           Case{3, {"next"}},                            // the cut frame is droppable, nothing behind it
           Case{4, {"next"}},                            // all went
       }) {
    SCOPED_TRACE(tc.from);
    OutboundQueue q(1000);
    bool wake = false;
    std::vector<OutboundQueue::Item> batch = {{"r0", false}, {"m1", true}, {"r1", false}, {"m2", true}};
    ASSERT_TRUE(q.Push("next", false, wake));
    q.Requeue(batch, tc.from);
    EXPECT_EQ(drain(q), tc.want);
  }
}

}  // namespace
}  // namespace corvane::wsclient::internal
