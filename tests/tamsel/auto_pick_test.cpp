/*
 * Tests the SessionStart auto-pick hook: when it fires, how its JSON input is read and the reply
 * it writes. The gate is checked one condition at a time against a baseline that alone passes: an
 * empty environment snapshot, source "startup", no agent type and no perch.
 */
#include "tamsel/auto_pick.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tamsel {
namespace {

AutoPickSourceInput startup() { return {"startup", std::nullopt}; }

TEST(AutoPick, AcceptsOnlyAFreshUserSessionWithoutAPerch) {
  EXPECT_TRUE(should_emit_auto_pick({}, startup(), false));

  // Source matching is exact and case-sensitive, so "STARTUP" and "" are refused.
  for (const char* source : {"clear", "compact", "resume", "STARTUP", ""}) {
    EXPECT_FALSE(should_emit_auto_pick({}, {source, std::nullopt}, false)) << source;
  }
  EXPECT_FALSE(should_emit_auto_pick({}, {}, false));
  for (const char* agent : {"psyche", "haiku"}) {
    EXPECT_FALSE(should_emit_auto_pick({}, {"startup", agent}, false)) << agent;
  }
  // Pointers to members let one loop set each flag of an otherwise empty snapshot in turn.
  bool AutoPickEnvSnapshot::*flags[] = {
      &AutoPickEnvSnapshot::handoff_child, &AutoPickEnvSnapshot::trampoline_guard,
      &AutoPickEnvSnapshot::echo_commune, &AutoPickEnvSnapshot::skip_resume,
      &AutoPickEnvSnapshot::team_name};
  for (auto flag : flags) {
    AutoPickEnvSnapshot env;
    env.*flag = true;
    EXPECT_FALSE(should_emit_auto_pick(env, startup(), false));
  }
  // With a perch (true), even the baseline is refused.
  EXPECT_FALSE(should_emit_auto_pick({}, startup(), true));
  EXPECT_FALSE(should_emit_auto_pick({.echo_commune = true}, startup(), true));
  EXPECT_FALSE(should_emit_auto_pick({}, {"clear", std::nullopt}, true));
}

TEST(AutoPick, TheInputReadsAsBothFieldsOrNeither) {
  // A wrong type for source, or a document that is not an object, yields neither field rather than
  // an error.
  for (const char* input : {"", "not json", R"({"source":7})", R"([1])"}) {
    auto parsed = parse_auto_pick_source_input(input);
    EXPECT_EQ(parsed.source, std::nullopt) << input;
    EXPECT_EQ(parsed.agent_type, std::nullopt) << input;
  }
  auto plain = parse_auto_pick_source_input(R"({"source":"startup","session_id":"x"})");
  EXPECT_EQ(plain.source, "startup");
  EXPECT_EQ(plain.agent_type, std::nullopt);
  auto agent = parse_auto_pick_source_input(R"({"source":"startup","agent_type":"psyche"})");
  EXPECT_EQ(agent.agent_type, "psyche");
}

TEST(AutoPick, TheReplyCarriesTheSpecBetweenTheTags) {
  EXPECT_EQ(auto_pick_reply(R"({"kind":"auto","id":"pemrose"})"),
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)"
            R"("<vmr-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"pemrose\"}\n</vmr-live-auto-pick>"}})");
}

}  // namespace
}  // namespace tamsel
