#pragma once
// The launch time of a psyche's Claude session across a handoff: the wrapper
// keeps it as a monotonic instant, the state file as Unix seconds. Fractions
// of seconds are dropped both ways, so a round trip lands within 2 seconds,
// and never later than the moment of the conversion back.

#include <chrono>
#include <cstdint>

namespace tamsel::wrapper {

using Instant = std::chrono::steady_clock::time_point;

// The wall-clock second at which `instant` (in the past) was.
std::int64_t instant_to_epoch(Instant instant);

// The instant of a past `epoch`, also one from before the machine booted; now
// for an epoch now or later, and for one further back than the monotonic
// clock's count can hold.
Instant epoch_to_instant(std::int64_t epoch);

}  // namespace tamsel::wrapper
