/*
 * Tests conversion between steady-clock instants and Unix epoch seconds. A round trip through
 * instant_to_epoch and epoch_to_instant must land within two seconds of the start and never after
 * now. Epochs in the future, or too far back to represent, map to the current instant.
 */
#include "live/wrapper/launch_time.hpp"

#include <gtest/gtest.h>

namespace tamsel::wrapper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LaunchTime, RoundTripLandsWithinTwoSecondsAndNeverLater) {
  // The last age lies before the boot, whenever the machine booted.
  const auto before_boot = std::chrono::duration_cast<std::chrono::seconds>(
                               Clock::now().time_since_epoch()) + 3600s;
  // Ages of zero, a few seconds and an hour, plus one that reaches before the steady clock's zero
  // point.
  for (auto age : {0s, 5s, 3600s, before_boot}) {
    const Instant launched = Clock::now() - age;
    const Instant back = epoch_to_instant(instant_to_epoch(launched));
    EXPECT_LE(back, Clock::now());
    EXPECT_LT(launched > back ? launched - back : back - launched, 2s) << age.count();
  }
}

TEST(LaunchTime, AFutureOrUnreachableEpochIsNow) {
  // 9999999999 s lies in the future; the two negative values are too far back for the steady clock
  // to reach.
  for (std::int64_t epoch : {std::int64_t{9999999999}, std::int64_t{-9'000'000'000'000'000'000},
                             std::numeric_limits<std::int64_t>::min()}) {
    const Instant before = Clock::now();
    const Instant got = epoch_to_instant(epoch);
    EXPECT_GE(got, before) << epoch;
    EXPECT_LE(got, Clock::now()) << epoch;
  }
}

}  // namespace
}  // namespace tamsel::wrapper
