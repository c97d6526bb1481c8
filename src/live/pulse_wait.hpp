#pragma once
// `live pulse-wait <SECONDS>`: waits one pulse period, then prints the pulse
// line that a psyche's poll prints when its period passes without a message.

#include <chrono>

#include "cli/records.hpp"

namespace tamsel {

// The pulse line, "PULSE_TRIGGER".
inline constexpr const char* kPulseTrigger = "PULSE_TRIGGER";

// Sleeps `seconds` (any u64: waits in steps, so no duration overflows),
// then prints the pulse line. Exits 0; a signal ends it early the usual way.
int run_live_pulse_wait(const cli::live::PulseWait& command);

}  // namespace tamsel
