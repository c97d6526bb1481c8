#pragma once
// `_psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME> [PULSE_PSYCHE]`:
// the psyche wrapper's own process, which `live start` starts detached and
// a wrapper handing over starts from the newer executable. Exactly "1" as
// PULSE_PSYCHE lets pulses reach the model.

#include "cli/records.hpp"

namespace tamsel {

// 0 once the loop has ended; 1, with "INVALID_ID:<id>" on stderr and
// nothing written, for a Self id outside the id rule.
int run_psyche_wrapper(const cli::PsycheWrapper& command);

}  // namespace tamsel
