#pragma once
// `live list-psyches`: every psyche perch with its Self, whether the Self's
// psyche wrapper runs and whether the psyche's listener is online.

#include <string>

#include "cli/records.hpp"
#include "common/perch/perches.hpp"

namespace tamsel {

// One psyche_line per psyche perch, in perch listing order; nothing at all
// when there is none. Exits 0.
int run_live_list_psyches(const cli::live::ListPsyches& command);

}  // namespace tamsel
