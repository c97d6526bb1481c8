#pragma once
// `hook-subagent-start` and `hook-subagent-stop`: Claude Code's SubagentStart
// and SubagentStop hooks. A subagent of a session that has a Self perch gets a
// worker perch of its own under that Self, and is told its id; when it ends,
// its worker perch goes offline (the orphan sweep removes it later). The
// session's own Stop hook runs `hook-subagent-stop` too, told apart by the
// record's hook_event_name, and gets the reminders of tamsel/stop_reminder.
// Both stay silent when there is nothing to do and always exit 0.

#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

int run_hook_subagent_start(const cli::HookSubagentStart& command);
int run_hook_subagent_stop(const cli::HookSubagentStop& command);

}  // namespace tamsel
