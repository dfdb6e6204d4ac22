#include "server/pkg/base/error.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

struct Refusal {
  int code = 0;
};

TEST(ErrorTest, ADetailIsFoundThroughWrappingByItsType) {
  const Error refused = Error("refused").WithDetail(Refusal{42});
  const Error wrapped = refused.Wrap("send").Wrap("reply");
  ASSERT_NE(wrapped.Detail<Refusal>(), nullptr);
  EXPECT_EQ(wrapped.Detail<Refusal>()->code, 42);
  EXPECT_EQ(wrapped.Detail<int>(), nullptr);
  EXPECT_EQ(Error("plain").Wrap("x").Detail<Refusal>(), nullptr);
  // The nearest detail wins; the text and code stay what they were.
  const Error outer = wrapped.WithDetail(Refusal{7});
  EXPECT_EQ(outer.Detail<Refusal>()->code, 7);
  EXPECT_EQ(outer.text(), "reply: send: refused");
  EXPECT_EQ(outer, wrapped);
}

}  // namespace
}  // namespace corvane::base
