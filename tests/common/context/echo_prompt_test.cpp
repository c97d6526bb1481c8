/*
 * Tests how a model run's output becomes commune briefs and failure reasons, and what the echo
 * prompt contains. parse_commune_answer accepts only a successful JSON result object and hands its
 * result text to commune_blocks. A failed run is explained by model_failure_reason, which prefers
 * stderr over the JSON result.
 */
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
  // A block ends at [/COMMUNE], at the next [COMMUNE] or at the end of the text, and its content
  // is trimmed. An empty block still yields an empty brief; a close tag with no opener yields
  // nothing.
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
  // Rejected: is_error true, a result object with no result field, text that is not JSON, and
  // empty input.
  for (const char* bad : {R"({"type":"result","is_error":true,"result":"[COMMUNE]x"})",
                          R"({"type":"result"})", "[COMMUNE] plain text", ""}) {
    EXPECT_FALSE(parse_commune_answer(bad)) << bad;
  }
}

TEST(CommuneAnswer, AFailedRunIsExplainedByStderrElseByItsJsonResult) {
  const std::string reported =
      R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key · Fix )"
      R"(external API key"})";
  EXPECT_EQ(model_failure_reason(reported, ""), "Invalid API key · Fix external API key");
  // Whitespace-only stderr counts as absent, so the JSON result still explains the failure.
  EXPECT_EQ(model_failure_reason(reported, "  \n"), "Invalid API key · Fix external API key");
  EXPECT_EQ(model_failure_reason(reported, "boom\nat line 2\n"), "boom at line 2");
  // Output that is not JSON is used as-is after trimming.
  EXPECT_EQ(model_failure_reason("plain words\n", ""), "plain words");
  EXPECT_EQ(model_failure_reason("", ""), "no reason given");
  // A long reason is cut to exactly kReasonLimit bytes.
  EXPECT_EQ(model_failure_reason(std::string(2000, 'x'), "").size(), kReasonLimit);
  const auto parsed = parse_commune_answer(reported);
  ASSERT_FALSE(parsed);
  // The parse error wraps the same reason after "model reported an error: ".
  EXPECT_EQ(parsed.error().message, "model reported an error: Invalid API key · Fix external API key");
}

TEST(EchoPrompt, QuotesTheContextAndPointsAtTheExcerpt) {
  const std::string prompt =
      compose_echo_prompt("agent", "CURRENT_LIVE_CONTEXT:\nbody", "/x/echo-input-1.jsonl", 3);
  EXPECT_NE(prompt.find("CURRENT_LIVE_CONTEXT:\nbody"), std::string::npos);
  EXPECT_NE(prompt.find("/x/echo-input-1.jsonl"), std::string::npos);
  // The prompt has to show the opening marker followed by a line feed, since the answer is read
  // back through commune_blocks.
  EXPECT_NE(prompt.find("[COMMUNE]\n"), std::string::npos);
}

}  // namespace
}  // namespace tamsel
