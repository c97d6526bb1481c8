/*
 * Checks the argument words and environment built for the poll child. The pulse interval is added
 * only when it is non-zero, and the wrapper marker is forced into the environment exactly once.
 */
#include "live/wrapper/poll_child.hpp"

#include <gtest/gtest.h>

namespace tamsel::wrapper {
namespace {

using Words = std::vector<std::string>;

TEST(PollChild, ExactWordsWithTheIntervalOnlyWhenThereIsOne) {
  EXPECT_EQ(poll_child_args("t-psyche", "t", 1200),
            (Words{"poll", "t-psyche", "listen", "--psyche", "--parent", "t", "--pulse-interval",
                   "1200", "--once"}));
  EXPECT_EQ(poll_child_args("t-psyche", "t", 0),
            (Words{"poll", "t-psyche", "listen", "--psyche", "--parent", "t", "--once"}));
  // Even the largest 64-bit interval is printed in full as the eighth word, index 7, right after
  // --pulse-interval.
  EXPECT_EQ(poll_child_args("t-psyche", "t", 18446744073709551615u)[7], "18446744073709551615");
}

TEST(PollChild, EnvironmentIsOursWithTheMarkerSetOnce) {
  // Stale marker entries are dropped whatever their value, as is "junk" with no '='. A pair is
  // split at its first '=', so "A=b=c" keeps "b=c". The marker is added last with the value 1.
  const std::vector<EnvPair> env =
      poll_child_env({"PATH=/bin", "TAMSEL_UNDER_WRAPPER=0", "A=b=c", "junk", "TAMSEL_UNDER_WRAPPER="});
  EXPECT_EQ(env, (std::vector<EnvPair>{
                     {"PATH", "/bin"}, {"A", "b=c"}, {"TAMSEL_UNDER_WRAPPER", "1"}}));
  EXPECT_EQ(poll_child_env({}), (std::vector<EnvPair>{{"TAMSEL_UNDER_WRAPPER", "1"}}));
}

}  // namespace
}  // namespace tamsel::wrapper
