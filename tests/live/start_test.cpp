/*
 * Checks that a psyche session name is the base, the generation, then the UTC hour and minute,
 * each joined by a hyphen.
 */
#include "live/start.hpp"

#include <gtest/gtest.h>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

TEST(LiveStart, TheSessionNameCarriesTheGenerationAndTheLocalHourAndMinute) {
  test::ScratchHome scratch;  // TZ=UTC
  // The extra five seconds do not show up in the name, so seconds are dropped.
  constexpr std::int64_t k0805 = 1779264300 + 5;  // 2026-05-20T08:05:05Z
  EXPECT_EQ(psyche_session_name("pemrose-psyche", 3, k0805), "pemrose-psyche-3-08-05");
  EXPECT_EQ(psyche_session_name("t-psyche", 0, 0), "t-psyche-0-00-00");
}

}  // namespace
}  // namespace tamsel
