#pragma once
// The `live` commands that keep a Self's stored context: its download, its
// live slice cleared, the drift question switched off, and notes added after
// a signoff. Each prints one line on success (the download: the payload) or
// its error line on stderr and exits 1.

#include "cli/records.hpp"

namespace tamsel {

// `live psyche-download [SELF_ID]`: the whole payload, or
// "NO-CONTEXT:<id> (no stored context)". Without SELF_ID, the Self of the
// calling Claude Code session.
int run_live_psyche_download(const cli::live::PsycheDownload& command);

// `live clear-psyche [SELF_ID]`: the Self's live slice leaves the worktree,
// kept in the tracked store's history.
int run_live_clear_psyche(const cli::live::ClearPsyche& command);

// `live suppress-drift <SELF_ID> <PROJECT>`: writes the pair's marker.
int run_live_suppress_drift(const cli::live::SuppressDrift& command);

// `live amend-signoff <SELF_ID> [MESSAGE]...`: the words joined by single
// blanks make the note.
int run_live_amend_signoff(const cli::live::AmendSignoff& command);

}  // namespace tamsel
