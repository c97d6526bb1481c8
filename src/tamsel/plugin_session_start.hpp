#pragma once
// `plugin-session-start`: the SessionStart hook, the system's first contact
// with every session. In a fixed order it exports TAMSEL and LIVE (the
// running executable) and TAMSEL_SESSION_ID through CLAUDE_ENV_FILE, saves
// the perch's previous session id and brings the record up to date, runs
// the version switch and the settings mirror, then re-orients a cleared or
// compacted agent (and ends there), or judges the auto-pick offer and hands
// over to session resume. No step fails the hook; standard output carries
// only what Claude Code is to read.

#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

int run_plugin_session_start(const cli::PluginSessionStart& command);

// The hook with its standard input in hand.
void plugin_session_start(std::string_view input);

}  // namespace tamsel
