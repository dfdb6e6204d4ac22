/*
 * Checks the protocol functions on fixed inputs: the exact bytes of a ping, URL masking and
 * parsing, config clamping and the limits of part sets. Time is passed in as values counted from
 * one start point, so the idle test needs no waiting.
 */
#include "server/internal/gateway/larkws/protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::larkws {
namespace {

// Bytes as two hex digits each, separated by spaces. The loop variable is unsigned, since a
// negative char would give a negative index into kHex.
std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The platform expects the required fields even when they are zero.
TEST(ProtocolTest, PingBytes) {
  // 1234 is the varint d2 09: 0x52 with the continuation bit, then 9, and 9 * 128 + 82 = 1234. The
  // header takes 0c = 12 bytes, six for "type" and six for "ping".
  EXPECT_EQ(hex(EncodePing(1234)), "08 00 10 00 18 d2 09 20 00 2a 0c 0a 04 74 79 70 65 12 04 70 69 6e 67");
}

TEST(ProtocolTest, EndpointURLSecretsMaskedAndServiceID) {
  const std::string url =
      "wss://msg.example/ws/v2?fpid=493&aid=552564&device_id=d1&access_key=s3cr3t&service_id=1234&ticket=t1ck3t";
  EXPECT_EQ(MaskURL(url),
            "wss://msg.example/ws/v2?fpid=493&aid=552564&device_id=d1&access_key=***&service_id=1234&ticket=***");
  EXPECT_EQ(MaskURL("wss://h/ws?ticket=x#frag"), "wss://h/ws?ticket=***#frag");
  EXPECT_EQ(MaskURL("wss://h/ws"), "wss://h/ws");
  EXPECT_EQ(ServiceID(url).value(), 1234);
  // Three ways to fail: trailing text, a number too large for int32, and no such parameter.
  EXPECT_FALSE(ServiceID("wss://h/ws?service_id=12x").has_value());
  EXPECT_FALSE(ServiceID("wss://h/ws?service_id=99999999999").has_value());
  EXPECT_FALSE(ServiceID("wss://h/ws?access_key=a").has_value());
}

TEST(ProtocolTest, ClientConfigClamped) {
  const ClientConfig cur;
  auto c =
      ApplyClientConfig(R"({"PingInterval":0,"ReconnectInterval":1e30,"ReconnectNonce":-5,"ReconnectCount":-9})", cur);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->PingInterval, 1);
  EXPECT_EQ(c->ReconnectInterval, kMaxConfigSeconds);
  EXPECT_EQ(c->ReconnectNonce, 0);
  EXPECT_EQ(c->ReconnectCount, -1);
  // Keys left out keep their values; a value of another type too.
  c = ApplyClientConfig(R"({"PingInterval":7,"ReconnectCount":"3"})", cur);
  ASSERT_TRUE(c.has_value());
  // Only PingInterval changes; the string "3" is no number and leaves the count at -1.
  EXPECT_EQ(*c, (ClientConfig{-1, 120, 30, 7}));
  EXPECT_FALSE(ApplyClientConfig("[1]", cur).has_value());
}

TEST(ProtocolTest, PartSetsLimits) {
  using Outcome = PartSets::Outcome;
  const auto t0 = PartSets::Clock::now();
  PartSets sets(std::chrono::seconds(5));
  std::string out;
  EXPECT_EQ(sets.Add("m", kMaxParts + 1, 0, "x", t0, out), Outcome::kRejected);
  EXPECT_EQ(sets.Add("m", 2, -1, "x", t0, out), Outcome::kRejected);
  EXPECT_EQ(sets.Add("m", 2, 2, "x", t0, out), Outcome::kRejected);
  EXPECT_EQ(sets.Size(), 0u);

  // A repeat is not taken; a part with another sum neither.
  EXPECT_EQ(sets.Add("m", 2, 1, "b", t0, out), Outcome::kPending);
  EXPECT_EQ(sets.Add("m", 2, 1, "B", t0, out), Outcome::kRejected);
  EXPECT_EQ(sets.Add("m", 3, 0, "a", t0, out), Outcome::kRejected);
  // Part 0 arrives last, yet the result is "ab". The two refused calls before it did not harm the
  // set.
  EXPECT_EQ(sets.Add("m", 2, 0, "a", t0, out), Outcome::kComplete);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(sets.Size(), 0u);

  // Too many bytes drop the whole set.
  EXPECT_EQ(sets.Add("big", 2, 0, std::string(kMaxEventBytes, 'x'), t0, out), Outcome::kPending);
  EXPECT_EQ(sets.Add("big", 2, 1, "y", t0, out), Outcome::kRejected);
  EXPECT_EQ(sets.Size(), 0u);

  // An idle set goes; a set that got a part lately stays.
  EXPECT_EQ(sets.Add("old", 2, 0, "a", t0, out), Outcome::kPending);
  EXPECT_EQ(sets.Add("new", 2, 0, "a", t0 + std::chrono::seconds(3), out), Outcome::kPending);
  // At 6 s "old" has been idle for 6 s and "new" for 3 s, against a limit of 5 s.
  sets.Sweep(t0 + std::chrono::seconds(6));
  EXPECT_EQ(sets.Size(), 1u);
  // Pending rather than complete shows that part 0 was dropped: this part starts a new set.
  EXPECT_EQ(sets.Add("old", 2, 1, "b", t0 + std::chrono::seconds(6), out), Outcome::kPending);
}

}  // namespace
}  // namespace corvane::larkws
