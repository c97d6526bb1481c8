#pragma once
// `hook-check`: Claude Code's PreToolUse hook. Messages that wait for the
// session's perch (its spool, deferred ones included, and its inbox files)
// are handed to the agent before the tool runs, as the tamsel_messages block
// in a PreToolUse reply. A reply holds the messages that fit in one block
// whole, and only those are settled; the rest wait for the next call (or the
// listener, or `poll`), as the notice after the block says. A message too
// long for a block of its own goes in parts, one a call, and is settled once
// its last part is out. A tool call of a subagent takes the messages of that
// subagent's worker perch, never its parent's. Prints nothing when nothing
// waits; always exits 0.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/records.hpp"
#include "common/claude/hook_output.hpp"

namespace tamsel {

int run_hook_check(const cli::HookCheck& command);

// With the hook record in hand.
void hook_check(std::string_view input);

}  // namespace tamsel
