#pragma once
// Hands each parsed record to the handler of its command and returns the
// process's exit status.

#include "cli/records.hpp"

namespace tamsel {

int dispatch(const cli::Cli& cli);

// What a command without a handler yet answers: "NOT_BUILT: <command>" on
// standard error, exit status 1.
int not_built(std::string_view command);

}  // namespace tamsel
