#pragma once
// `hook-prompt`: Claude Code's UserPromptSubmit hook. For a live Self whose
// context is synced with a remote, each prompt starts a detached
// `sync-pull-async` for the Self's worktree (and its project's), so that what
// another machine pushed is there by the time the context is next read. The
// hook never waits for the pull and always exits 0.
//
// Claude Code runs the hook for each task notice too (a monitor's event or
// its expiry), so it is also where a live Self whose listener is down hears
// first how to arm it again: the re-arm line, as the turn's context.

#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

int run_hook_prompt(const cli::HookPrompt& command);

// With the hook record in hand: the re-arm line as the reply
// {"hookSpecificOutput":{"hookEventName":"UserPromptSubmit",
// "additionalContext":<line>}} when the session's live Self has no listener
// (not in a psyche's session), then the pull; true when a pull was started.
// Nothing at all inside an echo commune's model run or for a session that is
// no live agent's.
bool hook_prompt(std::string_view input);

}  // namespace tamsel
