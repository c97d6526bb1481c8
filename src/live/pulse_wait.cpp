/*
 * Sleeps the given seconds in slices of at most an hour, then prints and flushes the pulse line.
 */
#include "live/pulse_wait.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace tamsel {

int run_live_pulse_wait(const cli::live::PulseWait& command) {
  constexpr std::uint64_t kStep = 3600;
  for (std::uint64_t left = command.seconds; left > 0;) {
    // Example: 7205 seconds sleeps 3600, then 3600, then 5.
    const std::uint64_t now = std::min(left, kStep);
    std::this_thread::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(now)));
    left -= now;
  }
  std::printf("%s\n", kPulseTrigger);
  std::fflush(stdout);
  return 0;
}

}  // namespace tamsel
