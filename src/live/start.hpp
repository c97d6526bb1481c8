#pragma once
// `live start <ID> [--period <PERIOD>] [--pulse-psyche]`: starts a Self as a
// live agent, with its psyche's wrapper beside it. `live fork` ends in the
// same start for the new id.

#include "cli/records.hpp"

namespace tamsel {

int run_live_start(const cli::live::Start& command);

}  // namespace tamsel
