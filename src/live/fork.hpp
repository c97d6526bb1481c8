#pragma once
// `live fork <SRC> <NEW_ID>`: a new agent id begins where an existing agent
// stands. Its file half copies the source's stored live context (and its
// memory-format template, when it has one) into the new id's agent worktree
// of the tracked store, records the new id there and commits the copy; then
// the new id starts as `live start <NEW_ID>` would start it.

#include <string_view>

#include "cli/records.hpp"
#include "base/error.hpp"

namespace tamsel {

// Refusals, checked in this order, each before anything after it happens:
//   "INVALID_SRC:<src> (invalid agent_id '<src>': must match [A-Za-z0-9_-]{1,64})"
//   "INVALID_NEW_ID:<new_id> (invalid agent_id '<new_id>': ...)"
//   "INVALID_FORK:<src> src and new_id must differ"
//   "COLLISION:<new_id> already has a perch (use a different new_id)"
//   "COLLISION:<new_id> already has a saved live context (use a different
//   new_id)": its worktree or its kept branch holds a live_context.md,
//   which the copy would replace
//   "COLLISION:<new_id> may already have a saved live context: the tracked
//   store cannot tell (<why>)": git is missing or fails on the store's seed,
//   or the worktree's file cannot be looked at
//   "NO_CONTEXT:<src> (no agents/<src>/live_context.md — nothing to fork)"
//   "COPY_FAILED:<from> -> <to> (<io error>)"
// A template that fails to copy, or a commit that fails, is a line on
// stderr and the fork still succeeds with the files on disk.
Result<void> fork_files_only(std::string_view src, std::string_view new_id);

// Forks, then starts the new id with the command's period and pulse
// setting, and exits with the start's status. A refusal is its error line
// on stderr and exit 1, with nothing started; a --period beyond the longest
// pulse is refused as live start refuses it, before the fork, and so is a
// start that would find no `claude` to run, once the ids have passed.
int run_live_fork(const cli::live::Fork& command);

}  // namespace tamsel
