#pragma once
// `_echo-commune`: distils the part of a Self's Claude Code session that came
// after its commune cursor into briefs, through one short fresh run of a
// small model, and sends each brief to the Self's psyche (and, with
// `--forward-to-self`, to the Self). The psyche wrapper starts it; its log
// lines go to standard error. Exit 0 after a completed run, 1 on a failure,
// 2 for an id that is refused.

#include "cli/records.hpp"

namespace tamsel {

int run_echo_commune(const cli::EchoCommune& command);

}  // namespace tamsel
