#pragma once
// `wbt-setup`: sets up the planning workflow in the current folder: the
// folder `.planning` with its configuration `config.json`, which holds the
// context router's guard window at its default. A configuration that exists
// already is left as it is, so the command may be run again at any time. It
// says on one line what it found or did; a failure is one "WBT_SETUP_FAILED:"
// line on standard error with exit status 1.

#include <filesystem>
#include <string>

#include "cli/records.hpp"
#include "base/error.hpp"

namespace tamsel {

int run_wbt_setup(const cli::WbtSetup& command);

}  // namespace tamsel
