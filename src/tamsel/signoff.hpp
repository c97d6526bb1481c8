#pragma once
// The older signoff commands, kept for callers that still use them:
// `signoff <ID> [HAS_PSYCHE]` and `stash <ID> [HAS_PSYCHE]` sign off as
// `live signoff` does, without a final commune.

#include "cli/records.hpp"

namespace tamsel {

int run_signoff(const cli::Signoff& command);
int run_stash(const cli::Stash& command);

}  // namespace tamsel
