/*
 * Checks which fields a pair of arguments produces, and that one invalid value keeps the valid one
 * out too.
 */
#include "server/internal/gateway/chatchannel/dispatch.h"

#include <map>

#include <gtest/gtest.h>

namespace corvane::chatchannel {
namespace {

TEST(AgentInputTest, OnlyTheKeysThereAre) {
  struct Case {
    std::string resume;
    std::string work_dir;
    std::map<std::string, std::string> want;  // empty: no agent input at all
  } cases[] = {
      {"", "", {}},
      {"", " \t\n", {}},
      {"S1", "", {{"resume_session_id", "S1"}}},
      {"", "  /srv/my dir \t", {{"work_dir", "/srv/my dir"}}},
      {"S1", "/w", {{"resume_session_id", "S1"}, {"work_dir", "/w"}}},
  };
  for (const Case& c : cases) {
    pb::ExecuteParams params;
    ASSERT_TRUE(SetAgentInput(params, c.resume, c.work_dir));
    // Tested apart from the fields, since an absent input and a present but empty one both read
    // back as an empty map.
    EXPECT_EQ(params.has_agent_input(), !c.want.empty()) << c.resume << "|" << c.work_dir;
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : params.agent_input().fields()) got[k] = v.string_value();
    EXPECT_EQ(got, c.want);
  }
}

TEST(AgentInputTest, NotUTF8SetsNothing) {
  // Each pair has one bad value: 0xff occurs nowhere in UTF-8, and 0xc3 is a lead byte with no
  // continuation after it.
  for (auto [resume, work_dir] : {std::pair{"S1", "/srv/\xff"}, std::pair{"\xc3", "/w"}}) {
    pb::ExecuteParams params;
    auto set = SetAgentInput(params, resume, work_dir);
    ASSERT_FALSE(set);
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(set.error().text().rfind("invalid UTF-8 in string: \"", 0), 0u) << set.error().text();
    EXPECT_FALSE(params.has_agent_input());
  }
}

}  // namespace
}  // namespace corvane::chatchannel
