/*
 * Draws 100 identifiers from NewUUID and requires each to have the lower-case version 4 text form
 * and no two to be equal.
 */
#include "server/pkg/base/uuid.h"

#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace corvane::base {
namespace {

TEST(UUIDTest, IsARandomVersionFourUUIDInTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace corvane::base
