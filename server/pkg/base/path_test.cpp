/*
 * Runs CleanPath over a table of rooted, relative and degenerate paths and compares the exact
 * text.
 */
#include "server/pkg/base/path.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/./b/..", "a"},
      {"./", "."},
      {"/home//gw/./x/../.corvane", "/home/gw/.corvane"},
  };
  for (const Case& c : cases) {
    // The input is streamed because the compared values alone would not show which row failed.
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace corvane::base
