#include "common/context/echo_prompt.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

using Briefs = std::vector<std::string>;

TEST(CommuneBlocks, ReadsEachMarkedBlockInOrder) {
  struct Case {
    std::string answer;
    Briefs briefs;
  };
  const Case cases[] = {
      {"[COMMUNE]\nfirst brief\n[/COMMUNE]", {"first brief"}},
      {"intro\n[COMMUNE]\n a \n[/COMMUNE]\nbetween\n[COMMUNE]b\nc[/COMMUNE] after", {"a", "b\nc"}},
      {"[COMMUNE]\n[/COMMUNE]", {""}},
      {"[COMMUNE] one [COMMUNE] two", {"one", "two"}},
      {"[COMMUNE]\nunclosed to the end\n", {"unclosed to the end"}},
      {"no blocks at all [/COMMUNE]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(commune_blocks(c.answer), c.briefs) << c.answer;
}

TEST(CommuneAnswer, TakesTheResultTextOfASuccessfulRun) {
  EXPECT_EQ(
      parse_commune_answer(
          R"({"type":"result","is_error":false,"result":"[COMMUNE]\nx\n[/COMMUNE]"})" "\n"),
      Briefs{"x"});
  for (const char* bad : {R"({"type":"result","is_error":true,"result":"[COMMUNE]x"})",
                          R"({"type":"result"})", "[COMMUNE] plain text", ""}) {
    EXPECT_FALSE(parse_commune_answer(bad)) << bad;
  }
}

TEST(EchoPrompt, QuotesTheContextAndPointsAtTheExcerpt) {
  const std::string prompt =
      compose_echo_prompt("agent", "CURRENT_LIVE_CONTEXT:\nbody", "/x/echo-input-1.jsonl", 3);
  EXPECT_NE(prompt.find("CURRENT_LIVE_CONTEXT:\nbody"), std::string::npos);
  EXPECT_NE(prompt.find("/x/echo-input-1.jsonl"), std::string::npos);
  EXPECT_NE(prompt.find("[COMMUNE]\n"), std::string::npos);
}

}  // namespace
}  // namespace tamsel
