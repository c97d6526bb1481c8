#pragma once
// `hook-prompt`: Claude Code's UserPromptSubmit hook. For a live Self whose
// context is synced with a remote, each prompt starts a detached
// `sync-pull-async` for the Self's worktree (and its project's), so that what
// another machine pushed is there by the time the context is next read. The
// hook never waits for the pull, prints nothing and always exits 0.

#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

int run_hook_prompt(const cli::HookPrompt& command);

// With the hook record in hand; true when a pull was started.
bool hook_prompt(std::string_view input);

}  // namespace tamsel
