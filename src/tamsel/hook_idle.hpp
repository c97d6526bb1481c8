#pragma once
// `hook-idle`: Claude Code's idle notification. The Self of the idle session
// (by the hook's session, else by the Claude Code process) leaves the idle
// sentinel for its psyche. A notification of another type (a permission
// prompt) is no idle moment. Prints nothing; always exits 0.

#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

int run_hook_idle(const cli::HookIdle& command);

// With the hook record in hand.
void hook_idle(std::string_view input);

}  // namespace tamsel
