/*
 * Checks AgentId's two parsers against a table of texts. On success, parse and parse_name return
 * an id whose str() is the input unchanged. On failure they return an error whose message is
 * INVALID_ID: followed by the input. The second test checks that psyche() appends -psyche and that
 * parse_name accepts the result.
 */
#include "common/perch/agent_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

// One row: the text, and whether each parser is expected to accept it.
struct ParseCase {
  std::string text;
  bool as_id;    // AgentId::parse
  bool as_name;  // AgentId::parse_name
};

TEST(AgentId, OnlyATextThatPassesTheRuleBecomesAnId) {
  // Only one row splits the two parsers: 64 q's passes both, but the same text with -psyche
  // appended passes parse_name only.
  const ParseCase cases[] = {
      {"tarvik", true, true},
      {"tarvik-psyche-w3", true, true},
      {std::string(64, 'q'), true, true},
      {std::string(64, 'q') + "-psyche", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a/b", false, false},
      {"a.b", false, false},
      {"a b", false, false},
      {std::string("a\0b", 3), false, false},
      {"\xC3\xA9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& [parsed, accepted] : {std::pair{AgentId::parse(c.text), c.as_id},
                                           std::pair{AgentId::parse_name(c.text), c.as_name}}) {
      ASSERT_EQ(parsed.has_value(), accepted);
      if (accepted) {
        EXPECT_EQ(parsed->str(), c.text);
      } else {
        EXPECT_EQ(parsed.error().message, "INVALID_ID:" + c.text);
      }
    }
  }
}

TEST(AgentId, APsycheIdIsDerivedFromItsSelf) {
  const auto self = AgentId::parse(std::string(64, 'a'));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->psyche().str(), std::string(64, 'a') + "-psyche");
  EXPECT_EQ(AgentId::parse_name(self->psyche().str()).value(), self->psyche());
}

}  // namespace
}  // namespace tamsel
