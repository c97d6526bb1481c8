#pragma once
// `list [--all] [--offline] [--here] [--verbose]`: every perch, grouped under
// its Self (see common/list_print.hpp). Exits 0.

#include "cli/records.hpp"

namespace tamsel {

int run_list(const cli::List& command);

}  // namespace tamsel
