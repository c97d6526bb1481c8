#pragma once
// `live stop [ID] [--all]`: ends the live side of a Self, its psyche's
// generation, as a signoff without a final commune does, and leaves the
// Self itself running. With --all, every Self whose psyche perch is up.
//
// Prints "STOPPED:<id>" for each Self stopped. An id outside the id rule
// ("INVALID_ID:<id>") or a Self whose psyche is not up ("NOT_LIVE:<id> (no
// psyche perch is up)") exits 1; neither ID nor --all exits 2.

#include <string>
#include <vector>

#include "cli/records.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

int run_live_stop(const cli::live::Stop& command);

// The Selfs whose nested psyche perch has its ready marker, by id; only ids
// that pass the id rule.
std::vector<AgentId> selves_with_live_psyche();

}  // namespace tamsel
