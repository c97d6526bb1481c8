#pragma once
// Hands each parsed record to the handler of its command and returns the
// process's exit status.

#include "cli/records.hpp"

namespace tamsel {

int dispatch(const cli::Cli& cli);

}  // namespace tamsel
