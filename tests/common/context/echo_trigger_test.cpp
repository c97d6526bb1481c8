/*
 * Tests the shape check for session ids and the one-line FIRE_ECHO_COMMUNE_NOW body built from
 * one. build_fire_echo_commune_body returns nullopt for an id that fails is_claude_uuid_shape, so
 * a body only ever carries a well-shaped id.
 */
#include "common/context/echo_trigger.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// 36 characters, hyphens exactly at positions 8, 13, 18 and 23, hex digits of either case
// elsewhere. One character too few or too many, a moved hyphen or any non-hex character fails.
TEST(ClaudeUuidShape, HexGroupsOf8_4_4_4_12) {
  for (const char* good : {"12345678-1234-1234-1234-123456789012",
                           "ABCDEF12-3456-7890-ABCD-EF0123456789",
                           "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(is_claude_uuid_shape(good)) << good;
  }
  for (const char* bad : {"", "12345678-1234-1234-1234-12345678901",
                          "12345678-1234-1234-1234-1234567890123",
                          "123456781234-1234-1234-123456789012-",
                          "12345678X1234-1234-1234-123456789012",
                          "ZZZZZZZZ-1234-1234-1234-123456789012",
                          "12345678-1234-1234-1234-12345678901G",
                          "path/trav-1234-1234-1234-123456789012", "not-a-uuid", "../etc/passwd"}) {
    EXPECT_FALSE(is_claude_uuid_shape(bad)) << bad;
  }
}

TEST(FireEchoCommuneBody, OneLineForAWellShapedPriorSessionOnly) {
  // Format: the prefix, then prior_session=<id>, forward_to_self=true and source=<source>,
  // separated by single spaces.
  EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
            "forward_to_self=true source=clear");
  auto compact = build_fire_echo_commune_body("00000000-0000-0000-0000-000000000000", "compact");
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->starts_with(FIRE_ECHO_COMMUNE_NOW_PREFIX));
  EXPECT_TRUE(compact->ends_with(" source=compact"));
  for (const char* bad : {"", "not-a-uuid", "../etc/passwd"}) {
    // Ids of the wrong shape, including path-like text, yield no body at all.
    EXPECT_EQ(build_fire_echo_commune_body(bad, "clear"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tamsel
