/*
 * Tests the argument lists for the inner _echo-commune call. build_inner_argv puts --force and
 * then --forward-to-self, each only when asked, before the uuid, self and psyche values.
 * build_orphan_fire_args always adds --force and passes the three values unchanged.
 */
#include "live/wrapper/echo_fire.hpp"

#include <gtest/gtest.h>

#include "live/wrapper/orphan.hpp"

namespace tamsel::wrapper {
namespace {

using Words = std::vector<std::string>;

TEST(EchoFireArgs, FlagsAlwaysBeforeTheThreeValues) {
  struct Case {
    bool force;
    bool forward;
    Words args;
  };
  const Case cases[] = {
      {false, false, {"_echo-commune", "uuid-c", "self-c", "psyche-c"}},
      {true, false, {"_echo-commune", "--force", "uuid-c", "self-c", "psyche-c"}},
      {false, true, {"_echo-commune", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}},
      {true, true, {"_echo-commune", "--force", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", c.force, c.forward), c.args);
  }
  // The orphan road: two fixed words, the values as they are.
  EXPECT_EQ(build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
                                   "test-self-psyche"),
            (Words{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
                   "test-self-psyche"}));
  // A value that looks like a flag, and empty values, still go through as plain positional words
  // after the fixed words; nothing is filtered or reordered.
  EXPECT_EQ(build_orphan_fire_args("--forward-to-self", "", ""),
            (Words{"_echo-commune", "--force", "--forward-to-self", "", ""}));
}

}  // namespace
}  // namespace tamsel::wrapper
