/*
 * Table test of extract_psyche_dead_id, which reads the agent id that follows a PSYCHE_DEAD:
 * marker in message text, whether the text is bare or inside an EVENT element.
 */
#include "common/messaging/spine_notice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamsel {
namespace {

TEST(ExtractPsycheDeadId, TakesOnlyACleanIdAfterTheFirstPrefix) {
  const std::string hundred(100, 'a');
  // A space must follow the colon. Leading blanks and tabs are skipped, and the id ends at a line
  // break or trailing space. A second word or a path character rejects the id. Only the first
  // marker counts, so a bad first id gives nothing even when a good one follows.
  const struct {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"PSYCHE_DEAD: pemrose-psyche", "pemrose-psyche"},
      {R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: pemrose-psyche</EVENT>)",
       "pemrose-psyche"},
      {"PSYCHE_DEAD: foo\nother content", "foo"},
      {"PSYCHE_DEAD: foo\r\n", "foo"},
      {"PSYCHE_DEAD:  \tfoo_1 ", "foo_1"},
      {"PSYCHE_DEAD: " + hundred, hundred},
      {"PSYCHE_DEAD: ", std::nullopt},
      {R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
      {"PSYCHE_DEAD:pemrose-psyche", std::nullopt},
      {"PSYCHE_DEAD: two words", std::nullopt},
      {"PSYCHE_DEAD: ../etc", std::nullopt},
      {"PSYCHE_DEAD: bad id\nPSYCHE_DEAD: good", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extract_psyche_dead_id(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.id) << c.text;
  }
}

}  // namespace
}  // namespace tamsel
