#pragma once
// The `live` commands that keep a Self's stored context: its download, the
// drift question switched off, and notes added after a signoff.

#include "cli/records.hpp"

namespace tamsel {

// `live suppress-drift <SELF_ID> <PROJECT>`: writes the pair's marker; one
// line on stdout, or the error line on stderr and 1.
int run_live_suppress_drift(const cli::live::SuppressDrift& command);

// `live amend-signoff <SELF_ID> [MESSAGE]...`: the words joined by single
// blanks make the note; one line on stdout, or the error line on stderr
// and 1.
int run_live_amend_signoff(const cli::live::AmendSignoff& command);

}  // namespace tamsel
