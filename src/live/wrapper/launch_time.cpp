#include "live/wrapper/launch_time.hpp"

namespace tamsel::wrapper {

namespace {

using std::chrono::seconds;

// Whole seconds since 1970; 0 for a clock that reads earlier.
std::int64_t wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t secs = std::chrono::duration_cast<seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

std::int64_t instant_to_epoch(Instant instant) {
  const std::int64_t elapsed =
      std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - instant).count();
  return wall_seconds() - elapsed;
}

Instant epoch_to_instant(std::int64_t epoch) {
  const Instant now = std::chrono::steady_clock::now();
  std::int64_t age = 0;
  if (__builtin_sub_overflow(wall_seconds(), epoch, &age) || age <= 0) return now;
  // The monotonic clock counts from boot, so an epoch from before the boot lies
  // before its zero: a negative count, still a valid instant. Only an age past
  // what the count can hold at all gives now.
  using Ticks = Instant::duration;
  constexpr std::int64_t kReach = std::chrono::duration_cast<seconds>(Ticks::max()).count();
  if (age > kReach) return now;
  Ticks::rep back = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(),
                             std::chrono::duration_cast<Ticks>(seconds(age)).count(), &back)) {
    return now;
  }
  return Instant(Ticks(back));
}

}  // namespace tamsel::wrapper
