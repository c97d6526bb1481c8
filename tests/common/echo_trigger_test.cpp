/*
 * Tests the UUID-shape check. A string passes only as five hyphen-separated hex groups of 8, 4, 4,
 * 4 and 12 characters, upper or lower case.
 */
#include "tamsel/reorientation.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(ClaudeUuidShape, HexGroupsOf8_4_4_4_12) {
  for (const char* good : {"12345678-1234-1234-1234-123456789012",
                           "ABCDEF12-3456-7890-ABCD-EF0123456789",
                           "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(is_claude_uuid_shape(good)) << good;
  }
  // Each bad string breaks one rule: a last group one character short or long, moved hyphens, a
  // replaced separator, a non-hex letter, or path-like text.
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

}  // namespace
}  // namespace tamsel
