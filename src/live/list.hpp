#pragma once
// `live list [--all] [--offline] [--here] [--verbose]`: the live agents only,
// each Self with its psyche and workers (see common/list_print.hpp). Exits 0.

#include "cli/records.hpp"

namespace tamsel {

int run_live_list(const cli::live::List& command);

}  // namespace tamsel
