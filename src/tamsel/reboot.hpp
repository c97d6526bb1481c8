#pragma once
// `reboot [ID]`: not available in this build. Nothing says what a reboot
// restarts (the listener, the psyche's generation, or both) nor how long it
// may wait for a generation's final session to end, so the command does
// nothing but say so on one line of stderr, with exit status 1.

#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

inline constexpr std::string_view kRebootUnavailable =
    "NOT_AVAILABLE: reboot is not available in this build; stop the agent (stop <ID>, or live "
    "stop <ID> for its psyche) and start it again";

int run_reboot(const cli::Reboot& command);

}  // namespace tamsel
